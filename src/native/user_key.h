// Pieces of the user key format that need no interpreter: writing a key,
// splitting it into its segments and decoding a segment (the id segment holds
// the canonical UUID text of native/uuid_text.h).
#pragma once

#include "native/base64url.h"

#include <cstddef>
#include <string_view>

namespace vemo::native {

// The parts of a user key as text: prefix, id, identifier and secret; the
// key is prefix + b64(id) + delimiter + b64(identifier) + delimiter + secret,
// b64 being URL-safe base64 without padding.
struct UserKeyParts {
    std::string_view prefix;
    std::string_view delimiter;
    std::string_view id;
    std::string_view identifier;
    std::string_view secret;
};

// The length of the key of `parts`, and the key written to `out` (room for
// that length).
size_t user_key_length(const UserKeyParts& parts);
void write_user_key(const UserKeyParts& parts, char* out);

// Splits `rest` (a key without its prefix) at every `delimiter`, as str.split
// does, and keeps the first three pieces in `out`. Returns the number of
// pieces, counting no further than 3. `delimiter` must not be empty.
size_t first_key_segments(std::string_view rest, std::string_view delimiter,
                          std::string_view (&out)[3]);

// Feeds a key segment to the decoder the way segments are decoded: with
// 4 - length % 4 "=" appended (four for a length that is a multiple of 4,
// which the decoder then ignores). The decoder's buffer needs room for
// base64_decoded_capacity(segment.size() + 4).
void feed_key_segment(LenientBase64Decoder& decoder, std::string_view segment);

}  // namespace vemo::native
