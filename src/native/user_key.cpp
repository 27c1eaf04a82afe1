/*
 * Writes user keys from their parts and splits and decodes their segments; user_key_length gives
 * the exact size that write_user_key then fills in the same order.
 */
#include "native/user_key.h"

#include <cstring>

namespace vemo::native {

size_t user_key_length(const UserKeyParts& parts) {
    // The delimiter appears twice, and base64 lengths are unpadded, matching the false passed to
    // base64url_encode.
    return parts.prefix.size() + base64url_encoded_length(parts.id.size(), false) +
           2 * parts.delimiter.size() + base64url_encoded_length(parts.identifier.size(), false) +
           parts.secret.size();
}

void write_user_key(const UserKeyParts& parts, char* out) {
    auto put = [&out](std::string_view text) {
        // memcpy is skipped for empty views, whose data pointer may be null.
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    auto encode = [&out](std::string_view text) {
        out += base64url_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
                                false);
    };
    put(parts.prefix);
    encode(parts.id);
    put(parts.delimiter);
    encode(parts.identifier);
    put(parts.delimiter);
    put(parts.secret);
}

size_t first_key_segments(std::string_view rest, std::string_view delimiter,
                          std::string_view (&out)[3]) {
    size_t count = 0;
    size_t start = 0;
    // The third piece ends at the next delimiter, not at the end of rest.
    while (count < 3) {
        const size_t end = rest.find(delimiter, start);
        if (end == std::string_view::npos) {
            out[count++] = rest.substr(start);
            break;
        }
        out[count++] = rest.substr(start, end - start);
        start = end + delimiter.size();
    }
    return count;
}

void feed_key_segment(LenientBase64Decoder& decoder, std::string_view segment) {
    // Padding is fed only when the plain feed returns false; length 6 takes "==" (4 - 6 % 4 = 2).
    if (!decoder.feed(segment)) decoder.feed(std::string_view("====", 4 - segment.size() % 4));
}

}  // namespace vemo::native
