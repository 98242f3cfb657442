// Dates: the calendar, local time and UTC, the text forms and the Date class.
//
// A date is a day number (day 1 = 0001-01-01, proleptic Gregorian), seconds since midnight,
// milliseconds and a local flag. Every store goes through store_days(), which normalises the
// seconds with 64-bit arithmetic and refuses a day outside 32 bits, so no setter, conversion
// or real-valued form ever wraps. Conversions between local time and UTC ask the platform for
// the zone's offset at that very instant, never for one process-wide bias.
//
// Script-supplied formats never reach C's printf: the "$" codes pad and convert their fields
// here, and the printf-style form rebuilds each conversion from bounded parts with an argument
// of the type the conversion expects. Both grow their output as needed.
#include "scripter/date.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "scripter/array.h"
#include "scripter/array_methods.h"
#include "scripter/report.h"
#include "scripter/serial.h"
#include "scripter/variant.h"

namespace orv {

namespace {

// ---- messages ----
constexpr std::string_view k_msg_no_class_method = "no class method";
// Reported by date_construct when its single object argument has no Date record.
constexpr std::string_view k_msg_not_a_date = "Argument is not a Date object";

// ---- name tables ----
constexpr std::string_view k_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed like k_weekdays by the weekday broken_down gives (0 is Sunday), so the 'X' and 'W' codes
// agree for any date.
constexpr std::string_view k_weekdays_ja[] = {
    "\x93\xfa",  // "日"
    "\x8c\x8e",  // "月"
    "\x89\xce",  // "火"
    "\x90\x85",  // "水"
    "\x96\xd8",  // "木"
    "\x8b\xe0",  // "金"
    "\x93\x79",  // "土"
};
// Indexed by the 0-based month of date_parts; the printf-style form and the 'M' code add 1 for
// display, these names do not.
constexpr std::string_view k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view k_months_ja[] = {
    "\x96\x72\x8c\x8e",          // "睦月"
    "\x94\x40\x8c\x8e",          // "如月"
    "\x96\xed\x90\xb6",          // "弥生"
    "\x89\x4b\x8c\x8e",          // "卯月"
    "\x8e\x48\x8c\x8e",          // "皐月"
    "\x90\x85\x96\xb3\x8c\x8e",  // "水無月"
    "\x95\xb6\x8c\x8e",          // "文月"
    "\x97\x74\x8c\x8e",          // "葉月"
    "\x92\xb7\x8c\x8e",          // "長月"
    "\x90\x5f\x96\xb3\x8c\x8e",  // "神無月"
    "\x91\x9a\x8c\x8e",          // "霜月"
    "\x8e\x74\x91\x96",          // "師走"
};
// Indexed by a 0-based month; February's leap day is added by month_length, not stored here.
constexpr int32_t k_month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Packing the start as year * 10000 + month * 100 + day lets a plain integer comparison order
// dates, e.g. 20190501 < 20190502.
struct era {
  int32_t first;  // year * 10000 + month * 100 + day
  std::string_view name;
};
// Searched in this order: the first whose first day is not after the date.
// 令和 began after the table was first drawn up; without it every date from May 2019 would be
// written as a year of 平成.
constexpr era k_eras[] = {
    {20190501, "\x97\xdf\x98\x61"},  // "令和"
    {19890108, "\x95\xbd\x90\xac"},  // "平成"
    {19261225, "\x8f\xba\x98\x61"},  // "昭和"
    {19120730, "\x91\xe5\x90\xb3"},  // "大正"
    {18680908, "\x96\xbe\x8e\xa1"},  // "明治"
};

// Written by the 'B' code for hours 0-11.
constexpr std::string_view k_morning_ja = "\x8c\xdf\x91\x4f";    // "午前"
// Written by the 'B' code for hours 12-23.
constexpr std::string_view k_afternoon_ja = "\x8c\xdf\x8c\xe3";  // "午後"

// format_date_codes stops expanding codes once its output would pass this many bytes and copies
// the rest of the format as it stands.
constexpr size_t k_work = 256;        // where "$" formatting stops
// Width and precision digits are clamped here, so every rebuilt specification is short and one
// conversion's output stays bounded.
constexpr long k_printf_field_max = 255;  // width and precision of the printf-style form
constexpr int32_t k_seconds_per_day = 86400;
// Used where milliseconds are counted across days, as in the time value and the Julian day.
constexpr int64_t k_ms_per_day = 86400000;
// Added to a day number, less half a day, to give a Julian day: day 1 at midnight becomes
// 1721425.5.
constexpr int32_t k_julian_offset = 1721425;

// Rounds toward negative infinity where C++ division truncates: floor_div(-1, 86400) has q = 0, a
// nonzero remainder and differing signs, so it returns -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// Takes the sign of b, so floor_mod(-1, 86400) is 86399; with floor_div it splits any count into
// whole units and a non-negative rest.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// The one range check every store makes on a day number.
bool fits_days(int64_t days) {
  return days >= std::numeric_limits<int32_t>::min() && days <= std::numeric_limits<int32_t>::max();
}

// Normalises (secs into 0-86399, carrying whole days) and stores; msec becomes 0. False, with
// the record unchanged, when the day leaves the 32-bit range.
bool store_days(date_record& d, int64_t days, int64_t secs) {
  // The carry comes first, so secs = -1 on day 10 becomes day 9 at 86399 seconds.
  days += floor_div(secs, k_seconds_per_day);
  secs = floor_mod(secs, k_seconds_per_day);
  // Checked after the carry, so a second count that pushes the day past the int32 range is refused
  // rather than wrapped.
  if (!fits_days(days)) return false;
  d.days = int32_t(days);
  d.secs = int32_t(secs);
  // Every store clears the milliseconds; callers that keep them write msec after this returns.
  d.msec = 0;
  return true;
}

// Seconds since 1970 of the record's fields, whatever zone they are in.
int64_t epoch_seconds(const date_record& d) {
  // Widened to 64 bits before multiplying, so a day far from 1970 cannot overflow.
  return (int64_t(d.days) - k_day_1970) * k_seconds_per_day + d.secs;
}

// Splits into whole days from the 1970 day and a 0-86399 remainder; store_days then only checks
// the range.
bool store_epoch(date_record& d, int64_t seconds) {
  return store_days(d, k_day_1970 + floor_div(seconds, k_seconds_per_day),
                    floor_mod(seconds, k_seconds_per_day));
}

// A real that can become a day number (with room for a day of carry).
bool real_days_ok(double v) {
  // The open bounds reach one past each int32 limit because callers floor or truncate first and
  // store_days refuses a day that still does not fit.
  return std::isfinite(v) && v > double(std::numeric_limits<int32_t>::min()) - 1 &&
         v < double(std::numeric_limits<int32_t>::max()) + 1;
}

// Stores day `whole` plus the fraction `frac` of a day (0 <= frac < 1) and a millisecond
// count; the record keeps its local flag.
bool store_fraction(date_record& d, double whole, double frac, int32_t msec) {
  // Changes a copy, so a refused store leaves d, its milliseconds included, as it was.
  date_record t = d;
  // The fraction is truncated to whole seconds, e.g. frac 0.5 gives 43200; anything finer reaches
  // the record only through msec.
  if (!store_days(t, int64_t(whole), int64_t(frac * k_seconds_per_day))) return false;
  t.msec = msec;
  d = t;
  return true;
}

}  // namespace

// ---- calendar ----

int64_t day_number(int64_t year, int64_t month, int64_t day) {
  // Any month count is folded into the year first: month 13 becomes January of the next year,
  // month 0 December of the previous one.
  year += floor_div(month - 1, 12);
  int64_t m = floor_mod(month - 1, 12) + 1;
  int64_t y = year;
  // January and February count as months 13 and 14 of the year before, so a leap day is the last
  // day of that counting year.
  if (m < 3) {
    m += 13;
    y -= 1;
  } else {
    m += 1;
  }
  // trunc(365.25 y) - trunc(-30.6 m) + trunc(y / 400) - trunc(y / 100), in exact integers:
  // C++ division truncates toward zero as the formula does.
  return (1461 * y) / 4 + (306 * m) / 10 + y / 400 - y / 100 + day - 428;
}

// Takes a 0-based month, unlike day_number: month_length(2024, 1) is February, 29 days, and month
// 12 folds into January of the next year, 31 days.
int32_t month_length(int64_t year, int64_t month) {
  year += floor_div(month, 12);
  month = floor_mod(month, 12);
  // Gregorian leap rule: every fourth year except centuries not divisible by 400, so 1900 has 28
  // days and 2000 has 29.
  if (month == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return k_month_days[month];
}

// Splits a day number into year, 0-based month, 1-based day, 0-based day of the year and weekday;
// only years 0-9999 are split in full.
date_parts broken_down(int32_t days) {
  // Computed once on first call; the same bound for every record.
  static const int64_t k_end = day_number(10000, 1, 1);
  date_parts p;
  // Set before the range checks, so every day, even one outside years 0-9999, gets a weekday.
  p.weekday = int32_t(floor_mod(days, 7));
  // A negative day keeps every field but the weekday as date_parts initialises it.
  if (days < 0) return p;
  // Any day from 10000-01-01 on reports only the year 10000 and the weekday.
  if (days >= k_end) {
    p.year = 10000;
    return p;
  }
  // 146097 days make 400 years: the estimate is at most a year off, and the checks settle it.
  int32_t y = std::clamp(int32_t(int64_t(days) * 400 / 146097), 0, 9999);
  while (y > 0 && day_number(y, 1, 1) > days) --y;
  while (y < 9999 && day_number(y + 1, 1, 1) <= days) ++y;
  p.year = y;
  // 0-based: January 1 gives 0.
  p.yday = int32_t(days - day_number(y, 1, 1));
  int32_t m = std::min(p.yday / 31, 11);  // no month is longer than 31 days
  while (m < 11 && day_number(y, m + 2, 1) <= days) ++m;
  // 0-based, as the getters and k_months use it.
  p.month = m;
  // day_number takes a 1-based month, hence m + 1; the result is 1-based.
  p.day = int32_t(days - day_number(y, m + 1, 1) + 1);
  return p;
}

// ---- records ----

bool date_from_fields(date_record& d, int64_t year, int64_t month, int64_t day, int64_t hours,
                      int64_t minutes, int64_t seconds) {
  // The month is 0-based and any field may be out of range and carries: (2024, 1, 30) asks for
  // February 30, which day_number makes 1 March. The local flag is kept, so the fields are read in
  // the record's own zone.
  date_record t = d;
  // The time of day is formed in 64 bits; store_days carries it into days, so hours 25 lands on
  // the next day at 01:00.
  if (!store_days(t, day_number(year, month + 1, day), (hours * 60 + minutes) * 60 + seconds))
    return false;
  d = t;
  return true;
}

// Reads the platform's UTC clock and returns a local record carrying the clock's milliseconds.
date_record date_now() {
  platform::wall_clock now = platform::clock_now();
  date_record d;
  // Marked UTC first so date_to_local converts instead of refusing.
  d.local = 0;
  (void)store_epoch(d, now.seconds);
  // The conversion stores through store_days, which clears msec, so the milliseconds are written
  // after it.
  date_to_local(d);
  d.msec = now.msec;
  return d;
}

// Returns false without change when the record is already UTC or the result leaves the day range;
// convert<> hands this result to the script.
bool date_to_utc(date_record& d) {
  if (!d.local) return false;
  date_record t = d;
  // The platform turns local wall-clock seconds into UTC seconds for that very instant.
  if (!store_epoch(t, platform::local_to_utc(epoch_seconds(d)))) return false;
  t.local = 0;
  d = t;
  return true;
}

// Returns false when the record is already local or the shifted day does not fit.
bool date_to_local(date_record& d) {
  if (d.local) return false;
  int64_t u = epoch_seconds(d);
  date_record t = d;
  // The offset is the one in force at instant u, so dates on either side of a daylight-saving
  // change get different offsets.
  if (!store_epoch(t, u + platform::utc_offset_at(u))) return false;
  t.local = 1;
  d = t;
  return true;
}

// Minutes west of UTC: utc_offset_at gives the seconds added to UTC for local time, so 32400 gives
// -540 and 3600 gives -60.
int32_t date_zone_offset(const date_record& d) {
  int64_t u = d.local ? platform::local_to_utc(epoch_seconds(d)) : epoch_seconds(d);
  return -platform::utc_offset_at(u) / 60;
}

// Milliseconds since 1970 in UTC, whichever zone the record is in.
double date_time_value(const date_record& d) {
  date_record u = d;
  // The result is ignored: false here means the copy was already UTC.
  date_to_utc(u);
  return double(epoch_seconds(u) * 1000 + d.msec);
}

bool date_set_time_value(date_record& d, double ms) {
  // The bound is a little past the int32 day range in milliseconds, which keeps the int64
  // conversion defined; store_epoch makes the exact check.
  if (!std::isfinite(ms) || std::fabs(ms) > double(k_ms_per_day) * 2.2e9) return false;
  // Truncates toward zero; floor_div and floor_mod then split negatives, so -1 ms becomes second
  // -1 with msec 999.
  auto total = int64_t(ms);
  int64_t seconds = floor_div(total, 1000);
  // A local record takes the offset in force at that UTC instant.
  if (d.local) seconds += platform::utc_offset_at(seconds);
  date_record t = d;
  if (!store_epoch(t, seconds)) return false;
  // Written after the store, which clears msec.
  t.msec = int32_t(floor_mod(total, 1000));
  d = t;
  return true;
}

// The UTC day number plus the Julian offset, half a day earlier, plus the time of day in
// milliseconds over a whole day.
double date_julian_day(const date_record& d) {
  date_record u = d;
  date_to_utc(u);
  return double(u.days) + k_julian_offset - 0.5 + (double(u.secs) * 1000 + d.msec) / k_ms_per_day;
}

// The inverse of date_julian_day: v is a day number with its time of day as a fraction.
bool date_set_julian_day(date_record& d, double j) {
  double v = j - k_julian_offset + 0.5;
  if (!real_days_ok(v)) return false;
  // floor, not trunc, so the fraction v - whole lies in 0-1 even for negative v.
  double whole = std::floor(v);
  // The last three digits of the millisecond count: from the whole value when non-negative, from
  // the fraction alone below zero.
  auto msec = int32_t(v >= 0 ? std::fmod(std::trunc(v * k_ms_per_day), 1000)
                             : std::fmod(std::trunc((v - whole) * k_ms_per_day), 1000));
  date_record t = d;
  if (!store_fraction(t, whole, v - whole, msec)) return false;
  // The Julian day is a UTC value, so the copy is stored as UTC and moved back to local time only
  // when the record was local.
  bool was_local = d.local;
  t.local = 0;
  if (was_local && !date_to_local(t)) return false;
  d = t;
  return true;
}

// ---- text ----

namespace {

// The flags and width read between a "$" and its letter.
struct pad_spec {
  bool left = false;
  bool plus = false;
  bool zero = false;
  int width = 0;
};

// Where a code writes: a piece is at most a few dozen bytes (width below 10, a 64-bit number,
// a name), and the caller leaves that much room past the bound.
struct sink {
  char* at;
  void put(std::string_view s) {
    // An empty view may hold no data pointer, so it returns before memcpy.
    if (s.empty()) return;
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void fill(size_t n, char c) {
    std::memset(at, c, n);
    at += n;
  }
};

// Lays out sign and body in the width: with width 5, sign "-" and body "42", left gives "-42  ",
// zero gives "-0042", and otherwise "  -42".
void put_padded(sink& out, std::string_view sign, std::string_view body, const pad_spec& s,
                bool numeric) {
  size_t used = sign.size() + body.size();
  // A width below the content's length adds nothing and never cuts the content.
  size_t fill = size_t(s.width) > used ? size_t(s.width) - used : 0;
  if (s.left) {
    out.put(sign);
    out.put(body);
    out.fill(fill, ' ');
  } else if (numeric && s.zero) {
    out.put(sign);
    out.fill(fill, '0');
    out.put(body);
  } else {
    out.fill(fill, ' ');
    out.put(sign);
    out.put(body);
  }
}

// Writes a signed 64-bit number through put_padded; 24 bytes hold its 20 digits at most.
void put_number(sink& out, int64_t v, const pad_spec& s) {
  char digits[24];
  // The magnitude is negated in unsigned arithmetic, so the lowest int64 value does not overflow.
  uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  auto r = std::to_chars(digits, digits + sizeof digits, magnitude);
  // "+" only on request and only for a value not below zero, 0 included.
  std::string_view sign = v < 0 ? "-" : s.plus ? "+" : "";
  put_padded(out, sign, std::string_view(digits, size_t(r.ptr - digits)), s, true);
}

// Everything a "$" code or a text form reads from a record, worked out once.
struct date_view {
  date_parts p;
  int32_t hour, minute, second, msec;
};

// Reads the fields in the record's own zone; a UTC text form converts its copy before calling
// this.
date_view view_of(const date_record& d) {
  return {broken_down(d.days), d.secs / 3600, d.secs / 60 % 60, d.secs % 60, d.msec};
}

template <size_t N>
std::string_view pick(const std::string_view (&names)[N], int32_t i) {
  // An index outside the table gives an empty name.
  return (i >= 0 && size_t(i) < N) ? names[i] : std::string_view("");  // "%s" needs a string
}

// ASCII letters only; any other byte after a "$" specification leaves the "$" as text.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends one code's output; a letter that is not a code writes nothing.
void code_piece(sink& piece, char letter, const pad_spec& s, const date_view& v) {
  // Every number and name of the code gets the same flags and width.
  auto number = [&](int64_t n) { put_number(piece, n, s); };
  auto word = [&](std::string_view w) { put_padded(piece, {}, w, s, false); };
  switch (letter) {
    case 'Y': number(v.p.year); break;
    case 'M': number(v.p.month + 1); break;
    case 'D': number(v.p.day); break;
    case 'h': number(v.hour); break;
    // 12-hour clock: hour 0 gives 12 and hour 13 gives 1.
    case 'i': number(v.hour % 12 == 0 ? 12 : v.hour % 12); break;
    case 'm': number(v.minute); break;
    case 's': number(v.second); break;
    case 't': number(v.msec); break;
    case 'W': word(pick(k_weekdays, v.p.weekday)); break;
    case 'X': word(pick(k_weekdays_ja, v.p.weekday)); break;
    case 'N': word(pick(k_months, v.p.month)); break;
    case 'O': word(pick(k_months_ja, v.p.month)); break;
    case 'A': word(v.hour < 12 ? "AM" : "PM"); break;
    case 'a': word(v.hour < 12 ? "am" : "pm"); break;
    case 'B': word(v.hour < 12 ? k_morning_ja : k_afternoon_ja); break;
    case 'Z': {
      // Packed like era::first, with the month made 1-based.
      int32_t key = v.p.year * 10000 + (v.p.month + 1) * 100 + v.p.day;
      // The table runs newest first, so the first start not after the date is its era; a date
      // before every start writes nothing.
      for (const era& e : k_eras) {
        if (e.first <= key) {
          piece.put(e.name);
          // The year within the era, counting its first year as 1: 2019-05-01 gives 2019 - 2019 +
          // 1 = 1. The name is unpadded and only the number takes the width.
          number(v.p.year - e.first / 10000 + 1);
          break;
        }
      }
      break;
    }
    default: break;  // any other letter writes nothing
  }
}

// The printf-style form's fields: text for the weekday name, numbers for the rest.
struct printf_field {
  // A text field carries the weekday name; every other field is a number.
  bool is_text = false;
  int64_t number = 0;
  std::string_view word;
};

printf_field number_field(int64_t n) {
  printf_field f;
  f.number = n;
  return f;
}

// A conversion past the supplied fields gets no field and prints as empty text.
std::string field_text(const printf_field* f) {
  if (!f) return {};
  if (f->is_text) return std::string(f->word);
  return std::to_string(f->number);
}

int64_t field_number(const printf_field* f) {
  if (!f) return 0;
  // With no field the value is 0; a text field is read as a number by text_to_int.
  return f->is_text ? int64_t(text_to_int(f->word)) : f->number;
}

// Formats one conversion with a specification we built ourselves, so the argument always has
// the type the conversion reads.
template <typename T>
void put_conversion(std::string& out, const std::string& spec, T value) {
  // The first call only measures; n <= 0, an empty result or an error, appends nothing.
  int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return;
  // One extra byte for the terminator snprintf writes.
  std::string buf(size_t(n) + 1, '\0');
  std::snprintf(buf.data(), buf.size(), spec.c_str(), value);
  out.append(buf.data(), size_t(n));
}

// Copies literal text and rebuilds each "%" directive from its flags, clamped width and precision
// and a conversion of our choosing, then passes the next field as the matching type. Each real
// conversion takes one field in order; "%%" and text-like directives take none.
text format_printf(std::string_view format, const printf_field* fields, size_t count) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    size_t q = pct + 1;
    std::string flags;
    while (q < format.size() && std::string_view("-+ #0").find(format[q]) != std::string_view::npos)
      flags += format[q++];
    // -1 marks a width or precision the directive did not give.
    long width = -1, precision = -1;
    // Clamps as it reads, so "%99999d" gets width 255 and the value cannot overflow.
    auto digits = [&](long& into) {
      into = 0;
      while (q < format.size() && format[q] >= '0' && format[q] <= '9')
        into = std::min<long>(into * 10 + (format[q++] - '0'), k_printf_field_max);
    };
    if (q < format.size() && format[q] >= '0' && format[q] <= '9') digits(width);
    if (q < format.size() && format[q] == '.') {
      ++q;
      digits(precision);
    }
    // Length modifiers are skipped: the rebuilt specification carries its own, "ll" for integers
    // and none otherwise.
    while (q < format.size() && std::string_view("hlLqjzt").find(format[q]) != std::string_view::npos)
      ++q;
    // A "%" whose directive runs off the end is copied with the rest of the format.
    if (q >= format.size()) {  // an unfinished conversion is text
      out.append(format.substr(pct));
      break;
    }
    char conv = format[q];
    i = q + 1;
    // "%%" writes one "%" and takes no field.
    if (conv == '%') {
      out += '%';
      continue;
    }
    // A directive this form does not rebuild is copied whole and takes no field.
    if (std::string_view("diouxXcseEfgGaAn").find(conv) == std::string_view::npos) {
      out.append(format.substr(pct, i - pct));  // "*", "$" or an unknown letter: text
      continue;
    }
    // The field index still advances with no field, so each later conversion also prints empty or
    // 0.
    const printf_field* f = next < count ? &fields[next] : nullptr;
    ++next;
    // Only the flags C defines for the conversion go on: "#" for octal, hex and reals, "0"
    // for numbers.
    std::string spec(1, '%');
    // Flags keep to what the conversion accepts: "%#05s" reads flags "#0", drops both and becomes
    // "%5s".
    bool numeric = conv != 's' && conv != 'c';
    bool alternate = std::string_view("oxXeEfgGaA").find(conv) != std::string_view::npos;
    for (char flag : flags)
      if ((flag != '#' || alternate) && (flag != '0' || numeric)) spec += flag;
    if (width >= 0) spec.append(std::to_string(width));
    if (precision >= 0) spec.append(1, '.').append(std::to_string(precision));
    switch (conv) {
      case 'n': break;  // writes nothing, anywhere
      // The temporary string lives to the end of the full expression, past both snprintf calls.
      case 's': put_conversion(out, spec + 's', field_text(f).c_str()); break;
      case 'c': {  // a text field gives its first byte
        // A text field gives its first byte, empty text 0; a number keeps its low eight bits, so
        // 321 prints "A".
        int c = f && f->is_text ? (f->word.empty() ? 0 : (unsigned char)f->word[0])
                                : int(field_number(f) & 0xFF);
        put_conversion(out, spec + 'c', c);
        break;
      }
      case 'd':
      // Signed conversions read the field as long long, so any int64 prints whole.
      case 'i': put_conversion(out, spec + "lld", static_cast<long long>(field_number(f))); break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        // Truncated to 32 bits, then widened: -1 prints 4294967295 with "%u" and "ffffffff" with
        // "%x".
        put_conversion(out, spec + "ll" + conv, static_cast<unsigned long long>(uint32_t(field_number(f))));
        break;
      // The real conversions e, E, f, g, G, a and A get the field as a double.
      default: put_conversion(out, spec + conv, double(field_number(f))); break;
    }
  }
  return text(out.data(), out.size());
}

// "%s %s %d %2d:%02d:%02d UTC", the offset west of UTC for a local date not at UTC, " %4d".
text default_text(const date_record& d) {
  date_view v = view_of(d);
  char buf[160];
  // Fills the fields in the record's own zone; a local record writes its offset after "UTC".
  int n = std::snprintf(buf, sizeof buf, "%s %s %d %2d:%02d:%02d UTC",
                        pick(k_weekdays, v.p.weekday).data(), pick(k_months, v.p.month).data(),
                        v.p.day, v.hour, v.minute, v.second);
  std::string out(buf, size_t(n));
  // Only a local record whose zone is not at UTC gets an offset.
  if (d.local) {
    int32_t o = date_zone_offset(d);
    if (o != 0) {
      // The offset counts minutes west, so a zone nine hours east gives -540 and is written
      // "-0900".
      out += o < 0 ? '-' : '+';
      std::snprintf(buf, sizeof buf, "%02d%02d", std::abs(o) / 60, std::abs(o) % 60);
      out += buf;
    }
  }
  // The year is padded to four places and can run longer.
  std::snprintf(buf, sizeof buf, " %4d", v.p.year);
  out += buf;
  return text(out.data(), out.size());
}

}  // namespace

// Copies the format into a fixed buffer, expanding each "$" code through code_piece. When literal
// text or a code's output would pass k_work, expansion stops and the remaining format is appended
// as it stands, so the result is never cut short.
text format_date_codes(std::string_view format, const date_record& d) {
  // Room past k_work for one code's output, so it can be written first and checked after.
  constexpr size_t k_piece_max = 64;
  date_view v = view_of(d);
  char buf[k_work + k_piece_max];
  size_t n = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t dollar = format.find('$', i);
    if (dollar == std::string_view::npos) dollar = format.size();
    // Literal text that would reach the bound is left for the final append rather than copied
    // here.
    if (n + (dollar - i) >= k_work) break;  // reaches the bound: copied with the rest below
    std::memcpy(buf + n, format.data() + i, dollar - i);
    n += dollar - i;
    i = dollar;
    if (i >= format.size()) break;
    // "$", a specification of "0123456789-+", and a letter. Digits count only while the
    // number they make stays below 10: a leading 0 asks for zeros, the next digit is the width.
    size_t q = i + 1;
    pad_spec s;
    // Digits count only while the number stays below 10, so the width is at most 9: "$05Y" gives
    // zero fill and width 5, "$12Y" width 1, the 2 read and dropped.
    int number = 0;
    bool any_digit = false;
    for (; q < format.size(); ++q) {
      char c = format[q];
      if (c == '-') {
        s.left = true;
      } else if (c == '+') {
        s.plus = true;
      } else if (c >= '0' && c <= '9') {
        int grown = number * 10 + (c - '0');
        if (grown < 10) {
          // Only a 0 before any other digit turns zero fill on; "$00Y" keeps width 0.
          if (c == '0' && !any_digit) s.zero = true;
          number = grown;
          any_digit = true;
        }
      } else {
        break;
      }
    }
    s.width = number;
    // "$" at the end or before a non-letter is copied alone; scanning resumes after it, so what
    // follows is copied as text.
    if (q >= format.size() || !is_letter(format[q])) {  // not a code: the "$" is text
      buf[n++] = '$';
      ++i;
      continue;
    }
    // Writes straight after the text so far, into the k_piece_max room past the bound.
    sink out{buf + n};
    code_piece(out, format[q], s, v);
    size_t grown = size_t(out.at - buf);
    // A code whose output passes the bound is dropped: n stays put and i still points at its "$",
    // so the code is appended as text.
    if (grown > k_work) break;  // this code does not fit: it and the rest are copied
    n = grown;
    i = q + 1;
  }
  text result(buf, n);
  if (i < format.size()) result.append(format.substr(i));
  return result;
}

