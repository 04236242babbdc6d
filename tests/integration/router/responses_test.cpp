// The Responses API through the in-process router: refusals before anything goes upstream,
// the stateless lookups, a tool loop whole and streamed in front of both upstream kinds,
// failover before the first byte, a stream that breaks after it, and the request log.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "router/admin/store.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

namespace bj = boost::json;

// Decides which answer to give from the request body alone: a body that offers tools but carries
// no tool-role message is a first turn and gets a call to shell with arguments {"cmd":"ls"}, and
// anything else gets the text "done". The streamed call splits the arguments over two deltas,
// "{\"cmd\":" then "\"ls\"}", so the router must join them. Both forms report 3 prompt and 2
// completion tokens.
Reply openAIUpstream(const Recorded& rec) {
    const bool call = rec.body.find("\"tools\"") != std::string::npos &&
                      rec.body.find("\"role\":\"tool\"") == std::string::npos;
    // Streaming is chosen by the body's "stream":true here, whereas the Gemini mock goes by the
    // URL.
    if (rec.body.find("\"stream\":true") != std::string::npos) {
        if (!call) {
            return Reply::events({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"do"}}]})",
                                  R"({"choices":[{"index":0,"delta":{"content":"ne"},"finish_reason":"stop"}]})",
                                  R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
                                 "\n");
        }
        return Reply::events(
            {R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"shell","arguments":"{\"cmd\":"}}]}}]})",
             R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]},"finish_reason":"tool_calls"}]})",
             R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})", "[DONE]"},
            "\n");
    }
    if (!call) {
        return Reply::json(
            200,
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
    }
    return Reply::json(
        200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
             R"({"id":"call_x","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]},)"
             R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})");
}

// Same two-turn logic in Gemini's format: function declarations with no functionResponse part yet
// mean a first turn, which gets a functionCall for shell.
Reply geminiUpstream(const Recorded& rec) {
    const bool call = rec.body.find("functionDeclarations") != std::string::npos &&
                      rec.body.find("functionResponse") == std::string::npos;
    const std::string callAnswer =
        R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"shell","args":{"cmd":"ls"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})";
    const std::string text =
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":"done"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})";
    // Gemini picks streaming by the target path, not a body flag, and this mock passes "\r\n"
    // where the OpenAI mock passes "\n".
    if (rec.target.find("streamGenerateContent") != std::string::npos) {
        if (!call) return Reply::events({text}, "\r\n");
        // The streamed call is preceded by a part marked thought, so the router has to get past a
        // thinking part before it reaches the call.
        return Reply::events(
            {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"let me see","thought":true}]}}]})",
             callAnswer},
            "\r\n");
    }
    return Reply::json(200, call ? callAnswer : text);
}

class ResponsesTest : public RouterFixture {
protected:
    // Every Responses request in these tests goes through the authed helper, so only the post and
    // get calls at the end of the first test go out without the key.
    HttpResult responses(const std::string& body) { return authed("POST", "/v1/responses", body); }
};

// Pulls the JSON after each "data: " prefix up to the next newline; pos + 6 skips the prefix. A
// last line with no newline gives nl as npos, so substr takes the rest and the next find from npos
// ends the loop. Each payload must parse as an object.
std::vector<bj::object> events(const std::string& stream) {
    std::vector<bj::object> out;
    std::size_t pos = 0;
    while ((pos = stream.find("data: ", pos)) != std::string::npos) {
        auto nl = stream.find('\n', pos);
        out.push_back(bj::parse(stream.substr(pos + 6, nl - pos - 6)).as_object());
        pos = nl;
    }
    return out;
}

// An empty param string means the error's param must be JSON null; *param tests only its first
// character.
void expectErrorShape(const HttpResult& r, int status, const char* param, const char* code) {
    EXPECT_EQ(r.status, status) << r.body;
    auto err = bj::parse(r.body).at("error").as_object();
    EXPECT_EQ(err.at("type"), "invalid_request_error");
    EXPECT_FALSE(err.at("message").as_string().empty());
    if (*param) EXPECT_EQ(err.at("param"), param);
    else EXPECT_TRUE(err.at("param").is_null());
    EXPECT_EQ(err.at("code"), code);
}

