// Agent conversations through the in-process router: tool calls streamed and whole on every
// client surface in front of both upstream kinds, failover before the first byte of a
// stream, broken streams, token counts, the extra Gemini paths and model aliases.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <set>

#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

namespace bj = boost::json;

// The scripted upstreams: asked with tools, they call "shell" (streamed: the arguments in
// pieces, split inside an escape); asked without, or given the tool's result, they answer
// "done".
Reply openAIUpstream(const Recorded& rec) {
    // The tools flag holds only when the body lists tools and has no tool-role message, so the
    // follow-up turn that carries the result gets "done" even though it still sends the tools. The
    // substring checks rely on compact JSON with no space after colons.
    const bool tools = rec.body.find("\"tools\"") != std::string::npos &&
                       rec.body.find("\"role\":\"tool\"") == std::string::npos;
    // A stream is detected by the literal "stream":true in the raw body. Anything else gets a
    // single JSON reply.
    if (rec.body.find("\"stream\":true") != std::string::npos) {
        if (!tools) {
            // The text stream is a content delta, a stop chunk, a usage-only chunk with an empty
            // choices array, then the [DONE] sentinel. Events are separated by "\n".
            return Reply::events({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"done"}}]})",
                                  R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                                  R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
                                 "\n");
        }
        // The arguments arrive in two deltas, and the first one ends on the backslash of the
        // escaped quote before hi. The pieces only parse once joined. Decoded and concatenated,
        // "{"cmd":"echo \" plus "\"hi\" > f"}" gives exactly kWantArgs.
        return Reply::events(
            {R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"echo \\"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"hi\\\" > f\"}"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
             R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
            "\n");
    }
    if (!tools) {
        return Reply::json(
            200,
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
    }
    // In the whole tool-call reply, content is null and the arguments are a JSON-encoded string
    // whose decoded value equals kWantArgs.
    return Reply::json(
        200,
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
        R"({"id":"call_x","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"echo \\\"hi\\\" > f\"}"}}]},)"
        R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
}

// The Gemini kind uses the same rule in its own vocabulary: functionDeclarations means tools were
// offered, and functionResponse means a result came back.
Reply geminiUpstream(const Recorded& rec) {
    const bool tools = rec.body.find("functionDeclarations") != std::string::npos &&
                       rec.body.find("functionResponse") == std::string::npos;
    // Here the call's args is a JSON object, not a string as on the OpenAI kind, and finishReason
    // is STOP even for a call.
    const std::string call =
        R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"shell","args":{"cmd":"echo \"hi\" > f"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})";
    const std::string text =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"done"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})";
    // The stream mode is chosen by the request target, not the body. Events are separated by
    // "\r\n", so CRLF framing gets exercised.
    if (rec.target.find("streamGenerateContent") != std::string::npos) {
        if (!tools) return Reply::events({text}, "\r\n");
        // The tool stream opens with a part marked "thought":true before the call. The clients
        // below still expect exactly one functionCall.
        return Reply::events({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok","thought":true}]}}]})",
                              call},
                             "\r\n");
    }
    return Reply::json(200, tools ? call : text);
}

// The fixture adds a helper for Anthropic-shaped requests on top of RouterFixture's post, url and
// provider setup.
class AgentTest : public RouterFixture {
protected:
    // The helper appends the query to /v1/messages and sends Anthropic version and beta headers.
    // The first test checks that neither header reaches an upstream.
    HttpResult anthropic(const std::string& body, const std::string& query = "") {
        return post("/v1/messages" + query, body,
                    {"x-api-key: " + key, "anthropic-version: 2023-06-01", "anthropic-beta: tools-2024",
                     "Content-Type: application/json"});
    }
};

// This is a minimal server-sent-events reader. It emits one (event name, data) pair at each blank
// line when either is set, joins data lines without separators, and ignores other lines. For
// example, "event: a\ndata: {}\n\n" yields ("a","{}"). OpenAI-style streams yield empty names. An
// event not followed by a blank line is dropped.
std::vector<std::pair<std::string, std::string>> events(const std::string& stream) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string name, data;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        auto nl = stream.find('\n', pos);
        if (nl == std::string::npos) nl = stream.size();
        std::string line = stream.substr(pos, nl - pos);
        // When the last line has no newline, nl is size(), so pos moves past the end and the loop
        // stops.
        pos = nl + 1;
        // A trailing carriage return is removed so that "\r\n"-framed Gemini streams split the
        // same way as "\n" ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (!data.empty() || !name.empty()) out.emplace_back(name, data);
            name.clear();
            data.clear();
        } else if (line.rfind("event: ", 0) == 0) {
            // 7 is the length of "event: ", and 6 (below) is the length of "data: ".
            name = line.substr(7);
        } else if (line.rfind("data: ", 0) == 0) {
            data += line.substr(6);
        }
    }
    return out;
}