// An empty format gives the default text; any "$" selects the codes; otherwise the printf-style
// form takes hours, minutes and seconds when time_only, or year, 1-based month, day, weekday name,
// hours, minutes and seconds, so "%d/%02d/%02d %s" gives "2024/03/01 Fri".
text format_date(const date_record& d, std::string_view format, bool time_only) {
  if (format.empty()) return default_text(d);
  if (format.find('$') != std::string_view::npos) return format_date_codes(format, d);
  date_view v = view_of(d);
  if (time_only) {
    printf_field f[] = {number_field(v.hour), number_field(v.minute), number_field(v.second)};
    return format_printf(format, f, std::size(f));
  }
  printf_field weekday;
  weekday.is_text = true;
  weekday.word = pick(k_weekdays, v.p.weekday);
  printf_field f[] = {number_field(v.p.year), number_field(v.p.month + 1), number_field(v.p.day),
                      weekday, number_field(v.hour), number_field(v.minute),
                      number_field(v.second)};
  return format_printf(format, f, std::size(f));
}

// Works on a UTC copy, so a local record prints its UTC fields; the record is not changed.
text date_gmt_text(const date_record& d) {
  date_record u = d;
  date_to_utc(u);
  date_view v = view_of(u);
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%s, %d %s %4d %2d:%02d:%02d UTC",
                        pick(k_weekdays, v.p.weekday).data(), v.p.day,
                        pick(k_months, v.p.month).data(), v.p.year, v.hour, v.minute, v.second);
  // snprintf returns the length it wanted, so the count is clamped to what the buffer holds.
  return text(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// A UTC copy is printed in the ISO 8601 form with a "Z" suffix.
text date_iso_text(const date_record& d) {
  date_record u = d;
  date_to_utc(u);
  date_view v = view_of(u);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", v.p.year,
                        v.p.month + 1, v.p.day, v.hour, v.minute, v.second);
  return text(buf, size_t(std::clamp(n, 0, int(sizeof buf) - 1)));
}

