/*
 * Tests the API-key helpers. compose_api_key writes a prefix, id, name and secret, joined by a
 * delimiter, into a buffer sized by api_key_length. split_api_key reads back the first three
 * delimited segments, and decode_key_segment decodes one segment leniently into a buffer sized by
 * key_segment_capacity.
 */
#include <gtest/gtest.h>

#include "native/api_key.h"
#include "native/base64url.h"

#include <string>

using vemo::native::api_key_length;
using vemo::native::compose_api_key;

TEST(ApiKey, ComposesPrefixSegmentsAndSecret) {
    const std::string id = vemo::native::base64url_encode("12345678-9abc-def0-0fed-cba987654321", false);
    const std::string name = vemo::native::base64url_encode("my.client", false);
    // The '?' fill makes any byte that compose_api_key leaves unwritten show up in the comparison.
    std::string out(api_key_length("sk-client-", id, name, "s3cr3t"), '?');
    const size_t n = compose_api_key("sk-client-", id, name, "s3cr3t", '.', out.data());
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(out, "sk-client-" + id + "." + name + ".s3cr3t");
    // The 36-byte input is 12 groups of three bytes, which encode to 12 × 4 = 48 characters with
    // no padding.
    EXPECT_EQ(id.size(), 48u);
}

TEST(ApiKey, EmptyPartsKeepBothDelimiters) {
    // With every part empty, only the two delimiters remain, since no delimiter follows the
    // prefix.
    std::string out(api_key_length("", "", "", ""), '?');
    EXPECT_EQ(compose_api_key("", "", "", "", '.', out.data()), 2u);
    EXPECT_EQ(out, "..");
}

using vemo::native::decode_key_segment;
using vemo::native::key_segment_capacity;
using vemo::native::KeySegments;
using vemo::native::split_api_key;

TEST(ApiKey, SplitsIntoThreeSegmentsAndIgnoresTheRest) {
    KeySegments s;
    ASSERT_TRUE(split_api_key("aa.bb.cc", '.', s));
    EXPECT_EQ(s.id, "aa");
    EXPECT_EQ(s.name, "bb");
    EXPECT_EQ(s.secret, "cc");
    // Segments after the third are dropped, so the secret stops at the third delimiter.
    ASSERT_TRUE(split_api_key("aa.bb.cc.dd.ee", '.', s));
    EXPECT_EQ(s.secret, "cc");
    ASSERT_TRUE(split_api_key("..", '.', s));
    EXPECT_EQ(s.id, "");
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.secret, "");
    ASSERT_TRUE(split_api_key("a:b:c", ':', s));
    EXPECT_EQ(s.name, "b");
    // Fewer than two delimiters is a failure.
    EXPECT_FALSE(split_api_key("", '.', s));
    EXPECT_FALSE(split_api_key("aa", '.', s));
    EXPECT_FALSE(split_api_key("aa.bb", '.', s));
}

namespace {
std::string decoded(std::string_view segment, bool& ok) {
    // The buffer is sized by key_segment_capacity and trimmed to the count decode_key_segment
    // returns; `ok` is set by that call.
    std::string out(key_segment_capacity(segment.size()), '\0');
    out.resize(decode_key_segment(segment, reinterpret_cast<unsigned char*>(out.data()), ok));
    return out;
}
}  // namespace

TEST(ApiKey, DecodesSegmentsAsTheSegmentHelperDoes) {
    bool ok = false;
    EXPECT_EQ(decoded("", ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("YQ", ok), "a");
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("YWJj", ok), "abc");
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("YWJj=", ok), "abc");  // surplus padding is ignored
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("Pz8-", ok), "?" "?>");
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("Pz8+", ok), "?" "?>");  // the other alphabet is read too
    EXPECT_TRUE(ok);
    EXPECT_EQ(decoded("YW!Jj", ok), "abc");  // characters outside the alphabet are skipped
    EXPECT_TRUE(ok);
    // A lone leftover character ("A", or the fifth character of "YWJjZ") sets ok to false.
    decoded("A", ok);
    EXPECT_FALSE(ok);
    decoded("YWJjZ", ok);
    EXPECT_FALSE(ok);
    // Bytes outside ASCII make ok false, even though the ASCII '!' above is simply skipped.
    decoded("YQ\xc3\xa9", ok);
    EXPECT_FALSE(ok);
}