// This is the Anthropic-form tool. Its input_schema carries $schema and additionalProperties,
// which the Gemini request is expected to lose.
const std::string kTools =
    R"("tools":[{"name":"shell","description":"run a command","input_schema":{"$schema":"x","type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"],"additionalProperties":false}}])";
// These are the arguments every surface must yield. bj::value equality compares structure, not
// text.
const bj::value kWantArgs = bj::parse(R"({"cmd":"echo \"hi\" > f"})");

// The tool call an Anthropic client sees, whole or streamed: (id, name, input).
struct Call {
    std::string id, name;
    bj::value input;
    // stop holds stop_reason, taken from the whole body or from the message_delta event.
    std::string stop;
};

// For a whole reply, the function scans the content blocks and keeps the last tool_use block. For
// a stream, it follows whether the current block started as tool_use, appends only that block's
// partial_json pieces, and parses the joined text once at the end. When no pieces arrive, input
// stays null, so the comparison fails instead of throwing.
Call anthropicCall(const HttpResult& r, bool streamed) {
    Call c;
    if (!streamed) {
        auto v = bj::parse(r.body);
        for (const auto& b : v.at("content").as_array()) {
            if (b.at("type") != "tool_use") continue;
            c.id = b.at("id").as_string();
            c.name = b.at("name").as_string();
            c.input = b.at("input");
        }
        c.stop = v.at("stop_reason").as_string();
        return c;
    }
    std::string args;
    bool inTool = false;
    for (const auto& [name, data] : events(r.body)) {
        auto v = bj::parse(data);
        if (name == "content_block_start") {
            // The flag is reset at every block start. Without this, deltas of a later text block
            // would be read as partial_json and at() would throw.
            inTool = v.at("content_block").at("type") == "tool_use";
            if (inTool) {
                c.id = v.at("content_block").at("id").as_string();
                c.name = v.at("content_block").at("name").as_string();
            }
        } else if (name == "content_block_delta" && inTool) {
            args += v.at("delta").at("partial_json").as_string();
        } else if (name == "message_delta") {
            c.stop = v.at("delta").at("stop_reason").as_string();
        }
    }
    c.input = args.empty() ? bj::value() : bj::parse(args);
    return c;
}