// ---- the class ----

namespace {

// Walks the object and its super instances and returns the record of the first instance made by
// date_construct, so an object built on a Date finds the Date's record.
date_record* record_of(const object* o) {
  for (const object* x = o; x; x = x->super_instance()) {
    auto* e = dynamic_cast<const Equipment*>(x);
    if (e && e->is_instance() && e->record() && e->record()->construct == date_construct &&
        e->native_data())
      return static_cast<date_record*>(e->native_data());
  }
  return nullptr;
}

// Null when the argument holds no object.
object* object_arg(argument* args, int32_t i) {
  variant v = arg_value(args, i);
  variable* e = v.entity();
  return e ? e->last_target()->as_object() : nullptr;
}

// An int argument, or a real truncated; false for any other value and for a real beyond 32
// bits, which would not fit any field.
bool int_arg(argument* args, int32_t i, int64_t& out) {
  // A missing argument counts as not given; callers then leave the record alone.
  if (i >= arg_count(args)) return false;
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) {
    out = v.as_int();
    return true;
  }
  if (v.is(vtype::real) && std::isfinite(v.as_real()) &&
      std::fabs(v.as_real()) < 2147483648.0) {
    out = int64_t(v.as_real());
    return true;
  }
  return false;
}

// Any real is passed on, NaN and infinity included; each setter checks its own range.
bool real_arg(argument* args, int32_t i, double& out) {
  if (i >= arg_count(args)) return false;
  variant v = arg_value(args, i);
  if (v.is(vtype::integer)) {
    out = v.as_int();
    return true;
  }
  if (v.is(vtype::real)) {
    out = v.as_real();
    return true;
  }
  return false;
}

