// Calls of functions that compute an integer and do nothing else, run over native integers.
//
// A body made of ifs, returns of integer expressions, top-level locals, stores to parameters
// and locals, and loops, over parameters, locals, integer literals, plain int variables,
// arithmetic and calls of such functions, has no effect but its result: nothing in it can
// report, warn, define a name or be watched, and running it again gives the same answer. Such a
// call runs without frames, argument arrays or text. Whatever the native run cannot follow
// exactly (a value that is not an int, a callee that is not such a function, the depth bound,
// a short stack, a body that ends without a return, a part the text path has not confirmed yet
// or that does something else) gives the whole outermost call back to the text path before
// anything has happened: the text path then runs it from its start, and no output, report or
// position can differ.
#ifndef ORV_SCRIPTER_INTCALL_H
#define ORV_SCRIPTER_INTCALL_H

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orv {

class exectable;
class variant;
struct call_signature;
struct int_function;

// A node of an integer body's expressions, as a compiled form reads them (fastpath.cpp).
struct int_node {
  enum class kind : uint8_t {
    integer, truth, name, parameter, global, plus, negate, bitwise_not, logical_not, arith, compare,
    logical_and, logical_or, call,
    other,         // a value or operator of another kind
    truth_of_int,  // an integer where a truth stands: nonzero (added by intcall)
  };
  enum class op : uint8_t { add, sub, mul, div, rem, lt, le, gt, ge, eq, ne, band, bor, bxor };
  kind k = kind::integer;
  op o = op::add;
  int32_t value = 0;      // a literal; a parameter's index; a global's or a callee's name slot
  std::string_view name;  // a name or a callee, in the body's text while it is read
  const int_node* a = nullptr;
  const int_node* b = nullptr;
  std::vector<const int_node*> args;
};

// The expression at `start` read as a compiled form reads it, its nodes kept in `nodes`: its
// root, with `end` after its trailing blanks; null when a form cannot read it. A part with a
// value or operator int_node cannot hold reads as one node of kind `other`. `confirmed` tells
// whether the text path has read the same extent there (only then do the nodes say what the
// text path computes).
int_node* read_int_expression(const char* start, std::vector<std::unique_ptr<int_node>>& nodes, const char*& end,
                              bool& confirmed);

// Whether a compiled form leaves `word` to the text path as a keyword.
bool is_form_keyword(std::string_view word);

// Runs a call of `callee` with `values` natively when its body allows it (the signature is
// ready and binds plainly, and nothing can watch the call), with `room` nested calls left
// before the depth bound: true with `out` and the last return's value set as the text path
// leaves them; false with nothing done.
bool call_natively(exectable* callee, call_signature& sig, const variant* values, int32_t count, int32_t room,
                   variant& out);
void release_int_function(int_function* f);

}  // namespace orv

#endif
