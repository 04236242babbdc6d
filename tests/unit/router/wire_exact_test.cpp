// What the codecs must carry exactly: numbers, tool-call fragments, thought signatures,
// usage details and finish reasons, each protocol in its own words.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"
#include "router/wire/util.hpp"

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
    EXPECT_NE(streamed.find(R"("extra_content":{"google":{"thought_signature":"SIG"}})"), std::string::npos)
        << streamed;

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
    EXPECT_EQ(g.at("usageMetadata"),
              bj::parse(R"({"promptTokenCount":100,"candidatesTokenCount":10,"totalTokenCount":140,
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
        {"STOP", "stop", "end_turn"},
        {"MAX_TOKENS", "length", "max_tokens"},
        {"SAFETY", "content_filter", "refusal"},
        {"RECITATION", "content_filter", "refusal"},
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

    const std::string malformed =
        R"({"candidates":[{"content":{"parts":[]},"finishReason":"MALFORMED_FUNCTION_CALL"}]})";
    EXPECT_FALSE(gemini::decodeAnswer(malformed, randomIds()));
    EXPECT_FALSE(gemini::decodePlainAnswer(malformed));
    auto dec = gemini::streamDecoder(randomIds());
    auto ds = decodeAll(*dec, "data: " + malformed + "\n\n");
    EXPECT_TRUE(dec->failed());
    bool named = false;
    for (const auto& d : ds)
        named = named || (d.kind == Delta::Kind::error && d.text.find("MALFORMED_FUNCTION_CALL") != std::string::npos);
    EXPECT_TRUE(named);
}

std::string geminiEvent(const std::string& text) {
    return R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":")" + text +
           R"("}]}}]})"
           "\n\n";
}

