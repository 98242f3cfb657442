// The text form of values: serialisation, reading a serialised text back, pack and unpack,
// and the agent protocol (the reply of a top-level return and the call a request asks for).
//
// A serialised text is source the expression evaluator reads back: literals, packed literals
// ("%T", "%I…", "%S…"), and the object and method definition and reference terms
// (object/*def=0x…*/{…}, object/*ref=0x…*/{}, method0x…/*def=0x…*/(…){…}). Within one
// serialisation every object and method is written once as a definition and afterwards only
// as a reference, so shared and cyclic graphs take finite text and read back with the same
// sharing. Texts that arrive from outside (raw request parameters) are first checked to be
// data: nothing in a data text runs script code when it is read.
#ifndef ORV_SCRIPTER_SERIAL_H
#define ORV_SCRIPTER_SERIAL_H

#include <string_view>

#include "scripter/incclass.h"
#include "scripter/rootobj.h"

namespace orv {

// The serialised text of `v`. `instance` writes class membership marks and base parts;
// `packed` uses the packed forms for large integers and strings and wraps method definitions;
// `continuation` keeps the visited list of the serialisation in progress.
text serialize(const variant& v, bool instance, bool packed, bool continuation = false);

// Reads a serialised text back (a class, record or function text defines it; anything else is
// evaluated as an expression) in a temporary body whose home is `context`. `label` names the
// text in reports ("Package://" + label). A resulting entity is kept alive through the calling
// statement. With `own_unit`, the label is the whole unit name.
variant read_serial(std::string_view source, std::string_view label, object* context,
                    bool own_unit = false);

// True when `s` is one serialised data value: literals, packed literals, quoted strings
// without interpolation, array and object forms whose members are data, object references,
// enum element forms, `new Object()`, and `new Date(…)` / `new Buffer(…)` with literal
// arguments. Anything that carries code (method, class, record and function texts, expat{…},
// "#", names, calls, assignments) is refused.
bool is_data_text(std::string_view s);

// The packed characters of raw bytes: Base64 with the trailing "=" removed.
text packed_chars(const char* bytes, size_t length);

// Installs the reading forms into the evaluator and the agent reply and call into the run.
// Call after the function layer has installed its literals.
void install_serial();

// ---- built-in rows ----
variant& fn_pack(variant& out, Equipment* self, argument* args);
variant& fn_unpack(variant& out, Equipment* self, argument* args);
variant& fn_system_serialize(variant& out, Equipment* self, argument* args);
variant& fn_system_pack(variant& out, Equipment* self, argument* args);
variant& fn_system_unpack(variant& out, Equipment* self, argument* args);

// Filled by the Date class: the value a Date instance serialises as, inside "new Date(…)".
inline variant (*g_date_serial_value)(const object* date) = nullptr;
// Filled by the Buffer class: the whole "new Buffer(…)" text of a Buffer instance, which reads
// back with the same capacity and content.
inline text (*g_buffer_serial_form)(const object* buffer) = nullptr;

}  // namespace orv

#endif
