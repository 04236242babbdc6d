/*
 * Tests the wire codecs, which turn each client protocol's request into one shared Request and
 * back out toward an upstream kind, and turn upstream answers into each client's answer form. The
 * request tests decode hand-written turns in the OpenAI, Anthropic and Gemini shapes, then encode
 * them for gemini-kind or openai-kind upstreams and compare the result as parsed JSON. The
 * remaining tests cover the plain flag, which requests are refused, how JSON schemas are reduced
 * for Gemini, how answers with tool calls and reasoning reach every client, and how max_tokens is
 * held at a model limit.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router::wire {
namespace {

namespace bj = boost::json;

// If the decoder refused, this records a test failure and returns an empty Decoded, so the test
// goes on instead of throwing from std::get on the wrong alternative; expectations on the empty
// request then fail on their own.
Decoded decoded(DecodeResult r) {
    if (auto* e = std::get_if<DecodeError>(&r)) ADD_FAILURE() << "refused: " << e->message;
    return std::get_if<Decoded>(&r) ? std::get<Decoded>(std::move(r)) : Decoded{};
}

// Bodies are compared as parsed JSON values, so member order and whitespace in the expected
// strings do not matter; text that does not parse is reported and gives a null value.
bj::value parsed(const std::string& s) {
    auto v = json::parse(s);
    EXPECT_TRUE(v) << s;
    return v ? *v : bj::value();
}

// Each copy of the returned IdSource captures the same shared counter, so copies share one count;
// post-increment makes the first id "gen0", then "gen1", which the answer test relies on.
IdSource counter() {
    auto n = std::make_shared<int>(0);
    return [n] { return "gen" + std::to_string((*n)++); };
}

// An agent turn in each client protocol: two parallel calls, their results (one failed,
// one given as blocks), an image between texts, reasoning, sampling settings and tools.
const char* kOpenAITurn = R"({"model":"m","max_tokens":32000,"temperature":0.2,"top_p":0.9,"stop":["END"],
  "tools":[{"type":"function","function":{"name":"shell","description":"run","parameters":{"type":"object",
    "properties":{"cmd":{"type":"string"}},"required":["cmd"]}}},
   {"type":"function","function":{"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],
  "tool_choice":"required",
  "messages":[{"role":"system","content":"sys"},
   {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},{"type":"text","text":"then act"}]},
   {"role":"assistant","content":null,"reasoning_content":"thinking","tool_calls":[
     {"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},
     {"id":"c2","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},
   {"role":"tool","tool_call_id":"c1","content":"file.txt"},
   {"role":"tool","tool_call_id":"c2","content":"body"}]})";

// The web_search entry has no input_schema and must be left out, and the second result's two text
// blocks "bo" and "dy" are expected to reach Gemini as the single output "body".
const char* kAnthropicTurn =
    R"({"model":"claude-sonnet-4-5","max_tokens":32000,"temperature":0.2,"stop_sequences":["END"],
  "system":[{"type":"text","text":"sys"}],
  "tools":[{"name":"shell","description":"run","input_schema":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}},
           {"name":"read","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
           {"type":"web_search_20250305","name":"web_search"}],
  "tool_choice":{"type":"any"},
  "messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},{"type":"text","text":"then act"}]},
   {"role":"assistant","content":[{"type":"thinking","thinking":"mine","signature":"sigA"},
     {"type":"tool_use","id":"toolu_1","name":"shell","input":{"cmd":"ls"}},
     {"type":"tool_use","id":"toolu_2","name":"read","input":{"path":"a"}}]},
   {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","is_error":true,"content":"denied"},
     {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"bo"},{"type":"text","text":"dy"}]}]}]})";

// Function responses here carry only names, not ids, so the decoder must pair them with the calls;
// the two declarations use parametersJsonSchema and parameters respectively, and only the first
// call has a thought signature.
const char* kGeminiTurn = R"({"systemInstruction":{"parts":[{"text":"sys"}]},
  "generationConfig":{"temperature":0.2,"maxOutputTokens":32000,"stopSequences":["END"]},
  "tools":[{"functionDeclarations":[{"name":"shell","description":"run","parametersJsonSchema":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}},
                                     {"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]}],
  "toolConfig":{"functionCallingConfig":{"mode":"ANY"}},
  "contents":[{"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"AAA"}},{"text":"then act"}]},
   {"role":"model","parts":[{"functionCall":{"name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"gsig"},{"functionCall":{"name":"read","args":{"path":"a"}}}]},
   {"role":"user","parts":[{"functionResponse":{"name":"shell","response":{"error":"denied"}}},{"functionResponse":{"name":"read","response":{"output":"body"}}}]}]})";

// Whatever the client protocol, the conversation decodes to the same shape: the calls in
// order and separate, each result tied to its call by id, the image between the texts.
TEST(WireRequest, EveryClientProtocolDecodesTheSameTurn) {
    struct Row {
        const char* name;
        Decoded d;
    };
    // Each row goes through decoded, so a protocol whose decoder refuses is named in the failure
    // by SCOPED_TRACE while the other rows still run.
    Row rows[] = {{"openai", decoded(openai::decodeRequest(kOpenAITurn))},
                  {"anthropic", decoded(anthropic::decodeRequest(kAnthropicTurn))},
                  {"gemini", decoded(gemini::decodeRequest(kGeminiTurn, "gm"))}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Request& r = row.d.request;
        // Tools and tool calls are present, so none of these requests may take the plain path.
        EXPECT_FALSE(row.d.request.plain);
        EXPECT_EQ(r.system, "sys");
        ASSERT_EQ(r.tools.size(), 2u);  // a provider-run tool has no schema and is left out
        EXPECT_EQ(r.tools[0].name, "shell");
        ASSERT_TRUE(r.toolChoice);
        // OpenAI "required", Anthropic {"type":"any"} and Gemini mode ANY must all land on the
        // same mode.
        EXPECT_EQ(r.toolChoice->mode, ToolChoice::Mode::required);
        ASSERT_TRUE(r.temperature);
        EXPECT_DOUBLE_EQ(*r.temperature, 0.2);
        // The stop list arrives as stop, stop_sequences or stopSequences depending on the
        // protocol.
        EXPECT_EQ(r.stop, std::vector<std::string>{"END"});
        EXPECT_EQ(r.maxTokens, 32000);
        // In the OpenAI turn the five entries system, user, assistant, tool and tool give three
        // messages: the system text moves to r.system and the two tool messages become one message
        // of results.
        ASSERT_EQ(r.messages.size(), 3u);
        const auto& user = r.messages[0].parts;
        ASSERT_EQ(user.size(), 3u);
        EXPECT_EQ(user[0].text, "look");
        EXPECT_EQ(user[1].type, PartType::image);
        EXPECT_EQ(user[1].mediaType, "image/png");
        EXPECT_EQ(user[1].data, "AAA");
        EXPECT_EQ(user[2].text, "then act");
        // Calls and results are picked out by type, so reasoning or thinking parts in the same
        // message do not shift the indices checked below.
        std::vector<const Part*> calls, results;
        for (const auto& p : r.messages[1].parts)
            if (p.type == PartType::toolCall) calls.push_back(&p);
        for (const auto& p : r.messages[2].parts)
            if (p.type == PartType::toolResult) results.push_back(&p);
        ASSERT_EQ(calls.size(), 2u);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(calls[0]->name, "shell");
        // Compared as parsed JSON because OpenAI sends arguments as a string while Anthropic and
        // Gemini send an object.
        EXPECT_EQ(parsed(calls[0]->arguments), parsed(R"({"cmd":"ls"})"));
        EXPECT_EQ(calls[1]->name, "read");
        // Gemini calls carry no id, so the ids compared here are made up during decoding and must
        // still be distinct.
        EXPECT_NE(calls[0]->id, calls[1]->id);
        EXPECT_EQ(results[0]->id, calls[0]->id);
        EXPECT_EQ(results[1]->id, calls[1]->id);
        EXPECT_EQ(results[0]->name, "shell");  // recovered from the call where the protocol has no name
        EXPECT_EQ(results[1]->name, "read");
    }
}

// Toward a gemini-kind upstream: declarations, calls and responses named after their calls,
// the failed result as an error, the image as inlineData in its place, settings in
// generationConfig with max_tokens held at the model's limit, and no foreign reasoning.
TEST(WireRequest, AnthropicTurnToGemini) {
    auto d = decoded(anthropic::decodeRequest(kAnthropicTurn));
    dropForeignReasoning(d.request, "gemini");
    // The second value is the model limit: the request's 32000 max_tokens is expected to come out
    // as maxOutputTokens 8192.
    auto out = parsed(gemini::encodeRequest(d.request, {"gm", 8192}));
    // The expected body shows the thinking block gone, the is_error result as response.error, both
    // declarations under parameters, and the schema-less web_search tool missing.
    auto want = parsed(R"({"contents":[
      {"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"AAA"}},{"text":"then act"}]},
      {"role":"model","parts":[{"functionCall":{"name":"shell","args":{"cmd":"ls"}}},{"functionCall":{"name":"read","args":{"path":"a"}}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"shell","response":{"error":"denied"}}},
                              {"functionResponse":{"name":"read","response":{"output":"body"}}}]}],
      "systemInstruction":{"parts":[{"text":"sys"}]},
      "generationConfig":{"maxOutputTokens":8192,"temperature":0.2,"stopSequences":["END"]},
      "tools":[{"functionDeclarations":[{"name":"shell","description":"run","parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}},
                                        {"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]}],
      "toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})");
    // The written form of the actual body is printed on a mismatch, since parsed values alone do
    // not show well.
    EXPECT_EQ(out, want) << json::write(out);
}

// An Anthropic client's structured output, in either member its SDKs send, reaches each
// upstream kind as that kind's own schema member.
TEST(WireRequest, AnthropicStructuredOutputReachesBothKinds) {
    const std::string schema = R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
    // Both members carry the same json_schema format, so both must give an identical request.
    const char* kinds[] = {"output_config", "output_format"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        const std::string format = R"({"type":"json_schema","schema":)" + schema + "}";
        const std::string member = std::string(kind) == "output_config" ? R"("output_config":{"format":)" + format + "}"
                                                                        : R"("output_format":)" + format;
        auto d = decoded(anthropic::decodeRequest(
            R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"where?"}],)" + member + "}"));
        EXPECT_FALSE(d.request.plain);
        // A zero limit leaves max_tokens as sent, as the 32000 in the openai expectation below
        // shows.
        auto chat = parsed(openai::encodeRequest(d.request, {"om", 0})).as_object();
        // The OpenAI form wraps the schema under json_schema with the name "output" and strict set
        // to true.
        EXPECT_EQ(chat.at("response_format"),
                  parsed(R"({"type":"json_schema","json_schema":{"name":"output","strict":true,"schema":)" + schema +
                         "}}"));
        auto gem = parsed(gemini::encodeRequest(d.request, {"gm", 0})).as_object();
        // Gemini gets the schema as responseSchema together with a JSON mime type in
        // generationConfig.
        EXPECT_EQ(gem.at("generationConfig").at("responseMimeType"), "application/json");
        EXPECT_EQ(gem.at("generationConfig").at("responseSchema"), parsed(schema));
    }
    // Any other format type is not a schema to enforce.
    auto other = decoded(
        anthropic::decodeRequest(R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"x"}],)"
                                 R"("output_config":{"format":{"type":"text"}}})"));
    // A format of type text sets no responseFormat at all.
    EXPECT_FALSE(other.request.responseFormat);
}

// Toward an openai-kind upstream: one tool message per result, in order, after the
// assistant's calls; an error result says so; a stream asks for usage.
TEST(WireRequest, GeminiTurnToOpenAI) {
    auto d = decoded(gemini::decodeRequest(kGeminiTurn, "gm"));
    // Setting stream is what makes the encoder add stream_options with include_usage to the body.
    d.request.stream = true;
    dropForeignReasoning(d.request, "openai");
    auto out = parsed(openai::encodeRequest(d.request, {"up", 0}));
    // The call ids call_g0 and call_g1 are made up for the Gemini calls, the failed result's text
    // gets an "Error: " prefix, and the Gemini thought signature does not appear.
    auto want = parsed(R"({"model":"up","stream":true,"stream_options":{"include_usage":true},"max_tokens":32000,
      "temperature":0.2,"stop":["END"],"tool_choice":"required",
      "tools":[{"type":"function","function":{"name":"shell","description":"run","parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]}}},
               {"type":"function","function":{"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],
      "messages":[{"role":"system","content":"sys"},
        {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},{"type":"text","text":"then act"}]},
        {"role":"assistant","content":null,"tool_calls":[
          {"id":"call_g0","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},
          {"id":"call_g1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},
        {"role":"tool","tool_call_id":"call_g0","content":"Error: denied"},
        {"role":"tool","tool_call_id":"call_g1","content":"body"}]})");
    EXPECT_EQ(out, want) << json::write(out);
}

// Reasoning signed by one family never reaches another; Gemini thought signatures go back
// to Gemini on the part they came with.
TEST(WireRequest, SignedReasoningStaysWithItsFamily) {
    // The Anthropic thinking block carries signature sigA, which only Anthropic accepts back.
    auto fromAnthropic = decoded(anthropic::decodeRequest(kAnthropicTurn)).request;
    dropForeignReasoning(fromAnthropic, "gemini");
    // After dropping for gemini, no message may keep any reasoning part.
    for (const auto& m : fromAnthropic.messages)
        for (const auto& p : m.parts) EXPECT_NE(p.type, PartType::reasoning);

    auto fromGemini = decoded(gemini::decodeRequest(kGeminiTurn, "gm")).request;
    auto toGemini = parsed(gemini::encodeRequest(fromGemini, {"gm", 0}));
    // contents[1] is the model turn, and its first part is the shell call the signature came on.
    EXPECT_EQ(toGemini.at("contents").at(1).at("parts").at(0).at("thoughtSignature"), "gsig");
    dropForeignReasoning(fromGemini, "openai");
    // Once dropped for openai, the signature must not appear anywhere in the encoded body.
    EXPECT_EQ(openai::encodeRequest(fromGemini, {"up", 0}).find("gsig"), std::string::npos);
}

// The table shows the line: text, sampling settings, an old-style tool role, an Anthropic image
// and a result without a call stay plain, while tool calls or tools (even empty lists), an OpenAI
// image, an Anthropic stream, a function call or an unmodelled generationConfig member do not.
TEST(WireRequest, PlainOnlyWhenNothingBeyondTheFirstConversions) {
    struct Row {
        const char* name;
        DecodeResult r;
        bool plain;
    };
    Row rows[] = {
        {"openai text",
         openai::decodeRequest(R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"), true},
        {"openai old-style tool role", openai::decodeRequest(R"({"messages":[{"role":"tool","content":"r"}]})"), true},
        {"openai temperature", openai::decodeRequest(R"({"temperature":1,"messages":[]})"), true},
        {"openai tool calls", openai::decodeRequest(R"({"messages":[{"role":"assistant","tool_calls":[]}]})"), false},
        {"openai image",
         openai::decodeRequest(
             R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}}]}]})"),
         false},
        {"anthropic text and image",
         anthropic::decodeRequest(
             R"({"model":"c","max_tokens":9,"messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"image","source":{}}]}]})"),
         true},
        {"anthropic stream", anthropic::decodeRequest(R"({"model":"c","stream":true,"messages":[]})"), false},
        {"anthropic tools", anthropic::decodeRequest(R"({"model":"c","tools":[],"messages":[]})"), false},
        {"gemini text", gemini::decodeRequest(R"({"contents":[{"role":"user","parts":[{"text":"a"}]}]})", "g"), true},
        {"gemini topP", gemini::decodeRequest(R"({"generationConfig":{"topP":0.5}})", "g"), true},
        {"gemini function call",
         gemini::decodeRequest(R"({"contents":[{"parts":[{"functionCall":{"name":"f"}}]}]})", "g"), false},
        {"anthropic result without a call",
         anthropic::decodeRequest(
             R"({"model":"c","messages":[{"role":"user","content":[{"type":"tool_result","content":"r"}]}]})"),
         true},
        // Carried to a gemini-kind upstream as it came, which the plain-chat form would not.
        {"gemini unmodelled generationConfig",
         gemini::decodeRequest(R"({"generationConfig":{"candidateCount":1}})", "g"), false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // DecodeResult is moved because decoded takes it by value.
        EXPECT_EQ(decoded(std::move(row.r)).request.plain, row.plain);
    }
}

// Refused cases: tools that are not an array, a function tool with no function, an Anthropic tool
// with no name, a non-string model, and a Gemini declaration with no name.
TEST(WireRequest, UnusableRequestsAreRefusedOthersDegrade) {
    EXPECT_TRUE(std::holds_alternative<DecodeError>(openai::decodeRequest(R"({"tools":"x","messages":[]})")));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(openai::decodeRequest(R"({"tools":[{"type":"function"}]})")));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(
        anthropic::decodeRequest(R"({"model":"c","tools":[{"input_schema":{}}]})")));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(anthropic::decodeRequest(R"({"model":5})")));
    EXPECT_TRUE(std::holds_alternative<DecodeError>(
        gemini::decodeRequest(R"({"tools":[{"functionDeclarations":[{"description":"x"}]}]})", "g")));

    // A result whose call is unknown reaches the model as text, and a text document as text
    // (one that is not text is refused, see WireExact); arguments that are not JSON still
    // give Gemini an object; broken UTF-8 survives.
    EXPECT_TRUE(std::holds_alternative<DecodeError>(
        anthropic::decodeRequest(R"({"model":"c","messages":[{"role":"user","content":[{"type":"document"}]}]})")));
    // The result names an unknown call id "nope", so it cannot be a tool result and must become a
    // text part holding "late".
    auto d = decoded(anthropic::decodeRequest(
        "{\"model\":\"c\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":"
        "\"nope\","
        "\"content\":\"late\"},{\"type\":\"document\",\"source\":{\"type\":\"text\",\"data\":\"doc\"}},"
        "{\"type\":\"text\",\"text\":\"ok\"}]}]}"));
    // The three parts are the result turned to text, the text document and the plain text, kept in
    // their order.
    ASSERT_EQ(d.request.messages.at(0).parts.size(), 3u);
    EXPECT_EQ(d.request.messages[0].parts[1].text, "doc");
    EXPECT_EQ(d.request.messages[0].parts[0].type, PartType::text);
    EXPECT_NE(d.request.messages[0].parts[0].text.find("late"), std::string::npos);

    auto o = decoded(openai::decodeRequest(
        R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"not json"}}]},)"
        R"({"role":"tool","tool_call_id":"a","content":"r"}]})"));
    // The arguments "not json" cannot become a Gemini args object, so they are expected wrapped as
    // {"input":"not json"}.
    auto g = parsed(gemini::encodeRequest(o.request, {"g", 0}));
    EXPECT_EQ(g.at("contents").at(0).at("parts").at(0).at("functionCall").at("args"),
              parsed(R"({"input":"not json"})"));
    // Byte 0xff is not valid UTF-8; the text must survive decoding and come out with the escaped
    // replacement character in its place.
    std::string broken = "{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}]}";
    auto b = decoded(openai::decodeRequest(broken));
    EXPECT_NE(gemini::encodeRequest(b.request, {"g", 0}).find("a\\ufffd"), std::string::npos);
}

// Each row maps an input schema to the reduced form expected; a row with no expected form is only
// checked to stay small.
TEST(GeminiSchema, ReducedToWhatGeminiAccepts) {
    struct Row {
        const char* name;
        const char* in;
        const char* want;
    };
    const Row rows[] = {
        {"meta members dropped",
         R"({"$schema":"x","$id":"y","type":"object","additionalProperties":false,"patternProperties":{},"properties":{"a":{"type":"string"}}})",
         R"({"type":"object","properties":{"a":{"type":"string"}}})"},
        {"refs inlined from $defs",
         R"({"type":"object","properties":{"p":{"$ref":"#/$defs/P","description":"d"}},"$defs":{"P":{"type":"integer"}}})",
         R"({"type":"object","properties":{"p":{"type":"integer","description":"d"}}})"},
        {"union with null becomes nullable",
         R"({"type":"object","properties":{"a":{"type":["string","null"]},"b":{"anyOf":[{"type":"number"},{"type":"null"}]}}})",
         R"({"type":"object","properties":{"a":{"type":"string","nullable":true},"b":{"type":"number","nullable":true}}})"},
        {"const as a one-value enum", R"({"const":"x"})", R"({"enum":["x"],"type":"string"})"},
        {"required names that are not properties dropped",
         R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","ghost"]})",
         R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"},
        {"unknown formats dropped", R"({"type":"string","format":"uri"})", R"({"type":"string"})"},
        {"self-reference cut",
         R"({"$defs":{"N":{"type":"object","properties":{"next":{"$ref":"#/$defs/N"}}}},"$ref":"#/$defs/N"})", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Output is compared as parsed JSON, so the order of members in the expected schema does
        // not matter.
        auto out = geminiSchema(parsed(row.in));
        if (row.want) EXPECT_EQ(out, parsed(row.want)) << json::write(out);
        else EXPECT_LT(json::write(out).size(), 4000u);
    }
    // References that fan out stay bounded: each level names the next one ten times.
    std::string defs;
    // Levels L0 to L7 each have ten properties that all refer to the next level, and L8 is a plain
    // string, so expanding every reference in full would give ten to the eighth leaves.
    for (int level = 0; level < 8; ++level) {
        std::string props;
        for (int i = 0; i < 10; ++i)
            props += fmt::format(R"({}"p{}":{{"$ref":"#/$defs/L{}"}})", i ? "," : "", i, level + 1);
        // Doubled braces are fmt's escapes for literal braces; the leading comma is left out only
        // on the first level and the first property.
        defs += fmt::format(R"({}"L{}":{{"type":"object","properties":{{{}}}}})", level ? "," : "", level, props);
    }
    auto fanned = geminiSchema(parsed(R"({"$ref":"#/$defs/L0","$defs":{)" + defs + R"(,"L8":{"type":"string"}}})"));
    // The 200000-character bound holds only if references are cut or limited rather than expanded
    // in full.
    EXPECT_LT(json::write(fanned).size(), 200000u);
    // A deep schema is cut rather than followed to the end.
    std::string deep = R"({"type":"string"})";
    // Two hundred arrays nested around a string; an output under 2000 characters shows the nesting
    // was cut off.
    for (int i = 0; i < 200; ++i) deep = R"({"type":"array","items":)" + deep + "}";
    EXPECT_LT(json::write(geminiSchema(parsed(deep))).size(), 2000u);
}

// Answers with tools and reasoning from either upstream kind, to every client protocol.
TEST(WireAnswer, ToolCallsAndReasoningReachEveryClient) {
    const std::string fromOpenAI =
        R"({"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"ok","reasoning_content":"hmm",)"
        R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},)"
        R"({"id":"call_2","type":"function","function":{"name":"read","arguments":"{}"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
    const std::string fromGemini =
        R"({"candidates":[{"finishReason":"STOP","content":{"role":"model","parts":[{"text":"hmm","thought":true},{"text":"ok"},)"
        R"({"functionCall":{"name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"gs"},{"functionCall":{"name":"read","args":{}}}]}}],)"
        R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})";
    auto a1 = openai::decodeAnswer(fromOpenAI);
    // The Gemini decoder takes an IdSource because Gemini calls carry no id of their own.
    auto a2 = gemini::decodeAnswer(fromGemini, counter());
    ASSERT_TRUE(a1 && a2);
    for (const Answer* a : {&*a1, &*a2}) {
        // Gemini reports STOP even with function calls, yet both answers must decode to toolCalls.
        EXPECT_EQ(a->finish, Finish::toolCalls);
        auto msg = parsed(anthropic::encodeAnswer(*a));
        EXPECT_EQ(msg.at("stop_reason"), "tool_use");
        // The Anthropic id and model are fixed values rather than taken from the upstream answer.
        EXPECT_EQ(msg.at("id"), "msg_ombrix");
        EXPECT_EQ(msg.at("model"), "ombrix");
        std::vector<std::string> types, ids;
        for (const auto& b : msg.at("content").as_array()) {
            types.push_back(std::string(b.at("type").as_string()));
            if (b.at("type") == "tool_use") {
                ids.push_back(std::string(b.at("id").as_string()));
                EXPECT_TRUE(b.at("input").is_object());
            }
        }
        ASSERT_EQ(ids.size(), 2u);
        // Call ids are given the toolu_ prefix whether the source was call_1 or a made-up gen0.
        EXPECT_TRUE(ids[0].starts_with("toolu_") && ids[1].starts_with("toolu_"));
        EXPECT_NE(ids[0], ids[1]);
        // Reasoning comes first in the Anthropic content, as a thinking block.
        EXPECT_EQ(types.front(), "thinking");
        // prompt_tokens and promptTokenCount become input_tokens; completion and candidate counts
        // become output_tokens.
        EXPECT_EQ(msg.at("usage"), parsed(R"({"input_tokens":3,"output_tokens":4})"));

        auto chat = parsed(openai::encodeAnswer(*a, "m"));
        const auto& m = chat.at("choices").at(0).at("message");
        EXPECT_EQ(m.at("reasoning_content"), "hmm");
        EXPECT_EQ(m.at("tool_calls").as_array().size(), 2u);
        EXPECT_EQ(chat.at("choices").at(0).at("finish_reason"), "tool_calls");

        auto gem = parsed(gemini::encodeAnswer(*a));
        const auto& parts = gem.at("candidates").at(0).at("content").at("parts").as_array();
        EXPECT_EQ(parts.back().at("functionCall").at("name"), "read");
        EXPECT_EQ(gem.at("candidates").at(0).at("finishReason"), "STOP");
    }
    // Made-up ids differ per call; the thought signature rides back to an Anthropic client.
    EXPECT_EQ(a2->parts[2].id, "gen0");
    EXPECT_EQ(a2->parts[3].id, "gen1");
    // The signature is carried back to the Anthropic client with a gemini: prefix so that it can
    // be traced to its family.
    EXPECT_NE(anthropic::encodeAnswer(*a2).find("gemini:gs"), std::string::npos);
}

TEST(WireRequest, MaxTokensHeldAtTheModelLimit) {
    // A positive limit lowers a larger request to the limit; a smaller request stays as it is, a
    // zero limit clamps nothing, and an absent max_tokens stays absent.
    EXPECT_EQ(clampedMaxTokens(32000, 8192), 8192);
    EXPECT_EQ(clampedMaxTokens(100, 8192), 100);
    EXPECT_EQ(clampedMaxTokens(32000, 0), 32000);
    EXPECT_EQ(clampedMaxTokens(std::nullopt, 8192), std::nullopt);
}

}  // namespace
}  // namespace ombrix::router::wire
