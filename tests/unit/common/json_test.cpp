/*
 * Checks the JSON layer: `quote` escaping, `appendDouble` number text, the streaming `Writer`, and
 * the `write` and `writeNumbersAsDoubles` serialisers with optional member replacement. It also
 * checks the reading helpers `parseObject`, `getString`, `getBool` and `getInt`, including what
 * they return for wrong types, out-of-range numbers and broken text.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "common/json.hpp"

namespace ombrix::json {
namespace {

TEST(JsonString, Escaping) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain ascii", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"html-sensitive", "<a&b>", R"("\u003ca\u0026b\u003e")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"nul", std::string("\0", 1), R"("\u0000")"},
        {"slash and DEL stay raw", "/\x7f", "\"/\x7f\""},
        {"non-ascii raw", "中文é", "\"中文é\""},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
        {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"four-byte emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(JsonNumber, DoubleForms) {
    struct Case {
        double in;
        const char* want;
    };
    // The switch to exponent form happens at 1e21 upward and at 1e-7 downward; the exponent
    // carries a sign and no leading zeros, and large values print their shortest digits padded
    // with zeros.
    const Case cases[] = {
        {0, "0"},
        {12, "12"},
        {-3.5, "-3.5"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {123456789.125, "123456789.125"},
        {1.2345678901234567e19, "12345678901234567000"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendDouble(out, c.in);
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonWriter, RecordAndMapOrder) {
    Writer w;
    // `Writer` keeps call order ("z" before "a"); an empty optional writes null while an empty
    // vector writes [].
    w.beginObject().key("z").value(1).key("a").value("x").key("list").value(std::optional<std::vector<std::string>>{});
    w.key("empty").value(std::vector<std::string>{}).key("ok").value(true).endObject();
    EXPECT_EQ(w.str(), R"({"z":1,"a":"x","list":null,"empty":[],"ok":true})");

    auto v = boost::json::parse(R"({"b":{"y":1,"x":[1,2.5,"s"]},"a":null})");
    // `write` sorts keys at every depth, so inner "x" precedes "y" as well as "a" preceding "b".
    EXPECT_EQ(write(v), R"({"a":null,"b":{"x":[1,2.5,"s"],"y":1}})");
    EXPECT_EQ(writeNumbersAsDoubles(boost::json::parse(R"({"n":1e21,"m":7,"t":0.5})")), R"({"m":7,"n":1e+21,"t":0.5})");
}

// A client's integers reach the upstream with every digit; doubles stay in their own form.
TEST(JsonWriter, IntegersKeepEveryDigit) {
    // 9007199254740993 is 2^53+1, which no double holds, so these cases show both writers copy
    // integer digits rather than converting them to double; doubles gain "+" in positive
    // exponents.
    const char* cases[][2] = {
        {R"({"seed":9007199254740993})", R"({"seed":9007199254740993})"},
        {R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})"},
        {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
        {R"({"t":0.1,"u":1e-7,"w":2.5e300})", R"({"t":0.1,"u":1e-7,"w":2.5e+300})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(writeNumbersAsDoubles(boost::json::parse(c[0])), c[1]);
        EXPECT_EQ(write(boost::json::parse(c[0])), c[1]);
    }
    const boost::json::value model("m");
    // `Replacement` holds a pointer, so `model` must outlive the write.
    const std::vector<Replacement> replace{{"model", &model}};
    auto o = boost::json::parse(R"({"seed":9007199254740993,"model":"x"})").as_object();
    EXPECT_EQ(writeNumbersAsDoubles(o, replace), R"({"model":"m","seed":9007199254740993})");
}

// A lone UTF-16 surrogate escape (an upstream that cut a pair between two events) reads as
// U+FFFD instead of failing the whole text; a pair split nowhere stays one character.
TEST(JsonReader, LoneSurrogatesReadAsReplacement) {
    // A high half at the end, a low half at the start, a proper pair, and an escaped backslash
    // that only looks like a surrogate escape.
    const char* cases[][2] = {
        {R"({"t":"a\ud83d"})", "a\xef\xbf\xbd"},
        {R"({"t":"\ude00b"})",
         "\xef\xbf\xbd"
         "b"},
        {R"({"t":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
        {R"({"t":"\\ud83d"})", "\\ud83d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        auto v = parseObject(c[0]);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(getString(*v, "t"), std::string(c[1]));
    }
}

// Members given in place of the object's own are written where sorting puts them, added when
// missing, and leave the object as it was; many members take the other sorting path.
TEST(JsonWriter, ReplacedMembersWithoutCopying) {
    const boost::json::value model("up-model");
    const boost::json::value cap(64);
    const std::vector<Replacement> replace{{"model", &model}, {"max_tokens", &cap}};
    auto small = boost::json::parse(R"({"z":1,"model":"mine","a":[2]})").as_object();
    // "model" is replaced and "max_tokens" added, both placed by sorting.
    EXPECT_EQ(writeNumbersAsDoubles(small, replace), R"({"a":[2],"max_tokens":64,"model":"up-model","z":1})");
    EXPECT_EQ(small.at("model").as_string(), "mine");
    EXPECT_FALSE(small.contains("max_tokens"));

    boost::json::object many;
    // 26 single-letter keys plus "model" make 27 members.
    for (char c = 'a'; c <= 'z'; ++c) many[std::string(1, c)] = c - 'a';
    many["model"] = "mine";
    std::string expected = "{";
    for (char c = 'a'; c <= 'z'; ++c) {
        expected += fmt::format("\"{}\":{},", c, c - 'a');
        // "max_tokens" and "model" sort after "m" and before "n".
        if (c == 'm') expected += R"("max_tokens":64,"model":"up-model",)";
    }
    // Turns the last trailing comma into the closing brace.
    expected.back() = '}';
    EXPECT_EQ(writeNumbersAsDoubles(many, replace), expected);
    // With no replacements, the many-member path must match writing the plain value.
    EXPECT_EQ(writeNumbersAsDoubles(many, {}), writeNumbersAsDoubles(boost::json::value(many)));
}

// A member of the wrong type reads as "" or false rather than failing; non-object or unparseable
// text gives no object.
TEST(JsonReader, WrongTypesReadAsEmpty) {
    auto o = parseObject(R"({"model":5,"stream":"yes","name":"x","n":3})");
    ASSERT_TRUE(o);
    EXPECT_EQ(getString(*o, "model"), "");
    EXPECT_FALSE(getBool(*o, "stream"));
    EXPECT_EQ(getString(*o, "name"), "x");
    EXPECT_EQ(getInt(*o, "n"), 3);
    EXPECT_FALSE(parseObject("[1]"));
    EXPECT_FALSE(parseObject("{bad"));
}

TEST(JsonReader, IntegersOutsideTheSigned64BitRangeReadAsZero) {
    struct Case {
        const char* number;
        std::int64_t want;
    };
    // Anything beyond the int64 range gives 0; other doubles truncate toward zero (12.9 to 12,
    // -0.5 to 0). The double nearest -9.2233720368547758e18 is exactly -2^63, so it reads as
    // `INT64_MIN`.
    const Case cases[] = {
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},  // past INT64_MAX: a uint64 that would turn negative
        {"18446744073709551615", 0},
        {"1e19", 0},
        {"-1e19", 0},
        {"9.3e18", 0},
        {"9.2e18", 9200000000000000000},
        {"-9.2233720368547758e18", INT64_MIN},
        {"1e300", 0},
        {"12.9", 12},
        {"-0.5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto o = parseObject(std::string(R"({"n":)") + c.number + "}");
        ASSERT_TRUE(o);
        EXPECT_EQ(getInt(*o, "n"), c.want);
    }
}

TEST(JsonReader, BrokenUtf8IsKeptAndWrittenAsReplacement) {
    // The invalid byte survives parsing and is only replaced when written.
    auto o = parseObject("{\"s\":\"a\xff\"}");
    ASSERT_TRUE(o);
    EXPECT_EQ(write(boost::json::value(*o)), R"({"s":"a\ufffd"})");
}

}  // namespace
}  // namespace ombrix::json
