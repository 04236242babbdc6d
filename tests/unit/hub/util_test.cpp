// Password hashes and the loose JSON coercions of the editing API.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <regex>

#include "hub/util.hpp"

using namespace ombrix::hub;

namespace {
// Maps a null text to an empty optional, which the case tables use to mean a member that is not
// there at all; any other text is parsed, and boost::json::parse throws on text that is not JSON.
std::optional<boost::json::value> parsed(const char* text) {
    if (!text) return std::nullopt;
    return boost::json::parse(text);
}
}  // namespace

TEST(Password, MatchesAnIndependentlyComputedHash) {
    // Computed outside this code base: salt 00..0f, SHA-256(digest ‖ password) 60000 times.
    const char* stored =
        "000102030405060708090a0b0c0d0e0f$d3d452eac88986d31308fe0e008f1c2dfa860e0d4f63662f2075b0c4f391a0cf";
    // The password holds multibyte characters. Dropping its last character must fail, so the whole
    // password counts, not just a prefix.
    EXPECT_TRUE(checkPassword(stored, "correct horse 密码"));
    EXPECT_FALSE(checkPassword(stored, "correct horse 密"));
    // A salt of any length is accepted, even none.
    EXPECT_TRUE(checkPassword("$624710a99c2052a6912652f0c51d300166b6f7c28c6b3148dc61496dd82608b7", "x"));
}

TEST(Password, RoundTripWithFreshSalts) {
    auto a = hashPassword("s3cret!");
    auto b = hashPassword("s3cret!");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The form is 32 lower-case hex salt characters, a '$', then 64 lower-case hex digest
    // characters. That is 32 + 1 + 64 = 97, the size checked below.
    const std::regex form("^[0-9a-f]{32}\\$[0-9a-f]{64}$");
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    EXPECT_EQ(a->size(), 97u);
    // Each call draws its own salt, so two hashes of the same password differ, yet each still
    // verifies.
    EXPECT_NE(*a, *b) << "two hashes of one password share a salt";
    EXPECT_TRUE(checkPassword(*a, "s3cret!"));
    EXPECT_TRUE(checkPassword(*b, "s3cret!"));
    EXPECT_FALSE(checkPassword(*a, "s3cret"));
    // A prefix of the password fails, and so does an empty one.
    EXPECT_FALSE(checkPassword(*a, ""));
}

