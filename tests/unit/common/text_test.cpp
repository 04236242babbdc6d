#include <gtest/gtest.h>

#include <string_view>

#include "common/text.hpp"

namespace ombrix::text {
namespace {

TEST(EqualFold, OnlyAsciiLettersFold) {
    struct Case {
        std::string_view a, b;
        bool want;
    };
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"SHA256", "sha256", true},
        {"", "", true},
        {"os", "os ", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII folds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equalFold(c.a, c.b), c.want);
        EXPECT_EQ(equalFold(c.b, c.a), c.want);
    }
    static_assert(equalFold("Host", "HOST"));
}

// A cut keeps at most the bytes asked for and never ends inside a UTF-8 character.
TEST(CutUtf8, EndsOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string_view in;
        std::size_t max;
        std::string_view want;
    };
    const Case cases[] = {
        {"short enough", "abc", 3, "abc"},
        {"ASCII", "abcdef", 4, "abcd"},
        {"empty limit", "abc", 0, ""},
        // (a hex escape takes every hex digit after it: "b" goes in a literal of its own)
        {"two-byte character kept whole",
         "a\xC3\xA9"
         "b",
         3, "a\xC3\xA9"},
        {"two-byte character not split",
         "a\xC3\xA9"
         "b",
         2, "a"},
        {"three-byte character not split", "\xE4\xB8\xAD\xE6\x96\x87", 5, "\xE4\xB8\xAD"},
        {"four-byte character not split", "x\xF0\x9F\x98\x80", 4, "x"},
        {"four-byte character kept whole", "x\xF0\x9F\x98\x80y", 5, "x\xF0\x9F\x98\x80"},
        {"stray continuation bytes cut plainly", "\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutUtf8(c.in, c.max), c.want);
    }
}

}  // namespace
}  // namespace ombrix::text