TEST_F(AgentTest, AnthropicClientToolLoopThroughBothKinds) {
    MockUpstream o(openAIUpstream);
    MockUpstream g(geminiUpstream);
    // The client asks for 32000 max_tokens, and the last argument here is the 8192 the upstream
    // request is expected to carry.
    addKeyedProvider("po", "openai", o.baseURL(), 1, "m-open", "up-o", 8192);
    // The Gemini base URL includes /v1beta, which shows up in the recorded target checked at the
    // end.
    addKeyedProvider("pg", "gemini", g.baseURL() + "/v1beta", 1, "m-gem", "up-g", 8192);
    // The openai-kind upstream names every call "call_x"; the client still never sees an id twice.
    std::set<std::string> ids;
    // Two models, two modes and two turns each give the four requests per upstream asserted below.
    for (const std::string model : {"m-open", "m-gem"}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(model + (stream ? " streamed" : " whole"));
            const std::string ask = fmt::format(
                R"({{"model":"{}","max_tokens":32000,"stream":{},{},"messages":[{{"role":"user","content":"write hi to f"}}]}})",
                model, stream, kTools);
            // Only the first turn carries ?beta=true. The second uses the bare path, so both forms
            // are covered.
            auto r = anthropic(ask, "?beta=true");
            ASSERT_EQ(r.status, 200) << r.body;
            Call c = anthropicCall(r, stream);
            EXPECT_EQ(c.name, "shell");
            EXPECT_EQ(c.input, kWantArgs);
            // Every call id must come back with the toolu_ prefix, and the set rejects any repeat
            // across all four calls, although the OpenAI-kind upstream always answers "call_x".
            EXPECT_TRUE(c.id.starts_with("toolu_")) << c.id;
            EXPECT_TRUE(ids.insert(c.id).second) << c.id;
            EXPECT_EQ(c.stop, "tool_use");

            // The next turn returns the result; the upstream sees it tied to its call.
            const std::string next = fmt::format(
                R"({{"model":"{0}","max_tokens":100,"stream":{1},{2},"messages":[{{"role":"user","content":"write hi to f"}},)"
                R"({{"role":"assistant","content":[{{"type":"tool_use","id":"{3}","name":"shell","input":{{"cmd":"x"}}}}]}},)"
                R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{3}","content":[{{"type":"text","text":"ok"}}]}}]}}]}})",
                model, stream, kTools, c.id);
            // The history gives the call a different input ("x"). The mocks decide by the
            // tool-role message or functionResponse, so they answer "done".
            auto done = anthropic(next);
            ASSERT_EQ(done.status, 200) << done.body;
            EXPECT_NE(done.body.find("done"), std::string::npos);
        }
    }
    // What each kind of upstream was asked: tools in its own form, the schema reduced for
    // Gemini, max_tokens held at the model's limit, results tied to calls, no client headers.
    ASSERT_EQ(o.requests().size(), 4u);
    // Request 0 is the whole first turn for m-open, and request 1 is its second turn.
    auto first = bj::parse(o.requests()[0].body);
    // The client's 32000 is lowered to the model's 8192.
    EXPECT_EQ(first.at("max_tokens"), 8192);
    EXPECT_EQ(first.at("tools").at(0).at("function").at("name"), "shell");
    EXPECT_FALSE(o.requests()[0].hasHeader("anthropic-version"));
    EXPECT_FALSE(o.requests()[0].hasHeader("anthropic-beta"));
    auto second = bj::parse(o.requests()[1].body).at("messages").as_array();
    EXPECT_EQ(second.back().at("role"), "tool");
    // Index 1 is the assistant message holding the call. Its id must match the tool message's
    // tool_call_id, whatever id the client used.
    EXPECT_EQ(second.back().at("tool_call_id"), second.at(1).at("tool_calls").at(0).at("id"));

    ASSERT_EQ(g.requests().size(), 4u);
    auto gfirst = bj::parse(g.requests()[0].body);
    EXPECT_EQ(gfirst.at("generationConfig").at("maxOutputTokens"), 8192);
    // The forwarded parameters keep only type, properties and required, with no $schema and no
    // additionalProperties.
    EXPECT_EQ(gfirst.at("tools").at(0).at("functionDeclarations").at(0).at("parameters"),
              bj::parse(R"({"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"]})"));
    auto gsecond = bj::parse(g.requests()[1].body).at("contents").as_array();
    // On the Gemini side, the result is tied to its call by the function name "shell", because
    // functionResponse carries a name.
    EXPECT_EQ(gsecond.back().at("parts").at(0).at("functionResponse").at("name"), "shell");
    // Request 2 is the first streamed turn. It goes to the streaming action with alt=sse under the
    // provider's /v1beta base.
    EXPECT_EQ(g.requests()[2].target, "/v1beta/models/up-g:streamGenerateContent?alt=sse");
    EXPECT_FALSE(g.requests()[2].hasHeader("anthropic-beta"));
}

