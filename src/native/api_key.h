// The API key format of clients: a prefix, then the id segment, the name
// segment and the secret joined by a one-character delimiter. The segment
// encodings themselves are base64url's and the id segment holds the canonical
// UUID text of native/uuid_text.h; this file holds the key's composition.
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

// The three segments of a key once its prefix is dropped: the text up to the
// first delimiter, the text up to the second, and the text up to a third
// delimiter or the end (later segments are not read).
struct KeySegments {
    std::string_view id;
    std::string_view name;
    std::string_view secret;
};

// Splits `rest` (the key without its prefix). False when it holds fewer than
// two delimiters, that is fewer than three segments.
bool split_api_key(std::string_view rest, char delimiter, KeySegments& out);

// Room that decode_key_segment needs for a segment of n characters.
constexpr size_t key_segment_capacity(size_t n) { return (n + 4 + 3) / 4 * 3; }

// Decodes a segment as the key-segment base64 helper does: "=" appended up to
// the next whole group of four (four for a length that is already whole), then
// the lenient URL-safe decoder. Writes the bytes to out (room for
// key_segment_capacity) and returns their count, or false in `ok` when the
// decoder refuses the text. Input bytes outside ASCII are refused too, as the
// helper refuses non-ASCII text.
size_t decode_key_segment(std::string_view segment, unsigned char* out, bool& ok);

}  // namespace vemo::native
