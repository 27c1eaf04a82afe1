/*
 * Checks the quoted_name_list wording: single quotes around each name, "and" between two names,
 * and commas with a final ", and" for three or more.
 */
#include <gtest/gtest.h>

#include "native/text.h"

using vemo::native::quoted_name_list;

TEST(QuotedNameList, MatchesTheInterpreterWording) {
    EXPECT_EQ(quoted_name_list({}), "");
    EXPECT_EQ(quoted_name_list({"a"}), "'a'");
    EXPECT_EQ(quoted_name_list({"a", "b"}), "'a' and 'b'");
    EXPECT_EQ(quoted_name_list({"a", "b", "c"}), "'a', 'b', and 'c'");
    EXPECT_EQ(quoted_name_list({"a", "b", "c", "d"}), "'a', 'b', 'c', and 'd'");
}
