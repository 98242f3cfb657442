// Date formatting with "$" codes. The output is built in a 256-byte work area; a code whose
// output would not fit stops the formatting, and the rest of the format is copied as it is.
#include "scripter/date.h"

#include <cstdio>
#include <cstring>

namespace orv {

namespace {

constexpr size_t k_work = 256;
constexpr const char* k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* pick(const char* const* names, int count, int index) {
  return (index >= 0 && index < count) ? names[index] : "";
}

}  // namespace

text format_date_codes(const char* format, const date_fields& d) {
  char out[k_work + 1];
  size_t n = 0;
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '$') {
      if (n >= k_work) break;
      out[n++] = *p++;
      continue;
    }
    // "$", a specification of "0123456789-+", and a letter.
    const char* q = p + 1;
    char spec[8];
    size_t sl = 0;
    int number = 0;
    while (*q && std::strchr("0123456789-+", *q)) {
      if (*q >= '0' && *q <= '9') {
        int next = number * 10 + (*q - '0');
        if (next < 10 && sl < sizeof spec - 1) {
          number = next;
          spec[sl++] = *q;
        }
      } else if (sl < sizeof spec - 1) {
        spec[sl++] = *q;
      }
      ++q;
    }
    spec[sl] = 0;
    char letter = *q;
    if (!letter) break;
    char conv[16];
    char piece[64];
    piece[0] = 0;
    auto number_piece = [&](int v) {
      std::snprintf(conv, sizeof conv, "%%%sd", spec);
      std::snprintf(piece, sizeof piece, conv, v);
    };
    auto string_piece = [&](const char* s) {
      std::snprintf(conv, sizeof conv, "%%%ss", spec);
      std::snprintf(piece, sizeof piece, conv, s);
    };
    switch (letter) {
      case 'Y': number_piece(d.year); break;
      case 'M': number_piece(d.month); break;
      case 'D': number_piece(d.day); break;
      case 'h': number_piece(d.hour); break;
      case 'i': number_piece(d.hour % 12 == 0 ? 12 : d.hour % 12); break;
      case 'm': number_piece(d.minute); break;
      case 's': number_piece(d.second); break;
      case 't': number_piece(d.msec); break;
      case 'W': string_piece(pick(k_weekdays, 7, d.weekday)); break;
      case 'N': string_piece(pick(k_months, 12, d.month - 1)); break;
      case 'A': string_piece(d.hour < 12 ? "AM" : "PM"); break;
      case 'a': string_piece(d.hour < 12 ? "am" : "pm"); break;
      default: break;  // other letters write nothing
    }
    size_t len = std::strlen(piece);
    if (n + len > k_work) break;
    std::memcpy(out + n, piece, len);
    n += len;
    p = q + 1;
  }
  text result(out, n);
  result.append(p);
  return result;
}

}  // namespace orv
