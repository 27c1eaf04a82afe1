/*
 * Tests the base64url encoder with and without padding, its length formula, and the lenient
 * decoder. The decoder cases cover both alphabets, skipping of foreign characters, the padding
 * rules, the status it reports, and piecewise feeding.
 */
#include <gtest/gtest.h>

#include "native/base64url.h"

#include <random>
#include <string>

using vemo::native::Base64Status;
using vemo::native::base64_decode_lenient;
using vemo::native::base64url_encode;
using vemo::native::base64url_encoded_length;
using vemo::native::LenientBase64Decoder;

namespace {

// Prints the input when the status is not Ok, so a failing case shows which string it was.
std::string decode_ok(std::string_view in) {
    std::string out;
    EXPECT_EQ(base64_decode_lenient(in, out), Base64Status::Ok) << in;
    return out;
}

}  // namespace

TEST(Base64UrlEncode, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64url_encode(plain, true), encoded);
        std::string unpadded(encoded);
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(base64url_encode(plain, false), unpadded);
    }
}

TEST(Base64UrlEncode, UsesTheUrlSafeAlphabet) {
    EXPECT_EQ(base64url_encode("\xfb\xff\xbf", true), "-_-_");
    EXPECT_EQ(base64url_encode("\xff", false), "_w");
}

TEST(Base64UrlEncode, LengthsMatchTheFormula) {
    for (size_t n = 0; n < 40; ++n) {
        std::string in(n, 'x');
        EXPECT_EQ(base64url_encode(in, true).size(), base64url_encoded_length(n, true));
        EXPECT_EQ(base64url_encode(in, false).size(), base64url_encoded_length(n, false));
        EXPECT_EQ(base64url_encoded_length(n, true) % 4, 0u);
        // An unpadded length is never 1 mod 4: one leftover byte encodes to 2 characters and two
        // leftover bytes to 3.
        EXPECT_NE(base64url_encoded_length(n, false) % 4, 1u);
    }
}

TEST(Base64UrlEncode, GroupsOfThreeConcatenate) {
    const std::string a = "0123456789ab", b = "secret text";
    // `a` is 12 bytes, a multiple of three, so its unpadded encoding ends on a group boundary and
    // joins exactly with the encoding of `b`.
    EXPECT_EQ(base64url_encode(a, false) + base64url_encode(b, true), base64url_encode(a + b, true));
}

TEST(LenientBase64Decode, RoundTripsEveryLength) {
    // The fixed seed keeps the random input reproducible, and lengths 0 to 99 cover every
    // remainder mod 3.
    std::mt19937 rng(7);
    for (size_t n = 0; n < 100; ++n) {
        std::string in(n, '\0');
        for (auto& c : in) c = static_cast<char>(rng());
        EXPECT_EQ(decode_ok(base64url_encode(in, true)), in);
    }
}

TEST(LenientBase64Decode, ReadsBothAlphabets) {
    EXPECT_EQ(decode_ok("-_-_"), "\xfb\xff\xbf");
    EXPECT_EQ(decode_ok("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(decode_ok("-/+_"), "\xfb\xff\xbf");
}

TEST(LenientBase64Decode, SkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(decode_ok("Zm9v!YmFy"), "foobar");
    EXPECT_EQ(decode_ok("Zm9v\nYmFy\r\n"), "foobar");
    EXPECT_EQ(decode_ok("Z m 9 v"), "foo");
    EXPECT_EQ(decode_ok("Zm9v\xc3\xa9YmFy"), "foobar");
}

TEST(LenientBase64Decode, PaddingEndsAFinalGroupOfTwoOrThree) {
    EXPECT_EQ(decode_ok("Zg=="), "f");
    EXPECT_EQ(decode_ok("Zm8="), "fo");
    // Whatever follows the ending padding is ignored.
    EXPECT_EQ(decode_ok("Zm8=Zm9v"), "fo");
    // Any '=' or other character after the padding that ended the group is ignored.
    EXPECT_EQ(decode_ok("Zg==="), "f");
    EXPECT_EQ(decode_ok("Zg=!="), "f");
}

TEST(LenientBase64Decode, SkipsPaddingThatDoesNotEndAGroup) {
    // After a complete group, or before a group holds two characters.
    EXPECT_EQ(decode_ok("Zm9v===="), "foo");
    EXPECT_EQ(decode_ok("===="), "");
    EXPECT_EQ(decode_ok("Z=m9v"), "foo");
    // One '=' after two characters, then more data: the group goes on.
    EXPECT_EQ(decode_ok("Zm=9v"), "foo");
    EXPECT_EQ(decode_ok(""), "");
}

TEST(LenientBase64Decode, ReportsAnIncompleteFinalGroup) {
    std::string out;
    EXPECT_EQ(base64_decode_lenient("Z", out), Base64Status::OneExtraCharacter);
    // Five data characters leave one extra, and the trailing padding does not change that status.
    EXPECT_EQ(base64_decode_lenient("Zm9vY====", out), Base64Status::OneExtraCharacter);
    // Two or three characters with no padding are IncorrectPadding, and one '=' after two
    // characters is not enough.
    EXPECT_EQ(base64_decode_lenient("Zm", out), Base64Status::IncorrectPadding);
    EXPECT_EQ(base64_decode_lenient("Zm9", out), Base64Status::IncorrectPadding);
    EXPECT_EQ(base64_decode_lenient("Zm=", out), Base64Status::IncorrectPadding);
}

TEST(LenientBase64Decode, CountsDataCharactersOfAnExtraCharacter) {
    std::string buf(32, '\0');
    LenientBase64Decoder dec(reinterpret_cast<unsigned char*>(buf.data()));
    dec.feed("Zm9vYmFyZ");
    dec.feed("===");
    EXPECT_EQ(dec.status(), Base64Status::OneExtraCharacter);
    // Nine data characters are counted, the stray fifth of its group included; the '=' characters
    // are not counted.
    EXPECT_EQ(dec.data_characters(), 9u);
}

TEST(LenientBase64Decode, FeedingInPiecesEqualsFeedingAtOnce) {
    const std::string text = "Zm9v!YmFy-_+/Zm8=tail";
    const std::string whole = decode_ok(text);
    // Every cut point, 0 and the full length included, must give the whole-input result, so
    // decoder state has to carry across feed calls. Thirty-two bytes hold the 11 decoded bytes.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        std::string buf(32, '\0');
        LenientBase64Decoder dec(reinterpret_cast<unsigned char*>(buf.data()));
        dec.feed(std::string_view(text).substr(0, cut));
        dec.feed(std::string_view(text).substr(cut));
        ASSERT_EQ(dec.status(), Base64Status::Ok);
        EXPECT_EQ(buf.substr(0, dec.size()), whole) << cut;
    }
}
