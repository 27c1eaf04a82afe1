#include "native/api_key.h"

#include <cstring>

namespace vemo::native {

size_t compose_api_key(std::string_view prefix, std::string_view id_segment,
                       std::string_view name_segment, std::string_view secret, char delimiter,
                       char* out) {
    char* p = out;
    auto put = [&p](std::string_view part) {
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

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_uuid_text(std::string_view text, unsigned char* out) {
    if (text.size() != 36) return false;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    unsigned char bytes[16];
    size_t pos = 0;
    for (unsigned char& byte : bytes) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        const int high = hex_value(text[pos]);
        const int low = hex_value(text[pos + 1]);
        if (high < 0 || low < 0) return false;
        byte = static_cast<unsigned char>((high << 4) | low);
        pos += 2;
    }
    std::memcpy(out, bytes, sizeof(bytes));
    return true;
}

}  // namespace vemo::native
