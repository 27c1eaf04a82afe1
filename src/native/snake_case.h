// camelCase to snake_case as a direct scan over code units.
//
// The scan gives, for every input, what these two regular-expression
// substitutions give when applied one after the other (Python `re` syntax,
// no flags; "." matches anything but a line feed, and the classes are ASCII
// ranges):
//   1. "(.)([A-Z][a-z]+)"  -> "\1_\2"
//   2. "([a-z0-9])([A-Z])" -> "\1_\2"
// Lower-casing is left to the caller except for ASCII text, where
// `camel_to_snake_ascii` folds it into the same pass: full Unicode lowering
// can change the length of the text and belongs to the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo::native {

// Every substitution puts one underscore before a capital letter, and no
// capital gets two, so the output never exceeds twice the input.
constexpr std::size_t snake_case_capacity(std::size_t n) { return 2 * n; }

// True when the text holds an ASCII capital; without one neither
// substitution matches and ASCII lowering changes nothing.
bool has_ascii_upper(const char* text, std::size_t n);

// Both substitutions and ASCII lowering over ASCII text. `out` holds at
// least snake_case_capacity(n) bytes; returns the length written.
std::size_t camel_to_snake_ascii(const char* text, std::size_t n, char* out);

// Both substitutions over code units of one width (1, 2 or 4 bytes, as the
// interpreter stores text), without lowering. `out` holds at least
// snake_case_capacity(n) units; returns the length written.
std::size_t split_camel_case(const std::uint8_t* text, std::size_t n, std::uint8_t* out);
std::size_t split_camel_case(const std::uint16_t* text, std::size_t n, std::uint16_t* out);
std::size_t split_camel_case(const std::uint32_t* text, std::size_t n, std::uint32_t* out);

}  // namespace vemo::native
