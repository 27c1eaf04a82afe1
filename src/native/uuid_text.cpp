/*
 * Converts between the 16 bytes of a UUID and its 36-character hyphenated hex text; printing
 * indexes a digit string, parsing uses a 256-entry table built at compile time.
 */
#include "native/uuid_text.h"

#include <array>
#include <cstring>

namespace vemo::native {

void uuid_text(const unsigned char* bytes, char* out) {
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give byte groups 4-2-2-2-6, that is 8-4-4-4-12
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0x0F];
    }
}

namespace {

constexpr unsigned char kNotHex = 0xFF;

constexpr std::array<unsigned char, 256> make_hex_table() {
    std::array<unsigned char, 256> t{};
    // Every entry starts as kNotHex, so any non-digit has its high bits set.
    for (auto& v : t) v = kNotHex;
    for (unsigned i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
    for (unsigned i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<unsigned char>(10 + i);
        t['A' + i] = static_cast<unsigned char>(10 + i);
    }
    return t;
}

constexpr std::array<unsigned char, 256> kHexValue = make_hex_table();

// Where each byte's two digits start in the canonical text.
constexpr unsigned char kDigitPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

bool parse_uuid_text(std::string_view text, unsigned char* out) {
    if (text.size() != 36) return false;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    unsigned char bytes[16];
    unsigned bad = 0;
    for (int i = 0; i < 16; ++i) {
        const unsigned high = kHexValue[static_cast<unsigned char>(text[kDigitPairs[i]])];
        const unsigned low = kHexValue[static_cast<unsigned char>(text[kDigitPairs[i] + 1])];
        // Failures are accumulated, not returned early: a kNotHex value sets bits in 0xF0, which
        // valid digits below 16 never reach.
        bad |= high | low;
        bytes[i] = static_cast<unsigned char>((high << 4) | low);
    }
    if (bad & 0xF0) return false;
    // out is written only after every digit has been checked.
    std::memcpy(out, bytes, sizeof(bytes));
    return true;
}

}  // namespace vemo::native
