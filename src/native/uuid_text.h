// The canonical text of a UUID: 36 characters, hexadecimal digits in groups
// of 8-4-4-4-12 joined by "-". Both key formats carry a user's or client's id
// in this form.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::native {

constexpr size_t kUuidTextLength = 36;

// Writes the text of the 16 big-endian bytes of a UUID to out, in lower case.
void uuid_text(const unsigned char* bytes, char* out);

// Reads the canonical text (digits in either case) into its 16 big-endian
// bytes. Returns false, writing nothing, for any other text: the looser
// spellings a UUID constructor may also accept are left to it.
bool parse_uuid_text(std::string_view text, unsigned char* out);

}  // namespace vemo::native
