/*
 * Checks hex decoding and encoding: `fromHex` accepts only an even count of hex digits of either
 * case, and `toHex` writes two lowercase digits per byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/crypto.hpp"

namespace ombrix::crypto {
namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
    struct Case {
        std::string hex;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},
        {"00ff7A", std::string("\x00\xff\x7a", 3)},
        {"AbCd", std::string("\xab\xcd")},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"ab:cd", std::nullopt},
        {"ab cd", std::nullopt},
        {"abcd ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto got = fromHex(c.hex);
        ASSERT_EQ(got.has_value(), c.bytes.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
        }
    }
    // A zero byte still gives two digits, "00".
    EXPECT_EQ(toHex(std::string("\x00\x9f\xff", 3)), "009fff");
    EXPECT_EQ(toHex(std::string()), "");
}

}  // namespace
}  // namespace ombrix::crypto
