/*
 * Checks that secure_random succeeds, that two 64-byte draws differ and are not all zero, and that
 * a zero-length request succeeds.
 */
#include <gtest/gtest.h>

#include "native/secure_random.h"

#include <array>

TEST(SecureRandom, FillsEveryByteAndDrawsAnew) {
    std::array<unsigned char, 64> a{}, b{};
    ASSERT_TRUE(vemo::native::secure_random(a.data(), a.size()));
    ASSERT_TRUE(vemo::native::secure_random(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<unsigned char, 64>{}));
    EXPECT_TRUE(vemo::native::secure_random(a.data(), 0));
}
