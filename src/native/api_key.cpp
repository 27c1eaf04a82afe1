/*
 * Builds a key by copying its parts into a caller's buffer, splits a key without its prefix into
 * views on the delimiter, and decodes one segment with the lenient base64 decoder.
 */
#include "native/api_key.h"

#include "native/base64url.h"

#include <cstring>

namespace vemo::native {

size_t compose_api_key(std::string_view prefix, std::string_view id_segment,
                       std::string_view name_segment, std::string_view secret, char delimiter,
                       char* out) {
    char* p = out;
    auto put = [&p](std::string_view part) {
        // An empty part may carry no data pointer, and memcpy must not be given one, even for zero
        // bytes.
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    };
    put(prefix);
    put(id_segment);
    *p++ = delimiter;
    put(name_segment);
    *p++ = delimiter;
    put(secret);
    return static_cast<size_t>(p - out);
}

bool split_api_key(std::string_view rest, char delimiter, KeySegments& out) {
    const size_t first = rest.find(delimiter);
    if (first == std::string_view::npos) return false;
    const size_t second = rest.find(delimiter, first + 1);
    if (second == std::string_view::npos) return false;
    const size_t third = rest.find(delimiter, second + 1);
    out.id = rest.substr(0, first);
    out.name = rest.substr(first + 1, second - first - 1);
    // Anything from a third delimiter on is dropped from the secret.
    out.secret = third == std::string_view::npos ? rest.substr(second + 1)
                                                 : rest.substr(second + 1, third - second - 1);
    return true;
}

size_t decode_key_segment(std::string_view segment, unsigned char* out, bool& ok) {
    for (const char c : segment) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ok = false;
            return 0;
        }
    }
    // A whole length still gets four '=': six characters take two, eight take four, and the
    // decoder skips a '=' at the start of a group.
    const size_t pad = 4 - segment.size() % 4;
    LenientBase64Decoder decoder(out);
    // True means the segment's own padding already ended the data, so nothing is appended.
    if (!decoder.feed(segment)) decoder.feed(std::string_view("====", pad));
    ok = decoder.status() == Base64Status::Ok;
    return decoder.size();
}

}  // namespace vemo::native