TEST_F(AgentTest, GeminiAndOpenAIClientsGetToolCallsFromBothKinds) {
    MockUpstream o(openAIUpstream);
    MockUpstream g(geminiUpstream);
    // This model id contains both '/' and ':', so the Gemini-style path below holds two colons and
    // the action must still be told apart from the model.
    addKeyedProvider("po", "openai", o.baseURL(), 1, "qwen/qwen3-coder:free", "up-o");
    addKeyedProvider("pg", "gemini", g.baseURL(), 1, "gem", "up-g");
    // This request declares its schema with parametersJsonSchema rather than parameters.
    const std::string geminiAsk =
        R"({"contents":[{"role":"user","parts":[{"text":"write hi"}]}],"tools":[{"functionDeclarations":[{"name":"shell","parametersJsonSchema":{"type":"object","properties":{"cmd":{"type":"string"}}}}]}]})";
    for (const std::string model : {"qwen/qwen3-coder:free", "gem"}) {
        // The three actions are whole, SSE streaming, and streaming without alt=sse. The test
        // reads the last as a single JSON array of chunks.
        for (const std::string action :
             {":generateContent", ":streamGenerateContent?alt=sse", ":streamGenerateContent?x=1"}) {
            SCOPED_TRACE(model + action);
            // These requests go under /v1/models, not /v1beta, and authenticate with the Gemini
            // key header.
            auto r = post("/v1/models/" + model + action, geminiAsk, {"x-goog-api-key: " + key});
            ASSERT_EQ(r.status, 200) << r.body;
            SCOPED_TRACE(r.body);
            std::vector<bj::value> pieces;
            // The helper uses EXPECT rather than ASSERT, so a bad piece is reported and the loop
            // goes on with a null value.
            auto parse = [&](const std::string& text) {
                std::error_code ec;
                auto v = bj::parse(text, ec);
                EXPECT_FALSE(ec) << text;
                return v;
            };
            if (action.find("alt=sse") != std::string::npos) {
                for (const auto& [n, d] : events(r.body)) pieces.push_back(parse(d));
            } else if (action.find("stream") != std::string::npos) {
                const auto array = parse(r.body);
                ASSERT_TRUE(array.is_array());
                for (const auto& p : array.as_array()) pieces.push_back(p);
            } else {
                pieces.push_back(parse(r.body));
            }
            // Exactly one functionCall must appear across all pieces. That requires the OpenAI
            // kind's split arguments to be merged into one call, and the Gemini kind's thought
            // part to add no call.
            int calls = 0;
            for (const auto& p : pieces) {
                for (const auto& part : p.at("candidates").at(0).at("content").at("parts").as_array()) {
                    if (auto* fc = part.as_object().if_contains("functionCall")) {
                        ++calls;
                        EXPECT_EQ(fc->at("name"), "shell");
                        EXPECT_EQ(fc->at("args"), kWantArgs);
                    }
                }
            }
            EXPECT_EQ(calls, 1);
        }
    }
    // An OpenAI-shaped client asks the Gemini-kind model. The args object must arrive as an
    // arguments string that parses to kWantArgs.
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream);
        auto r = authed(
            "POST", "/v1/chat/completions",
            fmt::format(
                R"({{"model":"gem","stream":{},"tools":[{{"type":"function","function":{{"name":"shell","parameters":{{"type":"object","properties":{{"cmd":{{"type":"string"}}}}}}}}}}],"messages":[{{"role":"user","content":"x"}}]}})",
                stream));
        ASSERT_EQ(r.status, 200) << r.body;
        std::string args, finish;
        if (!stream) {
            auto v = bj::parse(r.body);
            args =
                v.at("choices").at(0).at("message").at("tool_calls").at(0).at("function").at("arguments").as_string();
            finish = v.at("choices").at(0).at("finish_reason").as_string();
        } else {
            for (const auto& [n, d] : events(r.body)) {
                // The [DONE] sentinel is not JSON, so it is skipped before parsing.
                if (d == "[DONE]") continue;
                std::error_code ec;
                auto v = bj::parse(d, ec);
                ASSERT_FALSE(ec) << d;
                for (const auto& c : v.at("choices").as_array()) {
                    if (auto* tc = c.at("delta").as_object().if_contains("tool_calls")) {
                        for (const auto& call : tc->as_array()) args += call.at("function").at("arguments").as_string();
                    }
                    // finish_reason is null on intermediate chunks. Only a string is taken, and
                    // the last one wins.
                    if (c.at("finish_reason").is_string()) finish = c.at("finish_reason").as_string();
                }
            }
        }
        std::error_code ec;
        // If args does not parse, the error code turns this into a null-versus-object mismatch
        // instead of an exception.
        EXPECT_EQ(bj::parse(args, ec), kWantArgs) << r.body;
        EXPECT_EQ(finish, "tool_calls");
    }
    // OpenAI clients keep their own list under /v1/models; Gemini clients get theirs.
    auto openaiList = authed("GET", "/v1/models");
    EXPECT_NE(openaiList.body.find("\"object\":\"list\""), std::string::npos);
    auto geminiList = get("/v1/models", {"x-goog-api-key: " + key});
    EXPECT_NE(geminiList.body.find("\"name\":\"models/gem\""), std::string::npos);
}

