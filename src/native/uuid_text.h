// The canonical text of a UUID: 36 characters, lower-case hexadecimal digits
// in groups of 8-4-4-4-12 joined by "-".
#pragma once

#include <cstddef>

namespace vemo::native {

constexpr size_t kUuidTextLength = 36;

// Writes the text of the 16 big-endian bytes of a UUID to out.
void uuid_text(const unsigned char* bytes, char* out);

}  // namespace vemo::native