// A character whose two UTF-16 halves an upstream cut between two events is one character
// on the converted stream; only a half that is truly alone reads as U+FFFD, and no half
// breaks a stream.
TEST(WireExact, SurrogateHalvesAcrossEventsAreJoined) {
    const std::string kGrin = "\xf0\x9f\x98\x80";  // U+1F600, \ud83d\ude00
    const std::string kLone = "\xef\xbf\xbd";
    struct Row {
        const char* name;
        bool gemini;
        std::string stream;
        std::string want;  // the text of the stream
    };
    const Row rows[] = {
        {"halves in two events", false, chunk(R"({"content":"a\ud83d"})") + chunk(R"({"content":"\ude00b"})"),
         "a" + kGrin + "b"},
        {"an event of the first half alone", false,
         chunk(R"({"content":"a\ud83d"})") + chunk(R"({"content":"\ude00"})") + chunk(R"({"content":"b"})"),
         "a" + kGrin + "b"},
        {"halves from Gemini", true, geminiEvent(R"(\ud83d)") + geminiEvent(R"(\ude00!)"), kGrin + "!"},
        {"a first half that nothing completes", false, chunk(R"({"content":"a\ud83d"})") + chunk(R"({"content":"b"})"),
         "a" + kLone + "b"},
        {"a second half alone", false, chunk(R"({"content":"a"})") + chunk(R"({"content":"\ude00b"})"),
         "a" + kLone + "b"},
        {"a stream ending on a first half", false, chunk(R"({"content":"a\ud83d"})"), "a" + kLone},
        {"a first half before the finish", false,
         chunk(R"({"content":"a\ud83d"})") + R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                                             "\n\n",
         "a" + kLone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dec = row.gemini ? gemini::streamDecoder(randomIds()) : openai::streamDecoder();
        const Deltas ds = decodeAll(*dec, row.stream);
        EXPECT_FALSE(dec->failed());
        std::string text;
        for (const auto& d : ds) text += d.kind == Delta::Kind::text ? d.text : "";
        EXPECT_EQ(text, row.want);
        // The client's stream carries the character itself.
        const std::string client = anthropic::streamEncoder()->encode(ds);
        if (row.want.find(kGrin) != std::string::npos) EXPECT_NE(client.find(kGrin), std::string::npos) << client;
    }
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
    auto d = openai::decodeRequest(
        R"({"model":"m","max_tokens":9007199254740993,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_TRUE(std::holds_alternative<Decoded>(d));
    EXPECT_NE(openai::encodeRequest(std::get<Decoded>(d).request, {"u", 0}).find("9007199254740993"),
              std::string::npos);
}


Request requestOf(DecodeResult r) {
    if (auto* e = std::get_if<DecodeError>(&r)) ADD_FAILURE() << "refused: " << e->message;
    return std::get_if<Decoded>(&r) ? std::get<Decoded>(std::move(r)).request : Request{};
}
Request requestOf(responses::DecodeResult r) {
    if (auto* e = std::get_if<responses::RequestError>(&r)) ADD_FAILURE() << "refused: " << e->message;
    return std::get_if<responses::Decoded>(&r) ? std::get<responses::Decoded>(std::move(r)).request : Request{};
}

// Every member a client sends reaches an upstream that can take it: a Gemini client's own
// members go to a gemini-kind upstream as they came, audio goes as each kind takes it, and
// whatever the upstream's format cannot express is left out and named for the
// X-Ombrix-Dropped header.
TEST(WireExact, MembersReachTheirUpstreamOrAreNamed) {
    const std::string geminiTurn = R"("contents":[{"role":"user","parts":[{"text":"hi"}]}])";
    const std::string safety = R"([{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}])";
    const std::string unmodelled =
        "{" + geminiTurn +
        R"(,"cachedContent":"cachedContents/c","tools":[{"googleSearch":{}}],)"
        R"("generationConfig":{"candidateCount":2,"responseMimeType":"text/x.enum",)"
        R"("responseSchema":{"type":"STRING","enum":["a","b"]},"thinkingConfig":{"includeThoughts":true,"thinkingBudget":64}}})";
    struct Row {
        const char* name;
        Request request;
        const char* upstream;  // "openai" or "gemini"
        const char* pointer;   // into the upstream body; "" when only the header counts
        std::string want;      // JSON at the pointer
        std::string dropped;   // the header
    };
    const Row rows[] = {
        {"safetySettings reach a gemini-kind upstream",
         requestOf(gemini::decodeRequest("{" + geminiTurn + R"(,"safetySettings":)" + safety + "}", "g")), "gemini",
         "/safetySettings", safety, ""},
        {"safetySettings are named where an openai-kind upstream cannot take them",
         requestOf(gemini::decodeRequest("{" + geminiTurn + R"(,"safetySettings":)" + safety + "}", "g")), "openai", "",
         "", "safetySettings"},
        {"a Gemini client's unmodelled members pass to gemini unchanged",
         requestOf(gemini::decodeRequest(unmodelled, "g")), "gemini", "", "", ""},
        {"hosted Gemini tools pass to gemini", requestOf(gemini::decodeRequest(unmodelled, "g")), "gemini", "/tools",
         R"([{"googleSearch":{}}])", ""},
        {"generationConfig members pass to gemini", requestOf(gemini::decodeRequest(unmodelled, "g")), "gemini",
         "/generationConfig",
         R"({"candidateCount":2,"responseMimeType":"text/x.enum","responseSchema":{"type":"STRING","enum":["a","b"]},)"
         R"("thinkingConfig":{"includeThoughts":true,"thinkingBudget":64}})",
         ""},
        {"and are each named toward openai", requestOf(gemini::decodeRequest(unmodelled, "g")), "openai", "", "",
         "cachedContent, generationConfig.candidateCount, generationConfig.responseMimeType, "
         "generationConfig.responseSchema, generationConfig.thinkingConfig, tools.googleSearch"},
        {"topK has no OpenAI chat member",
         requestOf(gemini::decodeRequest("{" + geminiTurn + R"(,"generationConfig":{"topK":5}})", "g")), "openai", "",
         "", "generationConfig.topK"},
        {"OpenAI chat members Gemini has none for",
         requestOf(openai::decodeRequest(
             R"({"model":"m","n":2,"logprobs":true,"parallel_tool_calls":false,"messages":[{"role":"user","content":"x"}]})")),
         "gemini", "", "", "n, logprobs, parallel_tool_calls"},
        {"Anthropic metadata and server tools",
         requestOf(anthropic::decodeRequest(
             R"({"model":"c","max_tokens":5,"metadata":{"user_id":"u"},"top_k":3,)"
             R"("tools":[{"type":"web_search_20250305","name":"web_search"}],"messages":[{"role":"user","content":"x"}]})")),
         "openai", "", "", "metadata, tools.web_search_20250305, top_k"},
        {"names that could shape a header read as other",
         requestOf(openai::decodeRequest("{\"model\":\"m\",\"a\\r\\nSet-Cookie: x\":1,\"messages\":[]}")), "gemini", "",
         "", "other"},
        {"Gemini audio to openai as input_audio",
         requestOf(gemini::decodeRequest(
             R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"audio/wav","data":"UklG"}}]}]})", "g")),
         "openai", "/messages/0/content/0", R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})",
         ""},
        {"Responses audio to gemini as inlineData",
         requestOf(responses::decodeRequest(
             R"({"model":"m","input":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"SUQz","format":"mp3"}}]}]})")),
         "gemini", "/contents/0/parts/0", R"({"inlineData":{"mimeType":"audio/mpeg","data":"SUQz"}})", ""},
        {"OpenAI chat audio to gemini as inlineData",
         requestOf(openai::decodeRequest(
             R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}}]}]})")),
         "gemini", "/contents/0/parts/0", R"({"inlineData":{"mimeType":"audio/wav","data":"UklG"}})", ""},
        {"Responses settings no upstream is given are named by their path",
         requestOf(responses::decodeRequest(
             R"({"model":"m","input":"x","store":false,"text":{"format":{"type":"text"},"verbosity":"low"},)"
             R"("reasoning":{"effort":"low","summary":"auto"}})")),
         "openai", "/reasoning_effort", R"("low")", "store, text.verbosity, reasoning.summary"},
        {"an Anthropic text document as text",
         requestOf(anthropic::decodeRequest(
             R"({"model":"c","max_tokens":5,"messages":[{"role":"user","content":[)"
             R"({"type":"document","title":"T","source":{"type":"text","media_type":"text/plain","data":"body"}}]}]})")),
         "openai", "/messages/0/content", R"("T\n\nbody")", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool toGemini = std::string_view(row.upstream) == "gemini";
        const std::string body = toGemini ? gemini::encodeRequest(row.request, {"u", 0})
                                          : openai::encodeRequest(row.request, {"u", 0});
        auto v = json::parse(body);
        ASSERT_TRUE(v) << body;
        if (*row.pointer != '\0') {
            std::error_code ec;
            const bj::value* at = v->find_pointer(row.pointer, ec);
            ASSERT_NE(at, nullptr) << body;
            EXPECT_EQ(*at, *json::parse(row.want)) << body;
        }
        EXPECT_EQ(droppedFor(row.request, row.upstream).header(), row.dropped);
    }
    // Same format, same members: the gemini-kind body holds all the client's.
    auto same = *json::parse(gemini::encodeRequest(requestOf(gemini::decodeRequest(unmodelled, "g")), {"u", 0}));
    EXPECT_EQ(same.at("cachedContent"), "cachedContents/c");
    // Audio an OpenAI chat upstream takes no format for is refused for that kind, by name.
    auto ogg = requestOf(
        gemini::decodeRequest(R"({"contents":[{"parts":[{"inlineData":{"mimeType":"audio/ogg","data":"T2dn"}}]}]})",
                              "g"));
    auto why = openai::unsendable(ogg);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("audio/ogg"), std::string::npos);
    EXPECT_FALSE(openai::unsendable(rows[10].request));
}