// An upstream that answers 200 and then an error event, or nothing, is a failure before
// the first byte: the next candidate answers. After the first byte, a broken upstream ends
// the client's stream with its protocol's error event.
TEST_F(AgentTest, StreamFailoverAndBreakage) {
    // Both replies are 200 streams with no usable content. One carries only an error event, and
    // the other carries only [DONE].
    MockUpstream bad([](const Recorded& rec) {
        if (rec.body.find("empty") != std::string::npos) return Reply::events({"[DONE]"}, "\n");
        return Reply::events({R"({"error":{"message":"quota","type":"rate"}})"}, "\n");
    });
    MockUpstream good(openAIUpstream);
    // The failing upstream is registered with 1 and the working one with 2. Each request is
    // expected to end on pb, with the client never seeing the failed attempt.
    addKeyedProvider("pa", "openai", bad.baseURL(), 1, "m", "u1");
    addKeyedProvider("pb", "openai", good.baseURL(), 2, "m", "u2");
    for (const std::string text : {"error", "empty"}) {
        SCOPED_TRACE(text);
        // The message text also picks which of bad's two replies is sent.
        auto r = anthropic(R"({"model":"m","max_tokens":10,"stream":true,"messages":[{"role":"user","content":")" +
                           text + "\"}]}");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("X-Routed-Via"), "pb/u2");
        auto ev = events(r.body);
        ASSERT_FALSE(ev.empty());
        // The client stream is complete Anthropic framing from start to stop, with nothing left
        // over from the failed attempt.
        EXPECT_EQ(ev.front().first, "message_start");
        EXPECT_EQ(ev.back().first, "message_stop");
    }

    // The break is sent only once the client holds the first piece of the answer, so it
    // comes after the first byte; a relay that held the stream back leaves the request
    // waiting until the client's limit.
    auto firstPiece = std::make_shared<Gate>();
    // The upstream sends one content delta, then malformed data. The third member of the second
    // Chunk is the gate, which the relay opens when the client's receive callback first fires.
    MockUpstream cut([firstPiece](const Recorded&) {
        Reply r = Reply::events({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})"}, "\n");
        r.body.push_back(Chunk{"data: {broken\n\n", {}, firstPiece});
        return r;
    });
    addKeyedProvider("pc", "openai", cut.baseURL(), 1, "c", "u3");
    // This reads the endpoint's error_streak row straight from the router's store for the given
    // provider id.
    auto streak = [&](const std::string& provider) {
        return router->storeNow()
            .db.execAndGet("SELECT error_streak FROM rt_endpoints WHERE provider_id='" + provider + "'")
            .getInt64();
    };
    // 20000 is the client's limit. If the relay held the stream back, the gate would never open
    // and the call would wait that long.
    auto r = httpCall({"POST",
                       url("/v1/messages"),
                       R"({"model":"c","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"x"}]})",
                       {"x-api-key: " + key, "anthropic-version: 2023-06-01", "Content-Type: application/json"},
                       20000,
                       [firstPiece](std::string_view) { firstPiece->open(); }});
    ASSERT_EQ(r.status, 200) << r.error;
    // The open gate shows the first piece reached the client before the malformed data was sent.
    EXPECT_TRUE(firstPiece->isOpen());
    EXPECT_NE(r.body.find("par"), std::string::npos) << r.body;
    auto ev = events(r.body);
    ASSERT_FALSE(ev.empty());
    // The stream must end in an error event, and no message_stop may appear anywhere before it.
    EXPECT_EQ(ev.back().first, "error");
    for (const auto& e : ev) EXPECT_NE(e.first, "message_stop");
    // The break counts against the endpoint like a failure before the first byte would.
    for (int i = 0; i < 250 && streak("pc") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(streak("pc"), 1);

    // The same for a stream passed through to an OpenAI client: an error event after the
    // first chunk, and a connection that drops after it.
    MockUpstream passError([](const Recorded&) {
        return Reply::events({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})",
                              R"({"error":{"message":"overloaded"}})"},
                             "\n");
    });
    // This upstream's reply is marked for reset. resetAfter equals the first chunk's size, so the
    // connection drops right after the "par" event and the 100 filler bytes are never delivered.
    MockUpstream passDrop([](const Recorded&) {
        Reply r;
        r.kind = Reply::Kind::reset;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.body.push_back(Chunk{"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\n"});
        r.body.push_back(Chunk{std::string(100, 'x')});
        r.resetAfter = r.body[0].bytes.size();
        return r;
    });
    addKeyedProvider("pe", "openai", passError.baseURL(), 1, "e", "u4");
    addKeyedProvider("pd", "openai", passDrop.baseURL(), 1, "d", "u5");
    // Both cases pass straight through to an OpenAI-shaped client: "pe" maps to model "e" and "pd"
    // to model "d".
    for (const std::string provider : {"pe", "pd"}) {
        SCOPED_TRACE(provider);
        auto o = post("/v1/chat/completions",
                      R"({"model":")" + std::string(provider == "pe" ? "e" : "d") +
                          R"(","stream":true,"messages":[{"role":"user","content":"x"}]})",
                      {"Authorization: Bearer " + key});
        // The partial content must already have reached the client before the failure, and each
        // failure counts once against its endpoint.
        EXPECT_NE(o.body.find("par"), std::string::npos) << o.body;
        for (int i = 0; i < 250 && streak(provider) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(streak(provider), 1);
    }
}

