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
        {"[", "{", false},   // 0x5B and 0x7B differ by the case bit but are not letters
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

}  // namespace
}  // namespace ombrix::text
