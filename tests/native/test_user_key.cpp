#include <gtest/gtest.h>

#include "native/user_key.h"
#include "native/uuid_text.h"

#include <string>
#include <string_view>

using vemo::native::parse_uuid_text;

TEST(ParseUuidText, ReadsCanonicalTextInEitherCase) {
    const unsigned char expected[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                        0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
    for (std::string_view text : {"12345678-9abc-def0-0fed-cba987654321",
                                  "12345678-9ABC-DEF0-0FED-CBA987654321"}) {
        unsigned char out[16] = {};
        ASSERT_TRUE(parse_uuid_text(text, out)) << text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16),
                  std::string(reinterpret_cast<const char*>(expected), 16));
    }
}

TEST(ParseUuidText, RoundTripsWithTheWriter) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i * 17 + 3);
    std::string text(vemo::native::kUuidTextLength, '?');
    vemo::native::uuid_text(bytes, text.data());
    unsigned char back[16] = {};
    ASSERT_TRUE(parse_uuid_text(text, back));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 16),
              std::string(reinterpret_cast<char*>(bytes), 16));
}

TEST(ParseUuidText, RefusesEveryOtherForm) {
    unsigned char out[16];
    for (std::string_view text : {
             "",
             "12345678123456781234567812345678",          // no hyphens
             "{12345678-1234-5678-1234-567812345678}",    // braces
             "urn:uuid:12345678-1234-5678-1234-567812345678",
             "12345678-1234-5678-1234-56781234567",       // one short
             "12345678-1234-5678-1234-5678123456789",     // one long
             "1234567-81234-5678-1234-567812345678",      // hyphen moved
             "12345678-1234-5678-1234-56781234567g",      // not hex
             "12345678-1234-5678-1234-5678_2345678",
             "+2345678-1234-5678-1234-567812345678",
             " 2345678-1234-5678-1234-567812345678",
         }) {
        EXPECT_FALSE(parse_uuid_text(text, out)) << text;
    }
}

using vemo::native::first_key_segments;

TEST(FirstKeySegments, SplitsAsStrSplitAndCountsToThree) {
    std::string_view out[3];
    EXPECT_EQ(first_key_segments("", ".", out), 1u);
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(first_key_segments("a.b", ".", out), 2u);
    EXPECT_EQ(out[1], "b");
    EXPECT_EQ(first_key_segments("a.b.c", ".", out), 3u);
    EXPECT_EQ(out[2], "c");
    EXPECT_EQ(first_key_segments("a.b.c.d.e", ".", out), 3u);
    EXPECT_EQ(out[2], "c");
    EXPECT_EQ(first_key_segments("..", ".", out), 3u);
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[2], "");
    EXPECT_EQ(first_key_segments("a<>b<>c", "<>", out), 3u);
    EXPECT_EQ(out[1], "b");
    EXPECT_EQ(first_key_segments("a<>>b", "<>", out), 2u);
    EXPECT_EQ(out[1], ">b");
}

TEST(FeedKeySegment, AppendsThePaddingOfTheSegmentRule) {
    auto decode = [](std::string_view segment, std::string& text) {
        unsigned char buf[64];
        vemo::native::LenientBase64Decoder decoder(buf);
        vemo::native::feed_key_segment(decoder, segment);
        text.assign(reinterpret_cast<char*>(buf), decoder.size());
        return decoder.status();
    };
    std::string text;
    EXPECT_EQ(decode("YW5h", text), vemo::native::Base64Status::Ok);
    EXPECT_EQ(text, "ana");
    EXPECT_EQ(decode("YW5hYg", text), vemo::native::Base64Status::Ok);
    EXPECT_EQ(text, "anab");
    EXPECT_EQ(decode("", text), vemo::native::Base64Status::Ok);
    EXPECT_EQ(text, "");
    EXPECT_EQ(decode("a", text), vemo::native::Base64Status::OneExtraCharacter);
}

TEST(WriteUserKey, JoinsPrefixEncodedSegmentsAndSecret) {
    const vemo::native::UserKeyParts parts{"sk-user-", ".", "12345678-1234-5678-1234-567812345678",
                                           "ana", "s3cret"};
    std::string key(vemo::native::user_key_length(parts), '?');
    vemo::native::write_user_key(parts, key.data());
    EXPECT_EQ(key,
              "sk-user-MTIzNDU2NzgtMTIzNC01Njc4LTEyMzQtNTY3ODEyMzQ1Njc4.YW5h.s3cret");
    const vemo::native::UserKeyParts empty{"", "~~", "", "", ""};
    std::string short_key(vemo::native::user_key_length(empty), '?');
    vemo::native::write_user_key(empty, short_key.data());
    EXPECT_EQ(short_key, "~~~~");
}
