// The API key format of clients: a prefix, then the id segment, the name
// segment and the secret joined by a one-character delimiter. The segment
// encodings themselves are base64url's; this file holds what is specific to
// the key: its composition and the canonical UUID text its id segment holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::native {

// Characters of the key made of these parts (the delimiter is one character).
constexpr size_t api_key_length(std::string_view prefix, std::string_view id_segment,
                                std::string_view name_segment, std::string_view secret) {
    return prefix.size() + id_segment.size() + 1 + name_segment.size() + 1 + secret.size();
}

// Writes prefix + id_segment + delimiter + name_segment + delimiter + secret
// to out (room for api_key_length characters); returns the count written.
size_t compose_api_key(std::string_view prefix, std::string_view id_segment,
                       std::string_view name_segment, std::string_view secret, char delimiter,
                       char* out);

// Reads the canonical text of a UUID (36 characters, hyphens after the 8th,
// 12th, 16th and 20th hexadecimal digit, digits in either case) into its 16
// big-endian bytes. Returns false, writing nothing, for any other text: the
// other spellings a UUID constructor may accept are left to it.
bool parse_uuid_text(std::string_view text, unsigned char* out);

}  // namespace vemo::native