std::string encodeRequestText(const Request& r) { return openai::encodeRequest(r, {"u", 0}); }

// Anthropic blocks beyond text, images, tools and thinking are carried as text where they
// are text, and otherwise refused naming where they are; none is dropped unsaid.
TEST(WireExact, AnthropicBlocksAreCarriedOrRefused) {
    auto body = [](const std::string& block) {
        return R"({"model":"c","max_tokens":5,"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},)"
               R"({"role":"user","content":[{"type":"text","text":"see"},)" +
               block + "]}]}";
    };
    struct Row {
        const char* name;
        std::string block;
        std::string wantText;  // the second part's text; empty: refused
    };
    const Row rows[] = {
        {"search result",
         R"({"type":"search_result","source":"https://e.x/a","title":"A","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})",
         "A\nhttps://e.x/a\n\none\n\ntwo"},
        {"document of content blocks",
         R"({"type":"document","source":{"type":"content","content":[{"type":"text","text":"c"}]}})", "c"},
        {"PDF document",
         R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})", ""},
        {"server tool block", R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}})", ""},
        {"a type nobody knows", R"({"type":"hologram"})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = anthropic::decodeRequest(body(row.block));
        if (row.wantText.empty()) {
            auto* err = std::get_if<DecodeError>(&r);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->message.rfind("messages[2].content[1]", 0), 0u) << err->message;
            continue;
        }
        const Request req = requestOf(std::move(r));
        const auto& parts = req.messages.at(2).parts;
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].text, row.wantText);
    }
    // Search results are what tools return: inside a tool result they are carried too.
    auto inResult = anthropic::decodeRequest(body(
        R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"search_result","source":"s","title":"A","content":[{"type":"text","text":"found"}]}]})"));
    ASSERT_TRUE(std::holds_alternative<Decoded>(inResult));
    EXPECT_NE(encodeRequestText(std::get<Decoded>(inResult).request).find("found"), std::string::npos);
    auto badResult = anthropic::decodeRequest(
        body(R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"hologram"}]})"));
    ASSERT_TRUE(std::holds_alternative<DecodeError>(badResult));
    EXPECT_EQ(std::get<DecodeError>(badResult).message.rfind("messages[2].content[1].content[0]", 0), 0u);
    // Sealed Anthropic reasoning stays reasoning that only its own family is given.
    auto sealed = requestOf(anthropic::decodeRequest(body(R"({"type":"redacted_thinking","data":"xyz"})")));
    const auto& part = sealed.messages.at(2).parts.at(1);
    EXPECT_EQ(part.type, PartType::reasoning);
    EXPECT_EQ(part.signedBy, "anthropic");
}

