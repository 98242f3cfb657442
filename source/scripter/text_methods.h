// String methods: what `s.name(arguments)` does on a string value.
//
// Positions and lengths count characters (a double-byte character counts once) and every search
// matches on character boundaries only. Handlers never report: a missing or wrongly typed
// argument takes its default. The string itself is never changed.
#ifndef ORV_SCRIPTER_TEXT_METHODS_H
#define ORV_SCRIPTER_TEXT_METHODS_H

#include <span>
#include <string_view>
#include <vector>

#include "scripter/text.h"
#include "scripter/variant.h"

namespace orv {

using string_handler = variant (*)(const text& s, std::span<const variant> args);

struct string_method {
  std::string_view name;
  string_handler call = nullptr;
};

// The method table in its fixed order; several names share a handler.
std::span<const string_method> string_methods();

// Runs the named method on a string value; false when the name is not a String method.
bool call_string_method(const variant& self, std::string_view name,
                        std::span<const variant> args, variant& result);

// Hooks the evaluator and the statement layer provide: `eval` and `parse` of a string, and
// making an Array of strings (split).
using string_eval_fn = variant (*)(const text& source);
inline string_eval_fn g_string_eval = nullptr;
inline string_eval_fn g_string_parse = nullptr;
using string_array_fn = variant (*)(const std::vector<text>& items);
inline string_array_fn g_make_string_array = nullptr;

// The pieces of the conversions, usable on their own.
text format_import(const text& format, std::span<const variant> args);
int detect_kanji_code(const text& s, int ambiguous_code);
text convert_to_sjis(const text& s, int from_code);
text convert_to_euc(const text& s, int from_code);
text convert_to_jis(const text& s, int from_code);
text html_entities(const text& s);
text parse_entities(const text& s);
text md5_hex(const text& s);
text encrypt_text(const text& s, int key);
text decrypt_text(const text& s);
std::vector<text> split_text(const text& s, const text& separator, bool merge_runs);

}  // namespace orv

#endif
