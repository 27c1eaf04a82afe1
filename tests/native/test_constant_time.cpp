/*
 * Checks that constant_time_equal gives the same answer as std::string equality in both argument
 * orders. The cases cover empty strings, different lengths, embedded NUL bytes, and a one-bit
 * change at every position.
 */
#include <gtest/gtest.h>

#include "native/constant_time.h"

#include <string>

using vemo::native::constant_time_equal;

namespace {
bool equal(const std::string& a, const std::string& b) {
    return constant_time_equal(a.data(), a.size(), b.data(), b.size());
}
}  // namespace

TEST(ConstantTime, AgreesWithEquality) {
    const std::string cases[][2] = {
        {"", ""},
        {"a", "a"},
        {"a", "b"},
        {"a", ""},
        {"secret", "secreT"},
        {"secret", "Secret"},
        {"secret", "secret "},
        {std::string("a\0b", 3), std::string("a\0c", 3)},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {std::string(1000, 'x'), std::string(1000, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal(c[0], c[1]), c[0] == c[1]) << c[0] << " / " << c[1];
        EXPECT_EQ(equal(c[1], c[0]), c[0] == c[1]);
    }
}

TEST(ConstantTime, EveryByteCounts) {
    std::string a(64, 'k');
    for (size_t i = 0; i < a.size(); ++i) {
        std::string b = a;
        // Flipping the lowest bit at each of the 64 positions must make the comparison fail.
        b[i] = static_cast<char>(b[i] ^ 1);
        EXPECT_FALSE(equal(a, b)) << i;
    }
}