// The instance a method or field was reached through, and its record.
struct target {
  object* instance = nullptr;
  date_record* record = nullptr;
};

// The method's receiver is reached through self's parent variable; anything without a Date record
// gives an empty target.
target receiver(Equipment* self) {
  pcbel* p = self ? self->parent() : nullptr;
  variable* v = p ? p->as_variable() : nullptr;
  object* o = v ? v->as_object() : nullptr;
  date_record* r = record_of(o);
  return r ? target{o, r} : target{};
}

// Reached through the class rather than an instance: reported, and the result is null.
bool need_instance(const target& t, variant& out) {
  // Methods need an instance; a call through the class is reported and answers null.
  if (t.record) return true;
  ORV_ERROR(k_msg_no_class_method);
  out = variant();
  return false;
}

// Setters answer with the outermost object of the receiver, whatever the setter did.
variant& receiver_value(variant& out, const target& t) {
  out = variant(static_cast<variable*>(t.instance->outermost()));
  return out;
}

// ---- getters ----

enum class reading {
  // Readings keep the record's own zone unless get<> converts its copy first; month and weekday
  // are 0-based.
  year, month, day, weekday, hours, minutes, seconds, msec_mod, msec, elapse_seconds,
  elapse_days, elapse_months, month_days, days, secs, zone, time, seconds_value, value, julian,
  day_name, month_name, is_utc,
};

