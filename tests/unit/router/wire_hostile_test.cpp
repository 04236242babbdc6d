// Hostile request bodies and upstream streams: every decoder stays linear in its input and
// within stated bounds. Bounds are checked by what comes out (sizes, counts, refusals),
// never by the clock.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router::wire {
namespace {

template <class Result>
std::string refusal(const Result& r) {
    if (auto* e = std::get_if<DecodeError>(&r)) return e->message;
    return {};
}

// Bodies that are no JSON object, or nest past the reader's depth, are refused by every
// decoder, whatever they would have become leniently.
TEST(WireHostile, NonObjectsAndDeepBodiesAreRefusedEverywhere) {
    const std::string bodies[] = {"",
                                  "this is not json",
                                  "null",
                                  "[1]",
                                  "\"x\"",
                                  "7",
                                  std::string(100000, '['),
                                  std::string(300, '[') + std::string(300, ']')};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        EXPECT_FALSE(refusal(openai::decodeRequest(body)).empty());
        EXPECT_FALSE(refusal(anthropic::decodeRequest(body)).empty());
        EXPECT_FALSE(refusal(gemini::decodeRequest(body, "g")).empty());
        EXPECT_TRUE(std::holds_alternative<responses::RequestError>(responses::decodeRequest(body)));
    }
}