// Gemini parts beyond text, media, calls and thoughts: the code the model ran and its result
// are carried as text, metadata alone says nothing, and anything else is refused by path.
TEST(WireExact, GeminiPartsAreCarriedOrRefused) {
    auto body = [](const std::string& part) {
        return R"({"contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"},)" + part +
               "]}]}";
    };
    struct Row {
        const char* name;
        std::string part;
        std::string wantText;  // the second part's text; "-": no part; empty: refused
    };
    const Row rows[] = {
        {"code the model ran", R"j({"executableCode":{"language":"PYTHON","code":"print(1)"}})j",
         "```python\nprint(1)\n```"},
        {"its result", R"({"codeExecutionResult":{"outcome":"OUTCOME_OK","output":"1\n"}})", "OUTCOME_OK: 1\n"},
        {"a signature alone", R"({"thoughtSignature":"c2ln"})", "-"},
        {"a part nobody knows", R"({"hologram":{"x":1}})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = gemini::decodeRequest(body(row.part), "g");
        if (row.wantText.empty()) {
            auto* err = std::get_if<DecodeError>(&r);
            ASSERT_NE(err, nullptr);
            EXPECT_EQ(err->message.rfind("contents[1].parts[1]", 0), 0u) << err->message;
            EXPECT_NE(err->message.find("hologram"), std::string::npos) << err->message;
            continue;
        }
        const Request req = requestOf(std::move(r));
        const auto& parts = req.messages.at(1).parts;
        if (row.wantText == "-") {
            EXPECT_EQ(parts.size(), 1u);
            continue;
        }
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].type, PartType::text);
        EXPECT_EQ(parts[1].text, row.wantText);
    }
}

}  // namespace
}  // namespace ombrix::router::wire