// The day number with the time as a fraction: day 10 at noon gives 10.5. There is no zone
// conversion.
double value_in_days(const date_record& d) {
  return d.days + (double(d.secs) * 1000 + d.msec) / k_ms_per_day;
}

variant read(reading k, const date_record& d) {
  date_parts p = broken_down(d.days);
  switch (k) {
    case reading::year: return p.year;
    case reading::month: return p.month;
    case reading::day: return p.day;
    case reading::weekday: return p.weekday;
    case reading::hours: return d.secs / 3600;
    case reading::minutes: return d.secs / 60 % 60;
    case reading::seconds: return d.secs % 60;
    // msec_mod is the millisecond count reduced below 1000; msec is the stored value unchanged.
    case reading::msec_mod: return d.msec % 1000;
    case reading::msec: return d.msec;
    case reading::elapse_seconds: return d.secs;
    case reading::elapse_days: return p.yday;
    // Months counted from year 0: March 2024 gives 2024 * 12 + 2 = 24290.
    case reading::elapse_months: return p.year * 12 + p.month;
    // month_length takes the 0-based month that date_parts holds.
    case reading::month_days: return month_length(p.year, p.month);
    case reading::days: return d.days;
    case reading::secs: return d.secs;
    case reading::zone: return date_zone_offset(d);
    case reading::time: return date_time_value(d);
    case reading::seconds_value:
      // Seconds counted from day 0, not from 1970; setReal reads them back the same way.
      return double(int64_t(d.days) * k_seconds_per_day + d.secs) + d.msec / 1000.0;
    case reading::value: return value_in_days(d);
    case reading::julian: return date_julian_day(d);
    case reading::day_name: return text(pick(k_weekdays, p.weekday));
    case reading::month_name: return text(pick(k_months, p.month));
    case reading::is_utc: return !d.local;
  }
  return variant();
}

