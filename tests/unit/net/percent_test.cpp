/*
 * Compares a strict and a lenient percent decoder on one table. percentDecodeStrict returns
 * nullopt for any malformed escape, while percentDecode keeps a malformed escape's bytes as they
 * are and keeps going. plusAsSpace decides whether '+' becomes a space.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/percent.hpp"

namespace ombrix::net {
namespace {

TEST(PercentDecode, StrictAndLenientForms) {
    struct Case {
        std::string in;
        bool plusAsSpace;
        std::optional<std::string> strict;
        std::string lenient;
    };
    // Hex digits may be either case, and %00 yields a real NUL byte. In "%%41+", the first '%' is
    // not followed by two hex digits, so the lenient decoder keeps it, %41 becomes A and '+'
    // becomes a space, giving "%A ".
    const Case cases[] = {
        {"plain", false, "plain", "plain"},
        {"a%20b+c", true, "a b c", "a b c"},
        {"a%20b+c", false, "a b+c", "a b+c"},
        {"%41%4a%4A", false, "AJJ", "AJJ"},
        {"%00x", false, std::string("\0x", 2), std::string("\0x", 2)},
        {"%e2%82%AC", false, "\xe2\x82\xac", "\xe2\x82\xac"},
        {"100%", false, std::nullopt, "100%"},
        {"cut%2", false, std::nullopt, "cut%2"},
        {"bad%zz%41", false, std::nullopt, "bad%zzA"},
        {"%%41+", true, std::nullopt, "%A "},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentDecodeStrict(c.in, c.plusAsSpace), c.strict);
        EXPECT_EQ(percentDecode(c.in, c.plusAsSpace), c.lenient);
    }
}

}  // namespace
}  // namespace ombrix::net