TEST_F(ResponsesTest, RefusalsNeverReachTheUpstream) {
    // A single provider serves model m, so any refusal that leaked through would show up in this
    // mock's recorded requests.
    MockUpstream o(openAIUpstream);
    addKeyedProvider("po", "openai", o.baseURL(), 1, "m", "up-o");
    struct Case {
        const char* name;
        const char* body;
        const char* param;
        const char* code;
    };
    // Each case checks one validation and the exact param path it blames, e.g. input[0].call_id
    // for an output whose call appears nowhere in the input.
    const Case cases[] = {
        {"not JSON", "model=m", "", "invalid_json"},
        {"no model", R"({"input":"x"})", "model", "missing_required_parameter"},
        {"input of the wrong shape", R"({"model":"m","input":{"text":"x"}})", "input", "invalid_type"},
        {"unknown item", R"({"model":"m","input":[{"type":"hologram"}]})", "input[0].type", "invalid_value"},
        {"output naming no call",
         R"({"model":"m","input":[{"type":"function_call_output","call_id":"c9","output":"x"}]})", "input[0].call_id",
         "invalid_value"},
        {"reference to an item never returned", R"({"model":"m","input":[{"type":"item_reference","id":"msg_1"}]})",
         "input[0].id", "unsupported_value"},
        {"previous response", R"({"model":"m","input":"x","previous_response_id":"resp_1"})", "previous_response_id",
         "unsupported_parameter"},
        {"conversation", R"({"model":"m","input":"x","conversation":{"id":"conv_1"}})", "conversation",
         "unsupported_parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectErrorShape(responses(c.body), 400, c.param, c.code);
    }
    // Lookups by id answer 404 blaming response_id for both GET and DELETE, the same as the
    // input_items listing below.
    for (const std::string method : {"GET", "DELETE"}) {
        SCOPED_TRACE(method);
        expectErrorShape(authed(method, "/v1/responses/resp_123"), 404, "response_id", "not_found");
    }
    expectErrorShape(authed("GET", "/v1/responses/resp_123/input_items"), 404, "response_id", "not_found");
    // Checked only after every refusal and lookup, so one empty list covers all of them.
    EXPECT_TRUE(o.requests().empty());
    // The key guard holds for the whole route.
    EXPECT_EQ(post("/v1/responses", R"({"model":"m","input":"x"})").status, 401);
    // Plain post and get send no key, so both must stop at 401.
    EXPECT_EQ(get("/v1/responses/resp_1").status, 401);
}

TEST_F(ResponsesTest, ToolLoopWholeAndStreamedThroughBothKinds) {
    MockUpstream o(openAIUpstream);
    MockUpstream g(geminiUpstream);
    // The trailing 4096 is the limit the router clamps to: the request below asks for 100000, and
    // the upstream is expected to see max_tokens 4096.
    addKeyedProvider("po", "openai", o.baseURL(), 1, "m-open", "up-o", 4096);
    // The Gemini base URL carries /v1beta, which is why the streamed target checked below begins
    // with it.
    addKeyedProvider("pg", "gemini", g.baseURL() + "/v1beta", 1, "m-gem", "up-g", 4096);
    const std::string tools =
        R"("tools":[{"type":"web_search"},{"type":"function","name":"shell","parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}},{"type":"file_search"}])";
    // Two models, whole and streamed, two turns each: four requests per upstream and eight log
    // rows, in the order whole turn 1, whole turn 2, streamed turn 1, streamed turn 2.
    for (const std::string model : {"m-open", "m-gem"}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(model + (stream ? " streamed" : " whole"));
            // fmt prints the bool as true or false, which are valid JSON; the doubled braces are
            // literal.
            auto r = responses(fmt::format(
                R"({{"model":"{}","stream":{},"store":true,"max_output_tokens":100000,{},"input":"list files"}})",
                model, stream, tools));
            ASSERT_EQ(r.status, 200) << r.body;
            // Only the function tool can be forwarded; the other two are dropped and named in this
            // header in their request order.
            EXPECT_EQ(r.header("X-Ombrix-Dropped-Tools"), "web_search, file_search");
            bj::object answer;
            if (stream) {
                EXPECT_NE(r.header("Content-Type").find("text/event-stream"), std::string::npos);
                auto ev = events(r.body);
                ASSERT_GE(ev.size(), 3u);
                EXPECT_EQ(ev.front().at("type"), "response.created");
                EXPECT_EQ(ev.back().at("type"), "response.completed");
                answer = ev.back().at("response").as_object();
            } else {
                answer = bj::parse(r.body).as_object();
            }
            EXPECT_EQ(answer.at("status"), "completed");
            EXPECT_TRUE(answer.at("id").as_string().starts_with("resp_"));
            const auto& output = answer.at("output").as_array();
            // Keeps the last function_call item, so a reasoning or text item ahead of it in the
            // output does not matter.
            const bj::object* call = nullptr;
            for (const auto& item : output) {
                if (item.at("type") == "function_call") call = &item.as_object();
            }
            ASSERT_NE(call, nullptr) << r.body;
            EXPECT_EQ(call->at("name"), "shell");
            EXPECT_EQ(bj::parse(call->at("arguments").as_string()), bj::parse(R"({"cmd":"ls"})"));
            EXPECT_TRUE(call->at("id").as_string().starts_with("fc_"));
            // 3 prompt plus 2 completion tokens from either mock gives 5.
            EXPECT_EQ(answer.at("usage").at("total_tokens"), 5);

            // The next turn carries the whole conversation, the call's output tied to it. The
            // call itself comes back whole, or (streamed turns) as a reference to the item the
            // router returned.
            const std::string callId(call->at("call_id").as_string());
            // The reference uses the item id (fc_...), not the call_id that the
            // function_call_output uses.
            const std::string callItem =
                stream
                    ? fmt::format(R"({{"type":"item_reference","id":"{}"}})", std::string(call->at("id").as_string()))
                    : fmt::format(
                          R"({{"type":"function_call","call_id":"{}","name":"shell","arguments":"{{\"cmd\":\"ls\"}}"}})",
                          callId);
            // Positional placeholders put the call item at {4}, between the user message and the
            // output, and the call_id at {3}.
            auto done = responses(
                fmt::format(R"({{"model":"{0}","stream":{1},{2},"input":[{{"role":"user","content":"list files"}},{4},)"
                            R"({{"type":"function_call_output","call_id":"{3}","output":"a.txt"}}]}})",
                            model, stream, tools, callId, callItem));
            ASSERT_EQ(done.status, 200) << done.body;
            // The second turn holds a tool result, so both mocks answer with text instead of
            // another call.
            EXPECT_NE(done.body.find("\"text\":\"done\""), std::string::npos) << done.body;
        }
    }
    // What the upstreams were asked: only the function tool, max tokens held at the model's
    // limit, the result tied to its call.
    ASSERT_EQ(o.requests().size(), 4u);
    // Index 0 is the whole first turn for m-open.
    auto first = bj::parse(o.requests()[0].body).as_object();
    EXPECT_EQ(first.at("tools").as_array().size(), 1u);
    EXPECT_EQ(first.at("max_tokens"), 4096);
    // store is a Responses field and does not reach the chat completions body.
    EXPECT_FALSE(first.contains("store"));
    // Index 1 is the whole second turn; its last message must be the tool result tied to the
    // upstream's call_x.
    auto second = bj::parse(o.requests()[1].body).at("messages").as_array();
    EXPECT_EQ(second.back().at("role"), "tool");
    EXPECT_EQ(second.back().at("tool_call_id"), "call_x");
    ASSERT_EQ(g.requests().size(), 4u);
    EXPECT_EQ(bj::parse(g.requests()[0].body).at("generationConfig").at("maxOutputTokens"), 4096);
    // Index 2 is the first streamed turn, which must use the streaming method with alt=sse.
    EXPECT_EQ(g.requests()[2].target, "/v1beta/models/up-g:streamGenerateContent?alt=sse");
    // contents are the user text, the model's call and the function response; the input gave only
    // a call_id, so the name shell had to be recovered from the call.
    EXPECT_EQ(bj::parse(g.requests()[1].body).at("contents").at(2).at("parts").at(0).at("functionResponse").at("name"),
              "shell");

    // The request log shows the surface.
    auto rows = router::listLogs(router->storeNow());
    ASSERT_TRUE(rows);
    // Eight rows, one per upstream request made above.
    ASSERT_EQ(rows->size(), 8u);
    for (const auto& row : *rows) EXPECT_EQ(row.surface, "responses");
    // The same field also has to show through the admin API's JSON.
    auto logs = get("/admin/api/logs");
    EXPECT_NE(logs.body.find("\"surface\":\"responses\""), std::string::npos) << logs.body;
}

