#include "base/errors.h"

#include <gtest/gtest.h>

TEST(KorEx, Placeholder) { EXPECT_STREQ(kor::details::kor_ex("x").what(), "x"); }
