#include <gtest/gtest.h>

#include "native/uuid_text.h"

#include <string>

TEST(UuidText, CanonicalLowerCaseGroups) {
    const unsigned char bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                     0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
    std::string out(vemo::native::kUuidTextLength, '?');
    vemo::native::uuid_text(bytes, out.data());
    EXPECT_EQ(out, "12345678-9abc-def0-0fed-cba987654321");

    const unsigned char zero[16] = {};
    vemo::native::uuid_text(zero, out.data());
    EXPECT_EQ(out, "00000000-0000-0000-0000-000000000000");
}