TEST(Password, MalformedStoredHashesMatchNothing) {
    auto good = hashPassword("pw");
    ASSERT_TRUE(good);
    // Skips the 32 salt characters and the '$', leaving the 64-character digest.
    const std::string digest = good->substr(33);
    struct Case {
        const char* name;
        std::string stored;
    };
    // Each case breaks one part of a valid stored value. "salt of odd length" drops the first
    // character, leaving 31 hex digits. "digest cut short" keeps 96 characters, so the digest has
    // 63. The capitals case shows only lower-case hex is accepted.
    const Case cases[] = {
        {"no dollar", good->substr(0, 32) + digest},
        {"salt is not hex", "zz0102030405060708090a0b0c0d0e0f$" + digest},
        {"salt of odd length", good->substr(1)},
        {"digest cut short", good->substr(0, 96)},
        {"digest in capitals", good->substr(0, 33) + "ABCDEF" + digest.substr(6)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The password is the right one, so a false here can only come from the malformed stored
        // form.
        EXPECT_FALSE(checkPassword(c.stored, "pw"));
    }
}

TEST(ToInt, CoercesLooseValues) {
    struct Case {
        const char* name;
        const char* json;  // nullptr = member absent
        std::int64_t want;
    };
    // Numbers are cut towards zero. Text counts only when it is an optional sign followed by
    // digits that fit in 64 bits. Everything else gives the fallback -1. For example,
    // "9223372036854775808" is one above INT64_MAX and falls back, while "-9223372036854775808" is
    // exactly INT64_MIN and is kept.
    const Case cases[] = {
        {"absent", nullptr, -1},
        {"null", "null", -1},
        {"integer", "42", 42},
        {"fraction cut towards zero", "7.99", 7},
        {"negative fraction cut towards zero", "-2.9", -2},
        {"exponent", "1e3", 1000},
        {"text of digits", R"("12")", 12},
        {"text with sign", R"("-15")", -15},
        {"text with plus", R"("+8")", 8},
        {"text with trailing letters", R"("12a")", -1},
        {"text with blank", R"(" 12")", -1},
        {"text of a fraction", R"("1.5")", -1},
        {"empty text", R"("")", -1},
        {"sign only", R"("-")", -1},
        {"text beyond 64 bits", R"("9223372036854775808")", -1},
        {"most negative text", R"("-9223372036854775808")", INT64_MIN},
        {"number beyond 64 bits", "1e30", -1},
        {"true", "true", -1},
        {"false", "false", -1},
        {"array", "[1]", -1},
        {"object", R"({"a":1})", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parsed(c.json);
        // Passes a pointer to the parsed value, or nullptr for an absent member, which must give
        // the same fallback as null.
        EXPECT_EQ(toInt(v ? &*v : nullptr, -1), c.want);
    }
}

// The object form looks the member up by key: "30" as text gives 30, 1.5 is cut to 1, and the
// missing "tpm" gives its fallback 9.
TEST(ToInt, ReadsObjectMembers) {
    auto o = boost::json::parse(R"({"rpm":"30","rpd":1.5})").as_object();
    EXPECT_EQ(toInt(o, "rpm", 0), 30);
    EXPECT_EQ(toInt(o, "rpd", 0), 1);
    EXPECT_EQ(toInt(o, "tpm", 9), 9);
}

TEST(ToJsonArray, EncodesWhateverItGets) {
    struct Case {
        const char* name;
        const char* json;
        const char* fallback;
        const char* want;
    };
    const Case cases[] = {
        {"array of words", R"([ "chat", "vision" ])", "chat", R"(["chat","vision"])"},
        {"empty array stays empty", "[]", "chat", "[]"},
        {"absent with fallback", nullptr, "chat", R"(["chat"])"},
        {"null with fallback", "null", "chat", R"(["chat"])"},
        {"absent without fallback", nullptr, "", "[]"},
        {"text is kept as a JSON string", R"("chat")", "", R"("chat")"},
        {"numbers as a decoder writes them back", "[1, 2.50, 1e21]", "", "[1,2.5,1e+21]"},
        {"objects in sorted member order", R"({"b":1,"a":[true]})", "", R"({"a":[true],"b":1})"},
        {"markup characters escaped", R"(["<b>&"])", "", R"(["\u003cb\u003e\u0026"])"},
        {"fallback escaped too", nullptr, "a\"b", R"(["a\"b"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parsed(c.json);
        EXPECT_EQ(toJsonArray(v ? &*v : nullptr, c.fallback), c.want);
    }
}

TEST(ErrorBody, IsAJsonObjectWithTheMessage) {
    // Non-ASCII text is kept as it is, while '<' is still escaped as in toJsonArray.
    EXPECT_EQ(errorBody("参数错误"), R"({"error":"参数错误"})");
    EXPECT_EQ(errorBody("a<b"), R"({"error":"a\u003cb"})");
}

// Only http and https addresses with a host and no blank or control character are links.
TEST(IsWebLink, SchemesThatMayBecomeLinks) {
    struct Case {
        const char* url;
        bool link;
    };
    const Case cases[] = {
        {"https://p.example/keys", true},
        {"http://127.0.0.1:8301/admin", true},
        {"HTTPS://P.EXAMPLE", true},
        {"Http://p.example", true},
        {"", false},
        {"javascript:alert(1)", false},
        {"JAVASCRIPT:alert(1)", false},
        {"data:text/html,x", false},
        {"vbscript:x", false},
        {"ftp://p.example", false},
        {"//p.example", false},
        {"https://", false},
        {"https:///path", false},
        {"https:p.example", false},
        {" https://p.example", false},
        {"https://p.example/a b", false},
        {"https://p.example/\x01", false},
        {"https://p.example/\x7f", false},
        {"java\tscript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isWebLink(c.url), c.link);
    }
}
