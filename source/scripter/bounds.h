// Size bounds of script values.
//
// No single operation may take the machine's memory. Every operation that makes a string, a
// Buffer or an array larger checks the result's size against these bounds first and, when it
// would not fit, reports one of the messages below and changes nothing; nothing is allocated
// for a refused result. What is left (many values, each within bounds) is an allocation
// failure, which the program entry turns into a report as well.
#ifndef ORV_SCRIPTER_BOUNDS_H
#define ORV_SCRIPTER_BOUNDS_H

#include <cstdint>
#include <string_view>

namespace orv {

// Bytes of one string (256 MiB).
inline constexpr uint64_t k_max_text_length = uint64_t(256) << 20;
// Bytes of one Buffer (256 MiB).
inline constexpr uint64_t k_max_buffer_length = uint64_t(256) << 20;
// Elements of one array: its highest index is below this (16,777,216).
inline constexpr int64_t k_max_elements = int64_t(1) << 24;

inline constexpr std::string_view k_msg_text_too_long =
    "Runtime Error: string too long (more than 268435456 bytes)";
inline constexpr std::string_view k_msg_buffer_too_long =
    "Runtime Error: Buffer too long (more than 268435456 bytes)";
inline constexpr std::string_view k_msg_too_many_elements =
    "Runtime Error: array too large (more than 16777216 elements)";
// An allocation failed although every value was within its bound.
inline constexpr std::string_view k_msg_out_of_memory = "Runtime Error: out of memory";

inline bool text_fits(uint64_t bytes) { return bytes <= k_max_text_length; }
inline bool elements_fit(int64_t count) { return count >= 0 && count <= k_max_elements; }

}  // namespace orv

#endif