// A UTC getter converts a copy, so reading never changes the record.
template <reading K, bool Utc = false>
variant& get(variant& out, Equipment* self, argument*) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  date_record d = *t.record;
  if (Utc) date_to_utc(d);
  out = read(K, d);
  return out;
}

// ---- setters ----

enum class field { year, month, day, hours, minutes, seconds };

// Gives each field in the form set_field takes it, so add<> can add to it.
int64_t field_value(field f, const date_record& d) {
  date_parts p = broken_down(d.days);
  switch (f) {
    case field::year: return p.year;
    case field::month: return p.month;
    case field::day: return p.day;
    case field::hours: return d.secs / 3600;
    case field::minutes: return d.secs / 60 % 60;
    case field::seconds: return d.secs % 60;
  }
  return 0;
}

// Sets one field of the broken-down form and recomputes. The year and the month keep the day
// of the month but lower it to the new month's length.
bool set_field(date_record& d, field f, int64_t v) {
  // Works from the broken-down form, so only years 0-9999 keep their fields.
  date_parts p = broken_down(d.days);
  int64_t year = p.year, month = p.month, day = p.day;
  int64_t h = d.secs / 3600, m = d.secs / 60 % 60, s = d.secs % 60;
  switch (f) {
    case field::year: year = v; break;
    case field::month:
      // A month past either end carries into the year: 13 means January of the next year.
      year += floor_div(v, 12);
      month = floor_mod(v, 12);
      break;
    case field::day: day = v; break;
    case field::hours: h = v; break;
    case field::minutes: m = v; break;
    case field::seconds: s = v; break;
  }
  // Only year and month changes lower the day: Jan 31 2023 with month 1 becomes Feb 28, Feb 29
  // 2024 with year 2023 becomes Feb 28. A direct day of 32 carries into the next month instead.
  if (f == field::year || f == field::month) day = std::min<int64_t>(day, month_length(year, month));
  // Rebuilds from all six fields; the milliseconds are cleared by the store.
  return date_from_fields(d, year, month, day, h, m, s);
}

// Runs `change` on the record, or on its UTC form for a UTC setter; the record is left as it
// was when the change is refused.
template <typename Fn>
void change_record(date_record& r, bool utc, Fn change) {
  // Changes a copy, so a refusal at any step leaves the record as it was.
  date_record d = r;
  bool was_local = d.local;
  // A UTC setter edits the UTC fields and converts back only when the record was local.
  if (utc) date_to_utc(d);
  if (!change(d)) return;
  if (utc && was_local && !date_to_local(d)) return;
  r = d;
}

template <field F, bool Utc = false>
variant& set(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  int64_t v;
  // A non-integer argument leaves the record unchanged; the receiver is still returned.
  if (int_arg(args, 0, v))
    change_record(*t.record, Utc, [&](date_record& d) { return set_field(d, F, v); });
  return receiver_value(out, t);
}

template <field F>
variant& add(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  int64_t n;
  // Adds through set_field: addMonth(1) on Jan 31 2023 gives Feb 28, and addHours(30) carries into
  // the next day.
  if (int_arg(args, 0, n))
    change_record(*t.record, false,
                  [&](date_record& d) { return set_field(d, F, field_value(F, d) + n); });
  return receiver_value(out, t);
}

bool set_msec(date_record& d, int64_t v) {
  // Keeps the remainder after whole thousands, so 2345 gives 345; the whole seconds are dropped,
  // not carried, and msec is the only field changed.
  d.msec = int32_t(v - v / 1000 * 1000);
  return true;
}

// Sets the seconds since midnight of the same day and carries, so 90000 gives the next day at
// 01:00; the milliseconds are cleared.
bool set_elapse(date_record& d, int64_t v) { return store_days(d, d.days, v); }

template <bool (*Fn)(date_record&, int64_t)>
variant& set_int(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  int64_t v;
  if (int_arg(args, 0, v)) change_record(*t.record, false, [&](date_record& d) { return Fn(d, v); });
  return receiver_value(out, t);
}

bool set_value_days(date_record& d, double v) {
  if (!real_days_ok(v)) return false;
  // Truncated, so the fraction has the sign of v.
  double whole = std::trunc(v);
  double frac = v - whole;
  double h = frac * 24;
  // Milliseconds from the fraction, the last three digits of its millisecond count.
  auto msec = int32_t(std::fmod(std::trunc(h * 3600000), 1000));
  // -0.25 becomes day -1 with fraction 0.75, stored as 64800 seconds.
  if (frac < 0) {  // before day 0: count the fraction forward from the day below
    whole -= 1;
    frac += 1;
    msec = int32_t(std::fmod(std::trunc(frac * k_ms_per_day), 1000));
  }
  return store_fraction(d, whole, frac, msec);
}

bool set_seconds_value(date_record& d, double v) {
  // Seconds counted from day 0, as reading::seconds_value gives them.
  double days = v / k_seconds_per_day;
  if (!real_days_ok(days)) return false;
  double ms = std::trunc(v * 1000);
  auto total = int64_t(ms);
  date_record t = d;
  // Split with floor rounding: -0.5 s is -500 ms, day -1 at 86399 seconds with msec 500.
  if (!store_days(t, floor_div(total, k_ms_per_day), floor_mod(total, k_ms_per_day) / 1000))
    return false;
  t.msec = int32_t(floor_mod(total, 1000));
  d = t;
  return true;
}

// Adds p days: 1.5 adds one day and 43200 seconds, and a negative fraction borrows a day through
// store_days. The milliseconds are cleared.
bool add_period(date_record& d, double p) {
  if (!real_days_ok(p)) return false;
  double whole = std::trunc(p);
  return store_days(d, int64_t(d.days) + int64_t(whole),
                    d.secs + int64_t((p - whole) * k_seconds_per_day));
}

