/*
 * Checks that kor::to_lower changes the ASCII letters A to Z in place, leaves all other bytes
 * alone, and returns a reference to the string it was given.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ToLower, ChangesOnlyAsciiCapitals) {
    struct lower_case {
        std::string in;
        std::string expected;
    };
    const lower_case cases[] = {
        {"TCP", "tcp"},
        {"Udp", "udp"},
        {"udp", "udp"},
        {"", ""},
        {"--FilePath", "--filepath"},
        {"A-Z@[`{09", "a-z@[`{09"},
        // UTF-8 "Ä" and "É" keep their bytes; only the ASCII letters change.
        {"\xc3\x84X\xc3\x89Y", "\xc3\x84x\xc3\x89y"},
        // Split literals: "\xff" followed by "AB" would read as one longer escape.
        {std::string("\x80\xc0\xdf\xff") + "AB", std::string("\x80\xc0\xdf\xff") + "ab"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A copy, because the call modifies its argument; both the result and the string itself
        // are compared.
        std::string s = c.in;
        EXPECT_EQ(kor::to_lower(s), c.expected);
        EXPECT_EQ(s, c.expected);
    }
}

TEST(ToLower, EveryByteValue) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    std::string lowered = all;
    kor::to_lower(lowered);
    ASSERT_EQ(lowered.size(), 256U);
    for (int b = 0; b < 256; ++b) {
        const int expected = (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
        // The cast matters where char is signed: byte 0xC3 would otherwise read as -61 and not
        // match 195.
        EXPECT_EQ(static_cast<unsigned char>(lowered[static_cast<size_t>(b)]), expected)
            << "byte " << b;
    }
}

// Equal text would not reveal a returned copy, so the addresses are compared.
TEST(ToLower, ReturnsTheSameString) {
    std::string s = "MBPS";
    std::string& result = kor::to_lower(s);
    EXPECT_EQ(&result, &s);
}

}  // namespace
