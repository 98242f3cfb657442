// The switch for the compiled forms and caches that run behind the text interpreter.
//
// They must never change an output byte, a report or a position: ORV_FAST=0 in the environment
// turns them all off, and the tests run every golden script both ways to prove it.
#ifndef ORV_SCRIPTER_FASTPATH_H
#define ORV_SCRIPTER_FASTPATH_H

namespace orv {

inline bool g_fast = true;

}  // namespace orv

#endif