template <bool (*Fn)(date_record&, double)>
variant& set_real(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  double v;
  if (real_arg(args, 0, v)) change_record(*t.record, false, [&](date_record& d) { return Fn(d, v); });
  return receiver_value(out, t);
}

// Arguments 0-5 set year, 0-based month, day, hours, minutes and seconds in that order and
// argument 6 the milliseconds; a missing or non-integer one skips its field.
variant& set_ymdhms(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  constexpr field k_order[] = {field::year, field::month, field::day,
                               field::hours, field::minutes, field::seconds};
  // Fields change a copy one by one, so a year or month change lowers the day before a day
  // argument is applied; a refused field returns with the record untouched.
  date_record d = *t.record;
  int64_t v;
  for (int32_t i = 0; i < 6; ++i)
    if (int_arg(args, i, v) && !set_field(d, k_order[i], v)) return receiver_value(out, t);
  if (int_arg(args, 6, v)) set_msec(d, v);
  *t.record = d;
  return receiver_value(out, t);
}

template <bool ToUtc>
variant& convert(variant& out, Equipment* self, argument*) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  // The script gets the conversion's result: false when the record was already in that zone or the
  // result did not fit.
  out = ToUtc ? date_to_utc(*t.record) : date_to_local(*t.record);
  return out;
}

variant& get_period(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  const date_record* other = record_of(object_arg(args, 0));
  // The difference of the two records in days, each in its own zone; anything but a Date gives 0.
  out = other ? value_in_days(*t.record) - value_in_days(*other) : 0.0;
  return out;
}

variant& get_ymdhms(variant& out, Equipment* self, argument*) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  const date_record& d = *t.record;
  date_parts p = broken_down(d.days);
  // The month is 0-based, as the getters give it.
  int32_t values[] = {p.year, p.month, p.day, d.secs / 3600, d.secs / 60 % 60, d.secs % 60};
  auto* a = new Array;
  // The array is handed to hold_result before it is filled.
  hold_result(self, a);
  for (int32_t i = 0; i < 6; ++i) a->write(i, variant(values[i]));
  out = variant(static_cast<variable*>(a));
  return out;
}

// ---- text methods ----

variant& to_string(variant& out, Equipment* self, argument* args) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  variant f = arg_value(args, 0);
  // A missing or non-string first argument gives the default text; a true second argument selects
  // the time-only fields.
  std::string_view format = f.is(vtype::string) ? f.as_string().view() : std::string_view();
  out = format_date(*t.record, format, arg_true(args, 1));
  return out;
}

variant& to_local_string(variant& out, Equipment* self, argument*) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  date_record d = *t.record;
  // Converts a copy; the default text then adds the zone offset.
  date_to_local(d);
  out = default_text(d);
  return out;
}

template <text (*Fn)(const date_record&)>
variant& fixed_text(variant& out, Equipment* self, argument*) {
  target t = receiver(self);
  if (!need_instance(t, out)) return out;
  out = Fn(*t.record);
  return out;
}

// ---- also on the class ----

variant& split_period(variant& out, Equipment* self, argument* args) {
  double p;
  // A missing, non-finite or out-of-range argument gives null; no instance is needed.
  if (!real_arg(args, 0, p) || !real_days_ok(p)) return out = variant();
  double whole = std::trunc(p);
  double h = (p - whole) * 24;
  // The fraction of a day as hours, minutes, seconds and milliseconds: 1.5 gives days 1 and hours
  // 12, the rest 0.
  int32_t values[] = {int32_t(whole), int32_t(std::trunc(h)),
                      int32_t(std::fmod(std::trunc(h * 60), 60)),
                      int32_t(std::fmod(std::trunc(h * 3600), 60)),
                      int32_t(std::fmod(std::trunc(h * 3600000), 1000))};
  auto* a = new Array;
  hold_result(self, a);
  for (int32_t i = 0; i < 5; ++i) a->write(i, variant(values[i]));
  out = variant(static_cast<variable*>(a));
  return out;
}

variant& time_ratio(variant& out, Equipment*, argument* args) {
  double total = 0;
  constexpr int32_t k_weights[] = {3600, 60, 1};
  for (int32_t i = 0; i < 3; ++i) {
    variant v = arg_value(args, i);
    // Only integers count: (6, 0, 0) gives 21600 / 86400 = 0.25, and any other value adds nothing.
    if (v.is(vtype::integer)) total += double(v.as_int()) * k_weights[i];
  }
  out = total / k_seconds_per_day;
  return out;
}

// ---- fields read and written as members ----

template <reading K>
variant& field_get(variant& out, Equipment* self) {
  // Unlike the methods, a member read through the class answers null without a report.
  target t = receiver(self);
  out = t.record ? read(K, *t.record) : variant();
  return out;
}

template <field F>
void field_set(Equipment* self, const variant& v) {
  // Accepts what int_arg accepts; any other value leaves the record unchanged.
  target t = receiver(self);
  if (!t.record) return;
  int64_t n;
  if (v.is(vtype::integer))
    n = v.as_int();
  else if (v.is(vtype::real) && std::isfinite(v.as_real()) && std::fabs(v.as_real()) < 2147483648.0)
    n = int64_t(v.as_real());
  else
    return;
  change_record(*t.record, false, [&](date_record& d) { return set_field(d, F, n); });
}

void msec_set(Equipment* self, const variant& v) {
  target t = receiver(self);
  // Only an integer changes the milliseconds.
  if (t.record && v.is(vtype::integer)) set_msec(*t.record, v.as_int());
}

variant& value_get(variant& out, Equipment* self) {
  target t = receiver(self);
  out = t.record ? variant(value_in_days(*t.record)) : variant();
  return out;
}

void value_set(Equipment* self, const variant& v) {
  target t = receiver(self);
  if (!t.record) return;
  // Both integers and reals are taken as days with a fraction, through the same path as setValue.
  if (v.is(vtype::integer) || v.is(vtype::real)) {
    double d = v.is(vtype::integer) ? v.as_int() : v.as_real();
    change_record(*t.record, false, [&](date_record& r) { return set_value_days(r, d); });
  }
}

}  // namespace

