/*
 * Tests the ASCII camel-to-snake conversion against fixed cases and against a regular-expression
 * reference on random inputs, and also the upper-case check and the wide-unit splitter. Each
 * conversion writes into a buffer sized by snake_case_capacity and is then cut to the length the
 * converter returns, so the capacity has to cover the longest possible output for that input
 * length.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "native/snake_case.h"

using namespace vemo::native;

namespace {

// The buffer is filled with NULs up to the capacity bound, and the resize then drops whatever the
// converter did not write.
std::string snake(const std::string& s) {
    std::string out(snake_case_capacity(s.size()), '\0');
    out.resize(camel_to_snake_ascii(s.data(), s.size(), out.data()));
    return out;
}

// The two substitutions done by a regular-expression engine, then ASCII
// lowering. ECMAScript's "." also stops at '\r', so inputs here avoid it.
std::string by_regex(const std::string& s) {
    // The first rule puts '_' before a capital followed by lower-case letters when some character
    // comes before it, so "APIResponse" becomes "API_Response". The second puts '_' between a
    // lower-case letter or digit and a capital, so "helloWorld" becomes "hello_World".
    static const std::regex first("(.)([A-Z][a-z]+)");
    static const std::regex second("([a-z0-9])([A-Z])");
    std::string r = std::regex_replace(s, first, "$1_$2");
    r = std::regex_replace(r, second, "$1_$2");
    for (char& c : r) c = (char)std::tolower((unsigned char)c);
    return r;
}

}  // namespace

// Some cases keep odd reference results. An existing underscore gets doubled. "UserIDs" becomes
// "User_I_Ds" and then "user_i_ds". A newline before "Bc" blocks the first rule because '.' does
// not match it.
TEST(CamelToSnakeAscii, KnownConversions) {
    const std::pair<const char*, const char*> cases[] = {
        {"helloWorld", "hello_world"},
        {"APIResponse", "api_response"},
        {"IOStream", "io_stream"},
        {"parseXMLDocument", "parse_xml_document"},
        {"userID", "user_id"},
        {"Version2Name", "version2_name"},
        {"already_snake", "already_snake"},
        {"", ""},
        {"snake_Case", "snake__case"},
        {"UserIDs", "user_i_ds"},
        {"Hello World", "hello _world"},
        {"aBcDe", "a_bc_de"},
        {"a\nBc", "a\nbc"},
        {"\nBc", "\nbc"},
        {"A", "a"},
        {"aB", "a_b"},
        {"9A", "9_a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(snake(in), want) << "input: " << in;
}

// Random strings mix cases, digits, underscore, newline, space and dot, but never '\r'. The fixed
// seed makes any failing input repeatable.
TEST(CamelToSnakeAscii, AgreesWithTheTwoSubstitutions) {
    const std::string alphabet = "aAbBzZ09_\n .xXY";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> len(0, 24), pick(0, alphabet.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string s(len(rng), ' ');
        for (char& c : s) c = alphabet[pick(rng)];
        ASSERT_EQ(snake(s), by_regex(s)) << "input: " << s;
    }
}

TEST(CamelToSnakeAscii, UpperCaseDetection) {
    EXPECT_FALSE(has_ascii_upper("already_snake9", 14));
    EXPECT_TRUE(has_ascii_upper("snakE", 5));
    EXPECT_FALSE(has_ascii_upper("", 0));
}

TEST(SplitCamelCase, WideUnitsLeaveNonAsciiCapitalsAlone) {
    // 'Ä' (U+00C4) is no capital for the ASCII classes: it splits nothing and
    // does not begin a capitalised word; nothing is lowered here.
    const std::vector<std::uint32_t> in = {U'a', 0xC4, U'b', U'C', U'd', 0x130, U'X'};
    // The wide output is sized and trimmed the same way as the ASCII one.
    std::vector<std::uint32_t> out(snake_case_capacity(in.size()));
    out.resize(split_camel_case(in.data(), in.size(), out.data()));
    const std::vector<std::uint32_t> want = {U'a', 0xC4, U'b', U'_', U'C', U'd', 0x130, U'X'};
    EXPECT_EQ(out, want);

    // Here the line separator U+2028 just before "Ab" still gets an underscore after it. The lone
    // 'Y' after 'x' is split by the second rule.
    const std::vector<std::uint16_t> in16 = {U'x', U'Y', U'z', 0x2028, U'A', U'b'};
    std::vector<std::uint16_t> out16(snake_case_capacity(in16.size()));
    out16.resize(split_camel_case(in16.data(), in16.size(), out16.data()));
    const std::vector<std::uint16_t> want16 = {U'x', U'_', U'Y', U'z', 0x2028, U'_', U'A', U'b'};
    EXPECT_EQ(out16, want16);
}