// Millions of tiny parts would cost hundreds of bytes each in the conversation model; past
// kMaxParts the request is refused before any part is built.
TEST(WireHostile, TooManyPartsAreRefusedBeforeBuildingThem) {
    auto many = [](std::string_view item, std::size_t n) {
        std::string out;
        out.reserve(n * (item.size() + 1));
        for (std::size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
        return out;
    };
    const std::size_t n = kMaxParts + 1;
    struct Row {
        const char* name;
        std::string body;
        bool gemini;
    };
    const Row rows[] = {
        {"gemini empty parts", R"({"contents":[{"parts":[)" + many("{}", n) + "]}]}", true},
        {"gemini text parts", R"({"contents":[{"parts":[)" + many(R"({"text":""})", n) + "]}]}", true},
        {"gemini contents", R"({"contents":[)" + many("{}", n) + "]}", true},
        {"anthropic blocks",
         R"({"model":"m","messages":[{"role":"user","content":[)" + many(R"({"type":"text","text":""})", n) + "]}]}",
         false},
        {"anthropic result blocks",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":[)" +
             many(R"({"type":"text","text":""})", n) + "]}]}]}",
         false},
        {"openai messages", R"({"messages":[)" + many(R"({"role":"user","content":""})", n) + "]}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string why = row.gemini ? refusal(gemini::decodeRequest(row.body, "g"))
                                : row.body.find("\"model\":\"m\"") != std::string::npos
                                    ? refusal(anthropic::decodeRequest(row.body))
                                    : refusal(openai::decodeRequest(row.body));
        EXPECT_NE(why.find(std::to_string(kMaxParts)), std::string::npos) << why;
    }
    auto input = responses::decodeRequest(R"({"model":"m","input":[)" + many(R"({"role":"user","content":"x"})", n) +
                                          "]}");
    ASSERT_TRUE(std::holds_alternative<responses::RequestError>(input));
    EXPECT_EQ(std::get<responses::RequestError>(input).param, "input");
    // Just under the bound still reads.
    auto fits = gemini::decodeRequest(R"({"contents":[{"parts":[)" + many(R"({"text":"a"})", kMaxParts - 1) + "]}]}",
                                      "g");
    ASSERT_TRUE(std::holds_alternative<Decoded>(fits));
}

// A body of more JSON values than kMaxValues is refused before it is parsed (a parse
// would take some 50 bytes a value); a long body of few values is read.
TEST(WireHostile, BodiesOfTooManyValuesAreRefusedUnparsed) {
    std::string zeros;
    zeros.reserve(2 * kMaxValues + 8);
    for (std::size_t i = 0; i <= kMaxValues; ++i) zeros.append(i ? ",0" : "0");
    const std::string stuffed = R"({"model":"m","messages":[],"x":[)" + zeros + "]}";
    EXPECT_EQ(refusal(openai::decodeRequest(stuffed)), kTooManyValues);
    EXPECT_EQ(refusal(anthropic::decodeRequest(stuffed)), kTooManyValues);
    EXPECT_EQ(refusal(gemini::decodeRequest(stuffed, "g")), kTooManyValues);
    auto r = responses::decodeRequest(stuffed);
    ASSERT_TRUE(std::holds_alternative<responses::RequestError>(r));
    EXPECT_EQ(std::get<responses::RequestError>(r).message, kTooManyValues);
    // Commas and brackets inside strings are text, not values.
    const std::string text(3 * kMaxValues, ',');
    const std::string lengthy = R"({"model":"m","messages":[{"role":"user","content":")" + text + R"("}]})";
    EXPECT_TRUE(refusal(openai::decodeRequest(lengthy)).empty());
    EXPECT_TRUE(refusal(anthropic::decodeRequest(lengthy)).empty());
}

// 40 000 function responses that answer no call, and 20 000 that do, are paired in one
// pass; every unmatched one becomes text and every matched one names its call.
TEST(WireHostile, ManyGeminiFunctionResponsesArePairedInLinearTime) {
    constexpr int kCount = 20000;
    constexpr int kOrphans = 40000;
    std::string calls, answers, orphans;
    for (int i = 0; i < kCount; ++i) {
        calls += fmt::format(R"({}{{"functionCall":{{"name":"f{}","args":{{}}}}}})", i ? "," : "", i % 7);
        answers += fmt::format(R"({}{{"functionResponse":{{"name":"f{}","response":{{"output":"r{}"}}}}}})",
                               i ? "," : "", i % 7, i);
    }
    for (int i = 0; i < kOrphans; ++i) {
        orphans += fmt::format(R"({}{{"functionResponse":{{"name":"ghost{}","response":{{}}}}}})", i ? "," : "", i);
    }
    const std::string body = R"({"contents":[{"role":"model","parts":[)" + calls + R"(]},{"role":"user","parts":[)" +
                             answers + R"(]},{"role":"user","parts":[)" + orphans + "]}]}";
    auto r = gemini::decodeRequest(body, "g");
    ASSERT_TRUE(std::holds_alternative<Decoded>(r)) << refusal(r);
    const auto& msgs = std::get<Decoded>(r).request.messages;
    ASSERT_EQ(msgs.size(), 3u);
    ASSERT_EQ(msgs[1].parts.size(), static_cast<std::size_t>(kCount));
    // The earliest open call of each function is answered first.
    for (int i : {0, 1, 6, 7, kCount - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(msgs[1].parts[i].type, PartType::toolResult);
        EXPECT_EQ(msgs[1].parts[i].id, msgs[0].parts[i].id);
    }
    ASSERT_EQ(msgs[2].parts.size(), static_cast<std::size_t>(kOrphans));
    for (const auto& p : msgs[2].parts) ASSERT_EQ(p.type, PartType::text);
}

// 120 000 distinct hosted tool types: the header names a few and counts the rest.
TEST(WireHostile, DroppedToolsHeaderStaysShort) {
    constexpr int kTypes = 120000;
    std::string tools;
    for (int i = 0; i < kTypes; ++i)
        tools += fmt::format(R"({}{{"type":"hosted_{}"}},{{"type":"hosted_{}"}})", i ? "," : "", i, i);
    auto r = responses::decodeRequest(R"({"model":"m","input":"x","tools":[)" + tools + "]}");
    ASSERT_TRUE(std::holds_alternative<responses::Decoded>(r));
    const auto& d = std::get<responses::Decoded>(r);
    constexpr std::size_t kNamed = wire::DroppedNames::kMaxDroppedNames;
    EXPECT_EQ(d.droppedTools.names().size(), kNamed);
    EXPECT_EQ(d.droppedTools.more(), kTypes - kNamed);
    const std::string header = d.droppedTools.header();
    EXPECT_LT(header.size(), 512u);
    EXPECT_EQ(header.substr(0, 20), "hosted_0, hosted_1, ");
    EXPECT_TRUE(header.ends_with(fmt::format(", +{} more", kTypes - kNamed))) << header;
}

// A schema whose references repeat a long enum passes the reduction's byte bound: the
// request is refused naming the tool, for every client protocol, rather than reduced to
// megabytes or cut silently.
TEST(WireHostile, SchemasPastTheReductionBoundsNameTheirTool) {
    std::string values;
    for (int i = 0; i < 2000; ++i) values += fmt::format(R"({}"value-number-{:05}")", i ? "," : "", i);
    std::string props;
    for (int i = 0; i < 200; ++i) props += fmt::format(R"({}"p{}":{{"$ref":"#/$defs/E"}})", i ? "," : "", i);
    const std::string schema = R"({"type":"object","properties":{)" + props +
                               R"(},"$defs":{"E":{"type":"string","enum":[)" + values + "]}}}";
    EXPECT_LT(schema.size(), 64u * 1024);
    const std::string want = "工具 big 的参数 schema 过大";
    EXPECT_NE(refusal(openai::decodeRequest(
                          R"({"messages":[],"tools":[{"type":"function","function":{"name":"big","parameters":)" +
                          schema + "}}]}"))
                  .find(want),
              std::string::npos);
    EXPECT_NE(refusal(
                  anthropic::decodeRequest(R"({"model":"m","tools":[{"name":"big","input_schema":)" + schema + "}]}"))
                  .find(want),
              std::string::npos);
    EXPECT_NE(refusal(gemini::decodeRequest(
                          R"({"tools":[{"functionDeclarations":[{"name":"big","parameters":)" + schema + "}]}]}", "g"))
                  .find(want),
              std::string::npos);
    auto resp = responses::decodeRequest(
        R"({"model":"m","input":"x","tools":[{"type":"function","name":"big","parameters":)" + schema + "}]}");
    ASSERT_TRUE(std::holds_alternative<responses::RequestError>(resp));
    EXPECT_EQ(std::get<responses::RequestError>(resp).param, "tools");
    // The same schema as the answer's format is refused naming the format.
    auto format = responses::decodeRequest(
        R"({"model":"m","input":"x","text":{"format":{"type":"json_schema","name":"n","schema":)" + schema + "}}}");
    ASSERT_TRUE(std::holds_alternative<responses::RequestError>(format));
    EXPECT_EQ(std::get<responses::RequestError>(format).param, "text.format.schema");
    // The reduction itself stays bounded in bytes whatever it is given.
    EXPECT_LT(json::write(geminiSchema(*json::parse(schema))).size(), 2u * 512 * 1024);
    // An ordinary schema with a reference passes.
    EXPECT_TRUE(
        refusal(
            openai::decodeRequest(
                R"({"tools":[{"type":"function","function":{"name":"ok","parameters":{"type":"object","properties":{"a":{"$ref":"#/$defs/E"}},"$defs":{"E":{"enum":["x"]}}}}}]})"))
            .empty());
}

// Usage an upstream reports is read within 0 ... 10^12 on every path.
TEST(WireHostile, UsageIsClamped) {
    const std::string huge = "9223372036854775807";
    auto oa = openai::decodeAnswer(
        R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":)" + huge +
        R"(,"completion_tokens":-5,"prompt_tokens_details":{"cached_tokens":)" + huge + "}}}");
    ASSERT_TRUE(oa);
    EXPECT_EQ(oa->usage.input, kMaxTokenCount);
    EXPECT_EQ(oa->usage.output, 0);
    EXPECT_EQ(oa->usage.cachedInput, kMaxTokenCount);
    auto op = openai::decodePlainAnswer(
        R"({"choices":[{"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":-1,"completion_tokens":)" +
        huge + "}}");
    ASSERT_TRUE(op);
    EXPECT_EQ(op->usage.input, 0);
    EXPECT_EQ(op->usage.output, kMaxTokenCount);
    auto ga = gemini::decodeAnswer(
        R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":-3,"candidatesTokenCount":)" +
            huge + R"(,"thoughtsTokenCount":)" + huge + "}}",
        randomIds());
    ASSERT_TRUE(ga);
    EXPECT_EQ(ga->usage.input, 0);
    EXPECT_EQ(ga->usage.output, kMaxTokenCount);
    EXPECT_EQ(ga->usage.reasoningOutput, kMaxTokenCount);
    Deltas ds;
    auto dec = openai::streamDecoder();
    dec->feed("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + huge + ",\"completion_tokens\":-9}}\n\n", ds);
    bool seen = false;
    for (const auto& d : ds) {
        if (d.kind != Delta::Kind::usage) continue;
        seen = true;
        EXPECT_EQ(d.usage.input, kMaxTokenCount);
        EXPECT_EQ(d.usage.output, 0);
    }
    EXPECT_TRUE(seen);
}

// An event may be as large as the stream's limit, however many lines it takes; past it,
// or past the limit of text the whole stream carries, the stream fails with an error delta.
TEST(WireHostile, StreamEventsAndAnswersAreBounded) {
    struct Row {
        const char* name;
        std::string stream;
        bool fails;
    };
    const std::string big(3000, 'x');
    std::string manyLines = "data: {\"choices\":[{\"delta\":{\"content\":\"";
    for (int i = 0; i < 6000; ++i) manyLines += "\ndata: ";
    manyLines += "\"}}]}\n\n";
    std::string manyEvents;
    for (int i = 0; i < 3; ++i) manyEvents += "data: {\"choices\":[{\"delta\":{\"content\":\"" + big + "\"}}]}\n\n";
    const Row rows[] = {
        {"one event under the limit", "data: {\"choices\":[{\"delta\":{\"content\":\"" + big + "\"}}]}\n\n", false},
        {"one line past the limit", "data: {\"choices\":[{\"delta\":{\"content\":\"" + big + big + "\"}}]}\n\n", true},
        {"many short data lines past the limit", manyLines, true},
        {"many events past the answer limit", manyEvents, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t step : {std::size_t{0}, std::size_t{7}}) {
            auto dec = openai::streamDecoder();
            dec->limit(5000);
            Deltas ds;
            std::size_t carried = 0;
            for (std::size_t i = 0; i < row.stream.size(); i += step ? step : row.stream.size()) {
                dec->feed(std::string_view(row.stream).substr(i, step ? step : row.stream.size()), ds);
            }
            dec->end(ds);
            for (const auto& d : ds) carried += d.kind == Delta::Kind::text ? d.text.size() : 0;
            EXPECT_EQ(dec->failed(), row.fails);
            EXPECT_LE(carried, 5000u);
        }
    }
    // A 2 MiB event, larger than any one line allowed before, reads whole by default.
    const std::string twoMiB(2u << 20, 'y');
    auto dec = openai::streamDecoder();
    Deltas ds;
    dec->feed("data: {\"choices\":[{\"delta\":{\"content\":\"" + twoMiB + "\"}}]}\n\n", ds);
    EXPECT_FALSE(dec->failed());
    ASSERT_FALSE(ds.empty());
    EXPECT_EQ(ds.front().text.size(), twoMiB.size());
}

}  // namespace
}  // namespace ombrix::router::wire
