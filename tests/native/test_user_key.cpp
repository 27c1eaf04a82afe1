/*
 * Tests the user-key helpers. They split a key into at most three segments, decode one segment
 * with padding added, and write prefix, encoded segments and secret into a buffer sized by
 * user_key_length.
 */
#include <gtest/gtest.h>

#include "native/user_key.h"

#include <string>
#include <string_view>

using vemo::native::first_key_segments;

TEST(FirstKeySegments, SplitsAsStrSplitAndCountsToThree) {
    std::string_view out[3];
    // An empty key still yields one empty segment, and only the first three segments are stored
    // and counted.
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
    // The separator is matched from the left, so in "a<>>b" the leftover '>' starts the second
    // segment.
    EXPECT_EQ(first_key_segments("a<>>b", "<>", out), 2u);
    EXPECT_EQ(out[1], ">b");
}

TEST(FeedKeySegment, AppendsThePaddingOfTheSegmentRule) {
    // Each segment is decoded into a 64-byte buffer, and the decoder's size gives the number of
    // bytes written.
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
    // The six characters "YW5hYg" decode to four bytes, so the missing padding is supplied. A lone
    // character instead reports OneExtraCharacter.
    EXPECT_EQ(decode("YW5hYg", text), vemo::native::Base64Status::Ok);
    EXPECT_EQ(text, "anab");
    EXPECT_EQ(decode("", text), vemo::native::Base64Status::Ok);
    EXPECT_EQ(text, "");
    EXPECT_EQ(decode("a", text), vemo::native::Base64Status::OneExtraCharacter);
}

TEST(WriteUserKey, JoinsPrefixEncodedSegmentsAndSecret) {
    const vemo::native::UserKeyParts parts{"sk-user-", ".", "12345678-1234-5678-1234-567812345678",
                                           "ana", "s3cret"};
    // The buffer is pre-filled with '?' so that any byte write_user_key leaves unwritten shows up
    // in the comparison.
    std::string key(vemo::native::user_key_length(parts), '?');
    vemo::native::write_user_key(parts, key.data());
    EXPECT_EQ(key,
              "sk-user-MTIzNDU2NzgtMTIzNC01Njc4LTEyMzQtNTY3ODEyMzQ1Njc4.YW5h.s3cret");
    const vemo::native::UserKeyParts empty{"", "~~", "", "", ""};
    std::string short_key(vemo::native::user_key_length(empty), '?');
    vemo::native::write_user_key(empty, short_key.data());
    // With every part empty, the key is just the separator written twice.
    EXPECT_EQ(short_key, "~~~~");
}