// No provider is registered in this test, yet both estimates must return 200.
TEST_F(AgentTest, CountTokensEstimatesTheWholeRequest) {
    auto bare = post("/v1/messages/count_tokens",
                     R"({"model":"m","messages":[{"role":"user","content":"hello there"}]})", {"x-api-key: " + key});
    ASSERT_EQ(bare.status, 200) << bare.body;
    auto withTools = post("/v1/messages/count_tokens",
                          R"({"model":"m","system":"You are a careful assistant.",)" + kTools +
                              R"(,"messages":[{"role":"user","content":"hello there"}]})",
                          {"x-api-key: " + key});
    ASSERT_EQ(withTools.status, 200);
    // System text and tools count too, not only the messages.
    EXPECT_GT(bj::parse(withTools.body).at("input_tokens").as_int64(),
              bj::parse(bare.body).at("input_tokens").as_int64() + 10);
    // The Gemini-form countTokens path must also return a positive totalTokens.
    auto g = post("/v1beta/models/m:countTokens", R"({"contents":[{"parts":[{"text":"hello there"}]}]})",
                  {"x-goog-api-key: " + key});
    ASSERT_EQ(g.status, 200);
    EXPECT_GT(bj::parse(g.body).at("totalTokens").as_int64(), 0);
}

TEST_F(AgentTest, AliasesMapAgentModelNames) {
    MockUpstream o(openAIUpstream);
    addKeyedProvider("po", "openai", o.baseURL(), 1, "local-coder", "up-c");
    // "claude-exact" is a real model id on pq and also gets an alias below, which must not apply
    // to it.
    addKeyedProvider("pq", "openai", o.baseURL(), 2, "claude-exact", "up-e");
    auto unknown = anthropic(
        R"({"model":"claude-sonnet-4-5","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    // With no aliases yet, an unknown model id is refused with 404.
    EXPECT_EQ(unknown.status, 404);  // no alias on first start

    struct Row {
        const char* pattern;
        const char* target;
    };
    // Both "claude-*" and "claude-sonnet-*" match sonnet names, so the checks below show which
    // pattern takes precedence.
    for (const Row& a : {Row{"claude-*", "auto"}, Row{"claude-sonnet-*", "local-coder"}, Row{"claude-exact", "auto"}}) {
        auto r = post("/admin/api/aliases", fmt::format(R"({{"pattern":"{}","target":"{}"}})", a.pattern, a.target));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    // A wildcard in the middle of a pattern is rejected with 400.
    EXPECT_EQ(post("/admin/api/aliases", R"({"pattern":"a*b","target":"x"})").status, 400);
    auto list = get("/admin/api/aliases");
    EXPECT_NE(list.body.find(R"("pattern":"claude-sonnet-*")"), std::string::npos);

    // The longest pattern wins; a known model id is never aliased.
    auto sonnet = anthropic(
        R"({"model":"claude-sonnet-4-5","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    // The longer "claude-sonnet-*" pattern wins over "claude-*", so the request lands on po.
    EXPECT_EQ(sonnet.header("X-Routed-Via"), "po/up-c");
    auto exact = anthropic(R"({"model":"claude-exact","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    // The known model id goes to its own provider, pq, despite the alias for it.
    EXPECT_EQ(exact.header("X-Routed-Via"), "pq/up-e");
    auto haiku = anthropic(R"({"model":"claude-haiku-4-5","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    // Only "claude-*" matches haiku, and its auto target still answers.
    EXPECT_EQ(haiku.status, 200);  // through auto

    // The pattern, '*' included, is the last path segment of the DELETE.
    EXPECT_EQ(httpCall({"DELETE", url("/admin/api/aliases/claude-sonnet-*"), "", {}}).status, 200);
    auto after = anthropic(
        R"({"model":"claude-sonnet-4-5","max_tokens":5,"messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(after.status, 200);  // now the claude-* alias: auto
}

}  // namespace
}  // namespace ombrix::testing