// Entries with .call are methods; entries with .get and .set are members read and written as
// fields. parse and UTC run the getTime reading, and new entries go before the empty one that
// closes the list.
extern const builtin k_date_members[] = {
    {.name = "getYear", .call = get<reading::year>},
    {.name = "getFullYear", .call = get<reading::year>},
    {.name = "getMonth", .call = get<reading::month>},
    {.name = "getDate", .call = get<reading::day>},
    {.name = "getDay", .call = get<reading::weekday>},
    {.name = "getHours", .call = get<reading::hours>},
    {.name = "getMinutes", .call = get<reading::minutes>},
    {.name = "getSeconds", .call = get<reading::seconds>},
    {.name = "getMilliSeconds", .call = get<reading::msec_mod>},
    {.name = "getMilliseconds", .call = get<reading::msec>},
    {.name = "getUTCMilliseconds", .call = get<reading::msec>},
    {.name = "getElapseSeconds", .call = get<reading::elapse_seconds>},
    {.name = "getElapseDays", .call = get<reading::elapse_days>},
    {.name = "getElapseMonths", .call = get<reading::elapse_months>},
    {.name = "getMonthDay", .call = get<reading::month_days>},
    {.name = "getDays", .call = get<reading::days>},
    {.name = "getSecs", .call = get<reading::secs>},
    {.name = "getTimezoneOffset", .call = get<reading::zone>},
    {.name = "getTime", .call = get<reading::time>},
    {.name = "parse", .call = get<reading::time>},
    {.name = "UTC", .call = get<reading::time>},
    {.name = "getReal", .call = get<reading::seconds_value>},
    {.name = "setReal", .call = set_real<set_seconds_value>},
    {.name = "getValue", .call = get<reading::value>},
    {.name = "setValue", .call = set_real<set_value_days>},
    {.name = "getJulianDay", .call = get<reading::julian>},
    {.name = "setJulianDay", .call = set_real<date_set_julian_day>},
    {.name = "getPeriod", .call = get_period},
    {.name = "addPeriod", .call = set_real<add_period>},
    {.name = "getDayName", .call = get<reading::day_name>},
    {.name = "getMonthName", .call = get<reading::month_name>},
    {.name = "getYMDHMS", .call = get_ymdhms},
    {.name = "getUTCFullYear", .call = get<reading::year, true>},
    {.name = "getUTCMonth", .call = get<reading::month, true>},
    {.name = "getUTCDate", .call = get<reading::day, true>},
    {.name = "getUTCDay", .call = get<reading::weekday, true>},
    {.name = "getUTCHours", .call = get<reading::hours, true>},
    {.name = "getUTCMinutes", .call = get<reading::minutes, true>},
    {.name = "getUTCSeconds", .call = get<reading::seconds, true>},
    {.name = "setYear", .call = set<field::year>},
    {.name = "setMonth", .call = set<field::month>},
    {.name = "setDate", .call = set<field::day>},
    {.name = "setHours", .call = set<field::hours>},
    {.name = "setMinutes", .call = set<field::minutes>},
    {.name = "setSeconds", .call = set<field::seconds>},
    {.name = "setMilliSeconds", .call = set_int<set_msec>},
    {.name = "setMilliseconds", .call = set_int<set_msec>},
    {.name = "setUTCMilliseconds", .call = set_int<set_msec>},
    {.name = "setElapseSeconds", .call = set_int<set_elapse>},
    {.name = "setUTCFullYear", .call = set<field::year, true>},
    {.name = "setUTCMonth", .call = set<field::month, true>},
    {.name = "setUTCDate", .call = set<field::day, true>},
    {.name = "setUTCHours", .call = set<field::hours, true>},
    {.name = "setUTCMinutes", .call = set<field::minutes, true>},
    {.name = "setUTCSeconds", .call = set<field::seconds, true>},
    {.name = "setYMDHMS", .call = set_ymdhms},
    {.name = "setTime", .call = set_real<date_set_time_value>},
    {.name = "addYear", .call = add<field::year>},
    {.name = "addMonth", .call = add<field::month>},
    {.name = "addDate", .call = add<field::day>},
    {.name = "addHours", .call = add<field::hours>},
    {.name = "addMinutes", .call = add<field::minutes>},
    {.name = "addSeconds", .call = add<field::seconds>},
    {.name = "isUTC", .call = get<reading::is_utc>},
    {.name = "toUTC", .call = convert<true>},
    {.name = "toGMT", .call = convert<true>},
    {.name = "toLocal", .call = convert<false>},
    {.name = "toString", .call = to_string},
    {.name = "toLocalString", .call = to_local_string},
    {.name = "toGMTString", .call = fixed_text<date_gmt_text>},
    {.name = "toUTCString", .call = fixed_text<date_iso_text>},
    {.name = "splitPeriod", .call = split_period},
    {.name = "timeRatio", .call = time_ratio},
    {.name = "Year", .get = field_get<reading::year>, .set = field_set<field::year>},
    {.name = "Month", .get = field_get<reading::month>, .set = field_set<field::month>},
    {.name = "Date", .get = field_get<reading::day>, .set = field_set<field::day>},
    {.name = "Hours", .get = field_get<reading::hours>, .set = field_set<field::hours>},
    {.name = "Minutes", .get = field_get<reading::minutes>, .set = field_set<field::minutes>},
    {.name = "Seconds", .get = field_get<reading::seconds>, .set = field_set<field::seconds>},
    {.name = "MilliSeconds", .get = field_get<reading::msec_mod>, .set = msec_set},
    {.name = "Value", .get = value_get, .set = value_set},
    {},
};

// new Date(): now; (ints...): local fields; (real): a time value; (a Date): a copy.
void* date_construct(Equipment*, argument* args) {
  // The record starts as now, and every argument form that is refused leaves it so.
  auto* d = new date_record(date_now());
  int32_t n = arg_count(args);
  if (n == 0) return d;
  variant first = arg_value(args, 0);
  // A null first argument also selects the field list; year 0, month 0 and day 1 stand in for any
  // field not given as an integer.
  if (first.is(vtype::integer) || first.is(vtype::null)) {
    int64_t f[6] = {0, 0, 1, 0, 0, 0};
    for (int32_t i = 0; i < 6; ++i) {
      variant v = arg_value(args, i);
      if (v.is(vtype::integer)) f[i] = v.as_int();
    }
    date_record r;
    // Fields are read as local time; fields that would leave the day range keep the current time.
    if (date_from_fields(r, f[0], f[1], f[2], f[3], f[4], f[5])) *d = r;
  } else if (first.is(vtype::real)) {
    date_record r;
    // A real is milliseconds since 1970, as getTime gives them.
    if (date_set_time_value(r, first.as_real())) *d = r;
  } else if (n == 1 && object_arg(args, 0)) {
    // A copy of the other record, its local flag included.
    if (const date_record* other = record_of(object_arg(args, 0)))
      *d = *other;
    else
      ORV_ERROR(k_msg_not_a_date);
  }
  return d;
}

// Releases the record date_construct allocated.
void date_release(void* native) { delete static_cast<date_record*>(native); }

// Copies the whole record, zone flag and milliseconds included.
void* date_copy(const void* native) { return new date_record(*static_cast<const date_record*>(native)); }

const date_record* date_of(const object* o) { return record_of(o); }

void install_date() {
  // The default text, with the offset for a local record.
  g_date_text = [](const void* native) {
    return format_date(*static_cast<const date_record*>(native), {}, false);
  };
  // A Date is serialised as its time value in milliseconds; any other object gives null.
  g_date_serial_value = [](const object* o) {
    const date_record* d = record_of(o);
    return d ? variant(date_time_value(*d)) : variant();
  };
}

}  // namespace orv
