#include "native/uuid_text.h"

namespace vemo::native {

void uuid_text(const unsigned char* bytes, char* out) {
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0x0F];
    }
}

}  // namespace vemo::native
