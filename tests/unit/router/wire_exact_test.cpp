// What the codecs must carry exactly: numbers, tool-call fragments, thought signatures,
// usage details and finish reasons, each protocol in its own words.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

namespace ombrix::router::wire {
namespace {

namespace bj = boost::json;

Deltas decodeAll(StreamDecoder& d, const std::string& sse) {
    Deltas out;
    d.feed(sse, out);
    d.end(out);
    return out;
}

std::string chunk(const std::string& deltaJSON) {
    return R"(data: {"choices":[{"index":0,"delta":)" + deltaJSON + "}]}\n\n";
}

// Tool-call fragments without `index` continue the call that is open, or the call their id
// names; a new id starts a new call.
TEST(WireExact, ToolFragmentsWithoutIndexContinueTheirCall) {
    struct Row {
        const char* name;
        std::string stream;
        std::vector<std::string> wantArgs;  // per call
    };
    const Row rows[] = {
        {"no index, no id after the first",
         chunk(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\""}}]})") +
             chunk(R"({"tool_calls":[{"function":{"arguments":":1}"}}]})"),
         {R"({"x":1})"}},
        {"no index, matched by id",
         chunk(R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]})") +
             chunk(R"({"tool_calls":[{"id":"b","function":{"name":"g","arguments":"{}"}}]})") +
             chunk(R"({"tool_calls":[{"id":"a","function":{"arguments":"}"}}]})"),
         {"{}", "{}"}},
        {"indexed as before",
         chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}}]})") +
             chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}]})") +
             chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"}"}}]})"),
         {"{}", "{}"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dec = openai::streamDecoder();
        std::vector<std::string> args;
        for (const auto& d : decodeAll(*dec, row.stream)) {
            if (d.kind == Delta::Kind::toolStart) args.resize(d.index + 1);
            if (d.kind == Delta::Kind::toolArgs) args.at(d.index) += d.text;
        }
        EXPECT_EQ(args, row.wantArgs);
    }
}

// A Gemini thought signature rides on an OpenAI client's tool call as Gemini's own
// OpenAI-compatible endpoint writes it, whole or streamed, and goes back upstream on the
// next turn.
TEST(WireExact, ThoughtSignaturesRideOnOpenAIToolCalls) {
    const std::string answer =
        R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}},"thoughtSignature":"SIG"}]},"finishReason":"STOP"}]})";
    auto a = gemini::decodeAnswer(answer, randomIds());
    ASSERT_TRUE(a);
    auto whole = *json::parse(openai::encodeAnswer(*a, "m"));
    const auto& call = whole.at("choices").at(0).at("message").at("tool_calls").at(0);
    EXPECT_EQ(call.at("extra_content").at("google").at("thought_signature"), "SIG");

    auto dec = gemini::streamDecoder(randomIds());
    auto enc = openai::streamEncoder("m");
    const std::string streamed = enc->encode(decodeAll(*dec, "data: " + answer + "\n\n"));
    EXPECT_NE(streamed.find(R"("extra_content":{"google":{"thought_signature":"SIG"}})"), std::string::npos) << streamed;

    // The next turn: the client sends the call back with its signature.
    const std::string next = R"({"model":"m","messages":[{"role":"user","content":"go"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},
        "extra_content":{"google":{"thought_signature":"SIG"}}}]},
      {"role":"tool","tool_call_id":"c1","content":"ok"}]})";
    auto d = openai::decodeRequest(next);
    ASSERT_TRUE(std::holds_alternative<Decoded>(d));
    auto g = *json::parse(gemini::encodeRequest(std::get<Decoded>(d).request, {"g", 0}));
    EXPECT_EQ(g.at("contents").at(1).at("parts").at(0).at("thoughtSignature"), "SIG");
    // An OpenAI-kind upstream is not given another family's signature.
    Request r = std::get<Decoded>(d).request;
    dropForeignReasoning(r, "openai");
    EXPECT_EQ(openai::encodeRequest(r, {"u", 0}).find("SIG"), std::string::npos);
}