TEST_F(ResponsesTest, FailoverBeforeTheFirstByteAndBreakageAfter) {
    // Answers with an event carrying an error object, so the failure is only found by reading the
    // stream before anything has gone to the client.
    MockUpstream bad([](const Recorded&) { return Reply::events({R"({"error":{"message":"quota"}})"}, "\n"); });
    MockUpstream busy([](const Recorded&) { return Reply::json(503, R"({"error":{"message":"busy"}})"); });
    MockUpstream good(openAIUpstream);
    addKeyedProvider("pa", "openai", bad.baseURL(), 1, "m", "u1");
    addKeyedProvider("pb", "openai", busy.baseURL(), 2, "m", "u2");
    addKeyedProvider("pc", "openai", good.baseURL(), 3, "m", "u3");
    // pa and pb both fail before the first byte, so the request lands on pc, named in X-Routed-Via
    // as provider/upstream model.
    auto r = responses(R"({"model":"m","stream":true,"input":"hi"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Routed-Via"), "pc/u3");
    auto ev = events(r.body);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front().at("type"), "response.created");
    EXPECT_EQ(ev.back().at("type"), "response.completed");
    // The two streamed deltas "do" and "ne" must be joined into the single text "done".
    EXPECT_EQ(ev.back().at("response").at("output").at(0).at("content").at(0).at("text"), "done");

    // The break is sent only once the client holds the first piece of the answer, so it
    // comes after the first byte; a relay that held the stream back leaves the request
    // waiting until the client's limit.
    auto firstPiece = std::make_shared<Gate>();
    MockUpstream cut([firstPiece](const Recorded&) {
        Reply reply = Reply::events({R"({"choices":[{"index":0,"delta":{"content":"par"}}]})"}, "\n");
        // The malformed JSON after a valid delta makes the break happen mid-stream, once the 200
        // and the first piece are already sent.
        reply.body.push_back(Chunk{"data: {broken\n\n", {}, firstPiece});
        return reply;
    });
    addKeyedProvider("pd", "openai", cut.baseURL(), 1, "c", "u4");
    // The callback opens the gate on the first data received; 20000 is the client's limit that a
    // held-back stream would run into.
    auto broken = httpCall({"POST",
                            url("/v1/responses"),
                            R"({"model":"c","stream":true,"input":"x"})",
                            {"Authorization: Bearer " + key, "Content-Type: application/json"},
                            20000,
                            [firstPiece](std::string_view) { firstPiece->open(); }});
    ASSERT_EQ(broken.status, 200) << broken.error;
    // An open gate proves the client saw data before the break was sent.
    EXPECT_TRUE(firstPiece->isOpen());
    EXPECT_NE(broken.body.find("par"), std::string::npos) << broken.body;
    auto bev = events(broken.body);
    ASSERT_FALSE(bev.empty());
    // Once the status is committed, a break is reported as a final response.failed event instead
    // of an HTTP error.
    EXPECT_EQ(bev.back().at("type"), "response.failed");
    EXPECT_EQ(bev.back().at("response").at("status"), "failed");
    for (const auto& e : bev) EXPECT_NE(e.at("type"), "response.completed");

    // No candidate at all: the Responses error shape with the relay's status.
    auto none = responses(R"({"model":"nothing-here","input":"x"})");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(bj::parse(none.body).at("error").at("code"), "model_not_found");
}

}  // namespace
}  // namespace ombrix::testing
