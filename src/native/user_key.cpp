#include "native/user_key.h"

#include "native/uuid_text.h"

namespace vemo::native {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_uuid_text(std::string_view text, unsigned char* out) {
    if (text.size() != kUuidTextLength) return false;
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos++] != '-') return false;
        }
        const int high = hex_value(text[pos++]);
        const int low = hex_value(text[pos++]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace vemo::native