// Thinking and cached tokens reach each protocol's own usage fields; Gemini's thoughts,
// counted apart from its answer there, count as output everywhere else.
TEST(WireExact, UsageDetailsMapToEachProtocol) {
    auto a = gemini::decodeAnswer(
        R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}],
            "usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":10,"thoughtsTokenCount":30,"cachedContentTokenCount":40}})",
        randomIds());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->usage.output, 40);
    EXPECT_EQ(a->usage.reasoningOutput, 30);
    auto o = *json::parse(openai::encodeAnswer(*a, "m"));
    EXPECT_EQ(o.at("usage"), bj::parse(R"({"prompt_tokens":100,"completion_tokens":40,"total_tokens":140,
      "prompt_tokens_details":{"cached_tokens":40},"completion_tokens_details":{"reasoning_tokens":30}})"));
    auto an = *json::parse(anthropic::encodeAnswer(*a));
    EXPECT_EQ(an.at("usage"), bj::parse(R"({"input_tokens":60,"output_tokens":40,"cache_read_input_tokens":40})"));
    auto g = *json::parse(gemini::encodeAnswer(*a));
    EXPECT_EQ(g.at("usageMetadata"), bj::parse(R"({"promptTokenCount":100,"candidatesTokenCount":10,"totalTokenCount":140,
      "thoughtsTokenCount":30,"cachedContentTokenCount":40})"));
    // The plain reading counts the thoughts too.
    auto p = gemini::decodePlainAnswer(
        R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,"thoughtsTokenCount":3}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->usage.output, 5);
}

// Finish reasons in each protocol's own words; a malformed Gemini call is an error the
// client sees, never an empty answer that reads as done.
TEST(WireExact, FinishReasonsMapToEachProtocol) {
    struct Row {
        const char* gemini;
        const char* openai;
        const char* anthropic;
    };
    const Row rows[] = {
        {"STOP", "stop", "end_turn"},           {"MAX_TOKENS", "length", "max_tokens"},
        {"SAFETY", "content_filter", "refusal"}, {"RECITATION", "content_filter", "refusal"},
        {"PROHIBITED_CONTENT", "content_filter", "refusal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.gemini);
        const Finish f = finishFromGemini(row.gemini);
        EXPECT_STREQ(openAIFinish(f), row.openai);
        EXPECT_STREQ(anthropicStop(f), row.anthropic);
        EXPECT_EQ(finishFromOpenAI(row.openai), f);
        EXPECT_EQ(finishFromAnthropic(row.anthropic), f);
    }
    EXPECT_EQ(finishFromOpenAI("tool_calls"), Finish::toolCalls);
    EXPECT_STREQ(anthropicStop(Finish::toolCalls), "tool_use");

    const std::string malformed = R"({"candidates":[{"content":{"parts":[]},"finishReason":"MALFORMED_FUNCTION_CALL"}]})";
    EXPECT_FALSE(gemini::decodeAnswer(malformed, randomIds()));
    EXPECT_FALSE(gemini::decodePlainAnswer(malformed));
    auto dec = gemini::streamDecoder(randomIds());
    auto ds = decodeAll(*dec, "data: " + malformed + "\n\n");
    EXPECT_TRUE(dec->failed());
    bool named = false;
    for (const auto& d : ds) named = named || (d.kind == Delta::Kind::error && d.text.find("MALFORMED_FUNCTION_CALL") != std::string::npos);
    EXPECT_TRUE(named);
}

// Half a surrogate pair in each of two events reads as U+FFFD, never as a broken stream.
TEST(WireExact, SplitSurrogatesDoNotBreakAStream) {
    auto dec = openai::streamDecoder();
    auto ds = decodeAll(*dec, chunk(R"({"content":"a\ud83d"})") + chunk(R"({"content":"\ude00b"})"));
    EXPECT_FALSE(dec->failed());
    std::string text;
    for (const auto& d : ds) text += d.kind == Delta::Kind::text ? d.text : "";
    EXPECT_EQ(text, "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

// An Anthropic message whose content is a list of things that are not blocks still
// reaches the model, as text.
TEST(WireExact, NonBlockContentIsCarriedAsText) {
    auto d = anthropic::decodeRequest(R"({"model":"m","messages":[{"role":"user","content":["hello",3,[true]]}]})");
    ASSERT_TRUE(std::holds_alternative<Decoded>(d));
    const auto& parts = std::get<Decoded>(d).request.messages.at(0).parts;
    std::string text;
    for (const auto& p : parts) text += p.text;
    EXPECT_EQ(text, "hello3[true]");
}

// A client's integers reach the upstream with every digit on the plain-chat path.
TEST(WireExact, IntegersKeepEveryDigitUpstream) {
    auto d = openai::decodeRequest(R"({"model":"m","max_tokens":9007199254740993,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_TRUE(std::holds_alternative<Decoded>(d));
    EXPECT_NE(openai::encodeRequest(std::get<Decoded>(d).request, {"u", 0}).find("9007199254740993"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::router::wire
