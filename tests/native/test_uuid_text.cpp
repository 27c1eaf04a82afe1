/*
 * Tests conversion between 16 raw bytes and the 36-character hyphenated hexadecimal form. The
 * writer emits lower-case 8-4-4-4-12 groups, and the parser accepts that form in either case. The
 * two round-trip. The parser refuses every other shape and leaves its output buffer untouched.
 */
#include <gtest/gtest.h>

#include "native/uuid_text.h"

#include <string>
#include <string_view>

using vemo::native::kUuidTextLength;
using vemo::native::parse_uuid_text;
using vemo::native::uuid_text;

namespace {

// Every nibble differs from its neighbours, so a swapped, dropped or misordered byte changes the
// expected text.
const unsigned char kBytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                  0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};

// Byte arrays are compared as strings so that gtest can print both sides on failure.
std::string as_text(const unsigned char* bytes) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
}

}  // namespace

TEST(UuidText, CanonicalLowerCaseGroups) {
    std::string out(kUuidTextLength, '?');
    uuid_text(kBytes, out.data());
    EXPECT_EQ(out, "12345678-9abc-def0-0fed-cba987654321");

    // All-zero bytes check that each byte is written as two digits, "00", and never shortened.
    const unsigned char zero[16] = {};
    uuid_text(zero, out.data());
    EXPECT_EQ(out, "00000000-0000-0000-0000-000000000000");
}

TEST(ParseUuidText, ReadsCanonicalTextInEitherCase) {
    for (std::string_view text : {"12345678-9abc-def0-0fed-cba987654321",
                                  "12345678-9ABC-DEF0-0FED-CBA987654321"}) {
        unsigned char out[16] = {};
        ASSERT_TRUE(parse_uuid_text(text, out)) << text;
        EXPECT_EQ(as_text(out), as_text(kBytes));
    }
}

TEST(ParseUuidText, RoundTripsWithTheWriter) {
    unsigned char bytes[16];
    // i*17+3 gives 0x03, 0x14, 0x25 and so on, and the last value, 258, wraps to 0x02 in an
    // unsigned char.
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i * 17 + 3);
    std::string text(kUuidTextLength, '?');
    uuid_text(bytes, text.data());
    unsigned char back[16] = {};
    ASSERT_TRUE(parse_uuid_text(text, back));
    EXPECT_EQ(as_text(back), as_text(bytes));
}

TEST(ParseUuidText, RefusesEveryOtherFormAndWritesNothing) {
    unsigned char out[16];
    // The 0xAA fill makes any partial write by a refused parse visible in the final loop.
    for (int i = 0; i < 16; ++i) out[i] = 0xAA;
    // Each bad shape appears twice, with two digit patterns: missing hyphens, braces, a prefix, 31
    // or 33 digits, a shifted hyphen, a non-hex digit, an underscore for a hyphen, and a leading
    // '+' or space.
    for (std::string_view text : {
             "",
             "123456789abcdef00fedcba987654321",          // no hyphens
             "12345678123456781234567812345678",
             "{12345678-9abc-def0-0fed-cba987654321}",    // braces
             "{12345678-1234-5678-1234-567812345678}",
             "urn:uuid:12345678-1234-5678-1234-567812345678",
             "12345678-9abc-def0-0fed-cba98765432",       // one digit short
             "12345678-1234-5678-1234-56781234567",
             "12345678-9abc-def0-0fed-cba9876543210",     // one digit more
             "12345678-1234-5678-1234-5678123456789",
             "123456789-abc-def0-0fed-cba987654321",      // hyphen moved
             "1234567-81234-5678-1234-567812345678",
             "12345678-9abc-def0-0fed-cba98765432g",      // not hexadecimal
             "12345678-1234-5678-1234-56781234567g",
             "12345678-9abc-def0-0fed_cba987654321",
             "12345678-1234-5678-1234-5678_2345678",
             "+2345678-9abc-def0-0fed-cba987654321",
             "+2345678-1234-5678-1234-567812345678",
             " 2345678-9abc-def0-0fed-cba987654321",
             " 2345678-1234-5678-1234-567812345678",
         }) {
        EXPECT_FALSE(parse_uuid_text(text, out)) << text;
    }
    for (unsigned char b : out) EXPECT_EQ(b, 0xAA);
}
