// The Anthropic Messages and Gemini client surfaces end to end: the in-process router in
// front of mock upstreams of both kinds on loopback.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <functional>

#include "router/admin/store.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

namespace bj = boost::json;

const std::string kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"up",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello <you>"},"finish_reason":"length"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})";
// A gemini-kind answer split into two text parts. Through the Anthropic surface they join into
// "Gemini", and SAFETY becomes the "refusal" stop reason.
const std::string kGeminiAnswer =
    R"({"candidates":[{"content":{"parts":[{"text":"Gem"},{"text":"ini"}],"role":"model"},"finishReason":"SAFETY"}],)"
    R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":10}})";

// What the Anthropic surface answers for kCompletion.
const std::string kMessage =
    R"({"content":[{"text":"Hello \u003cyou\u003e","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant",)"
    R"("stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":11,"output_tokens":5}})";

// Each test gets the fixture's fresh database, so providers added in one test are never seen by
// another.
class SurfaceTest : public RouterFixture {
protected:
    // Writes the same rows as addKeyedProvider, but with a chosen key. An empty apiKey writes no
    // key row, for the "no key configured" case. The default output limit is 8192.
    void addProvider(const std::string& id, const std::string& kind, const std::string& base, int sort,
                     const std::string& model, const std::string& upModel, const std::string& apiKey,
                     std::int64_t maxOutput = 8192) {
        exec(fmt::format("INSERT INTO rt_providers VALUES('{0}','{0} name','{1}','{2}','','','',{3})", id, kind, base,
                         sort));
        exec(
            fmt::format("INSERT OR IGNORE INTO "
                        "rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
                        "VALUES('{0}','{0}','{0} shown','maker','[\"chat\"]','[]',8192,{1},'')",
                        model, maxOutput));
        exec(
            fmt::format("INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                        "VALUES('{}','{}','{}',0,0,0,'','')",
                        model, id, upModel));
        if (!apiKey.empty())
            exec(fmt::format("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('{}','{}')", id, apiKey));
    }
    void clearCatalog() {
        exec("DELETE FROM rt_providers; DELETE FROM rt_endpoints; DELETE FROM rt_provider_keys; DELETE FROM rt_models");
    }
    // The Anthropic surface, keyed by x-api-key.
    HttpResult anthropic(const std::string& body) {
        return post("/v1/messages", body, {"x-api-key: " + key, "Content-Type: application/json"});
    }
    // The Gemini surface, keyed by the key query parameter. modelAction is "model:action", and
    // query must start with "&" because "?key=" has already opened the query string.
    HttpResult gemini(const std::string& modelAction, const std::string& body, const std::string& query = "") {
        return post("/v1beta/models/" + modelAction + "?key=" + key + query, body, {"Content-Type: application/json"});
    }
    // Reads the first column of the first row as an integer; used for counts and single stored
    // values.
    long long scalar(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getInt64(); }
};

// Splits an event stream into (event name or "", data) pairs.
std::vector<std::pair<std::string, std::string>> events(const std::string& stream) {
    // A blank line closes an event and emits whatever name and data were gathered, even if both
    // are empty. Several data lines join with no separator. A last event with no blank line after
    // it is not emitted, and "\r" is not stripped. For example, "event: a\ndata: {}\n\n" gives one
    // pair ("a", "{}").
    std::vector<std::pair<std::string, std::string>> out;
    std::string name, data;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        auto nl = stream.find('\n', pos);
        if (nl == std::string::npos) nl = stream.size();
        std::string line = stream.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty()) {
            out.emplace_back(name, data);
            name.clear();
            data.clear();
        } else if (line.rfind("event: ", 0) == 0) {
            // 7 is the length of "event: "; 6, below, is the length of "data: ".
            name = line.substr(7);
        } else if (line.rfind("data: ", 0) == 0) {
            data += line.substr(6);
        }
    }
    return out;
}

TEST_F(SurfaceTest, AnthropicThroughOpenAIKind) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "up-m1", "ko");
    // max_tokens 0 is sent to see 4096 go upstream. The request also has two system blocks, text
    // split around an image, and a tool_result turn, to check how content is flattened.
    const std::string request =
        R"({"model":"m1","max_tokens":0,"stream":false,"temperature":0.2,)"
        R"("system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],)"
        R"("messages":[{"role":"user","content":[{"type":"text","text":"x"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},{"type":"text","text":"y"}]},)"
        R"({"role":"assistant","content":[{"type":"tool_result","content":"r"}]}]})";
    auto r = anthropic(request);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kMessage);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Routed-Via"), "po/up-m1");

    ASSERT_EQ(up.requests().size(), 1u);
    const Recorded got = up.requests()[0];
    // The upstream sees the provider's key "ko", never the client's.
    EXPECT_EQ(got.header("Authorization"), "Bearer ko");
    EXPECT_FALSE(got.hasHeader("x-api-key"));  // the client's key never leaves the machine
    // The first conversion's body, with the sampling setting carried along.
    EXPECT_EQ(
        got.body,
        R"({"max_tokens":4096,"messages":[{"content":"AB","role":"system"},)"
        R"({"content":[{"text":"xy","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"},)"
        R"({"content":"","role":"assistant"}],"model":"up-m1","stream":false,"temperature":0.2})");
    // Usage and the request log's row are queued after the reply, together, so the usage row
    // coming in shows that this request's writes have been queued; scalar() then waits for
    // everything queued before it reads.
    for (int i = 0; i < 250 && scalar("SELECT COUNT(*) FROM rt_usage") == 0; ++i) {
        // Polls up to 250 times at 20 ms, about 5 s, then reads the counts anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Expects one usage row for "po" counting one request, and one log row tagged anthropic.
    EXPECT_EQ(scalar("SELECT requests FROM rt_usage WHERE provider_id='po'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs WHERE surface='anthropic'"), 1);
}

// Agent traffic shows in the request log like chat completions do: every client API writes
// one row per request, with the client's model, what answered, the status, the stream flag,
// the error of a failed request, and which API it was.
TEST_F(SurfaceTest, EveryClientAPIWritesItsLogRow) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    // Every call to this upstream fails with 503, so model mb has no working endpoint.
    MockUpstream busy([](const Recorded&) { return Reply::json(503, R"({"error":{"message":"busy"}})"); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "up-m1", "ko");
    addProvider("pb", "openai", busy.baseURL(), 2, "mb", "up-mb", "kb");
    const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
    const std::string contents = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
    struct Case {
        const char* name;
        std::function<HttpResult()> send;
        int status;
        std::string model, provider, upstream, surface;
        bool stream;
        bool failed;
    };
    // The OpenAI chat surface logs an empty surface name. Failed requests log no provider or
    // upstream. An unknown Gemini model fails with 404 and names no provider.
    const Case cases[] = {
        {"Anthropic whole", [&] { return anthropic(R"({"model":"m1","max_tokens":64,)" + hi + "}"); }, 200, "m1", "po",
         "up-m1", "anthropic", false, false},
        {"Anthropic streamed", [&] { return anthropic(R"({"model":"m1","max_tokens":64,"stream":true,)" + hi + "}"); },
         200, "m1", "po", "up-m1", "anthropic", true, false},
        {"Anthropic, every upstream busy", [&] { return anthropic(R"({"model":"mb","max_tokens":64,)" + hi + "}"); },
         503, "mb", "", "", "anthropic", false, true},
        {"Gemini whole", [&] { return gemini("m1:generateContent", contents); }, 200, "m1", "po", "up-m1", "gemini",
         false, false},
        {"Gemini streamed", [&] { return gemini("m1:streamGenerateContent", contents, "&alt=sse"); }, 200, "m1", "po",
         "up-m1", "gemini", true, false},
        {"Gemini, no such model", [&] { return gemini("nothing:generateContent", contents); }, 404, "nothing", "", "",
         "gemini", false, true},
        {"OpenAI chat",
         [&] {
             return post("/v1/chat/completions", R"({"model":"m1",)" + hi + "}",
                         {"Authorization: Bearer " + key, "Content-Type: application/json"});
         },
         200, "m1", "po", "up-m1", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The highest log id before the call; COALESCE turns an empty table into 0.
        const long long before = scalar("SELECT COALESCE(MAX(id), 0) FROM rt_logs");
        auto r = c.send();
        ASSERT_EQ(r.status, c.status) << r.body;
        // The row may trail the reply.
        for (int i = 0; i < 250 && scalar("SELECT COALESCE(MAX(id), 0) FROM rt_logs") == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reads one row from listLogs. The count check below confirms exactly one row was added
        // after before, so that row is this request's.
        auto rows = router::listLogs(router->storeNow(), 1);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        const auto& row = rows->front();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs WHERE id > " + std::to_string(before)), 1);
        EXPECT_EQ(row.model, c.model);
        EXPECT_EQ(row.provider, c.provider);
        EXPECT_EQ(row.upstream, c.upstream);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.stream, c.stream);
        EXPECT_EQ(row.surface, c.surface);
        // A row's error text is empty exactly when the request succeeded.
        EXPECT_EQ(row.error.empty(), !c.failed) << row.error;
    }
    // No Host header is set here, so curl sends the loopback address and the local-only guard lets
    // the admin API through. The listing must show rows from both client APIs.
    auto logs = get("/admin/api/logs");
    for (const char* surface : {"anthropic", "gemini"}) {
        EXPECT_NE(logs.body.find(fmt::format("\"surface\":\"{}\"", surface)), std::string::npos) << logs.body;
    }
}

// The router asks the upstream for a stream, gets one whole JSON answer, and still delivers it as
// the six Anthropic stream events.
TEST_F(SurfaceTest, AnthropicStreamFromAnUpstreamThatAnswersWhole) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "up-m1", "ko");
    auto r = anthropic(R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.header("X-Routed-Via"), "po/up-m1");
    // The upstream was asked for a stream; it answered whole, so that answer is streamed.
    EXPECT_NE(up.requests().at(0).body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
              std::string::npos);

    auto ev = events(r.body);
    std::vector<std::string> names;
    for (const auto& [n, d] : ev) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                               "content_block_stop", "message_delta", "message_stop"}));
    // The size is asserted after the names, so a wrong count first shows which events came, and
    // the indexing below stays in range.
    ASSERT_EQ(ev.size(), 6u);
    // ev[2] is content_block_delta, which carries the whole text at once; ev[4] is message_delta
    // with the stop reason and the output token count.
    EXPECT_EQ(bj::parse(ev[2].second).at("delta").at("text").as_string(), "Hello <you>");
    auto delta = bj::parse(ev[4].second);
    EXPECT_EQ(delta.at("delta").at("stop_reason").as_string(), "max_tokens");
    EXPECT_EQ(delta.at("usage").at("output_tokens").as_int64(), 5);
}

TEST_F(SurfaceTest, GeminiKindAnswersBothSurfaces) {
    MockUpstream g([](const Recorded&) { return Reply::json(200, kGeminiAnswer); });
    // The base URL ends in "/v1beta/"; the expected target shows the request path is built without
    // a doubled slash.
    addProvider("pg", "gemini", g.baseURL() + "/v1beta/", 1, "m1", "gem-up", "kg");

    // max_tokens 9 becomes maxOutputTokens 9, and the string system "S" becomes systemInstruction.
    auto a = anthropic(R"({"model":"m1","max_tokens":9,"system":"S","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("X-Routed-Via"), "pg/gem-up");
    EXPECT_EQ(
        a.body,
        R"({"content":[{"text":"Gemini","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant",)"
        R"("stop_reason":"refusal","stop_sequence":null,"type":"message","usage":{"input_tokens":4,"output_tokens":6}})");
    auto req = g.requests().at(0);
    EXPECT_EQ(req.target, "/v1beta/models/gem-up:generateContent");
    EXPECT_EQ(req.header("x-goog-api-key"), "kg");
    // Members go out in name order (contents, generationConfig, systemInstruction), whatever order
    // the client used.
    EXPECT_EQ(req.body,
              R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":9},)"
              R"("systemInstruction":{"parts":[{"text":"S"}]}})");

    // The Gemini surface passes a gemini-kind answer on as it came.
    auto gm = gemini(
        "m1:generateContent",
        R"({"systemInstruction":{"parts":[{"text":"x"},{"text":"y"}]},"generationConfig":{"temperature":1},)"
        R"("contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a"},{"text":"b"}]}]})");
    ASSERT_EQ(gm.status, 200) << gm.body;
    EXPECT_EQ(gm.body, kGeminiAnswer);
    EXPECT_EQ(gm.header("Content-Type"), "application/json");
    EXPECT_EQ(gm.header("X-Routed-Via"), "pg/gem-up");
    EXPECT_EQ(g.requests().at(1).body,
              R"({"contents":[{"parts":[{"text":"q"}],"role":"user"},{"parts":[{"text":"ab"}],"role":"model"}],)"
              R"("generationConfig":{"temperature":1},"systemInstruction":{"parts":[{"text":"xy"}]}})");
}

// What the upstream that answered could not be given is named in X-Ombrix-Dropped: a
// Gemini client's safetySettings reach a gemini-kind upstream as they came, and are named
// where an openai-kind one answers; a failed candidate's names do not stay behind.
TEST_F(SurfaceTest, DroppedMembersAreNamedForTheUpstreamThatAnswered) {
    MockUpstream o([](const Recorded&) { return Reply::json(200, kCompletion); });
    MockUpstream busy(
        [](const Recorded&) { return Reply::json(503, R"({"error":{"message":"busy","type":"server_error"}})"); });
    MockUpstream g([](const Recorded&) { return Reply::json(200, kGeminiAnswer); });
    addProvider("po", "openai", o.baseURL(), 1, "mo", "up-o", "ko");
    // mg has two endpoints. pb (sort 1, always busy) is tried before pg (sort 2), fails, and pg
    // answers.
    addProvider("pb", "openai", busy.baseURL(), 1, "mg", "up-b", "kb");
    addProvider("pg", "gemini", g.baseURL(), 2, "mg", "up-g", "kg");
    const std::string safety = R"([{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}])";
    const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"safetySettings":)" + safety +
                             "}";

    // mo's only endpoint is openai-kind, which cannot take safetySettings, so the member is left
    // out of the relayed body and named in the header.
    auto named = gemini("mo:generateContent", body);
    ASSERT_EQ(named.status, 200) << named.body;
    EXPECT_EQ(named.header("X-Ombrix-Dropped"), "safetySettings");
    EXPECT_EQ(o.requests().at(0).body.find("safety"), std::string::npos);

    auto carried = gemini("mg:generateContent", body);
    ASSERT_EQ(carried.status, 200) << carried.body;
    EXPECT_EQ(carried.header("X-Routed-Via"), "pg/up-g");
    // Empty because the upstream that answered took safetySettings; the failed busy candidate
    // would have dropped it, but its names are not kept.
    EXPECT_EQ(carried.header("X-Ombrix-Dropped"), "");
    ASSERT_EQ(busy.requests().size(), 1u);
    EXPECT_EQ(boost::json::parse(g.requests().at(0).body).at("safetySettings"), boost::json::parse(safety));

    // Through an openai-kind upstream, the Anthropic surface names metadata as dropped.
    auto a = anthropic(
        R"({"model":"mo","max_tokens":9,"metadata":{"user_id":"u"},"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("X-Ombrix-Dropped"), "metadata");
}

TEST_F(SurfaceTest, GeminiThroughOpenAIKind) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    // The catalog id is "gemini-2.5-flash", served upstream as "up-f" by an openai-kind provider.
    addProvider("po", "openai", up.baseURL(), 1, "gemini-2.5-flash", "up-f", "ko");
    const std::string request =
        R"({"contents":[{"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/jpeg","data":"/9j/"}}]}]})";
    // finish_reason "length" maps to MAX_TOKENS. The usage members appear in name order, not in
    // the order the upstream sent them.
    const std::string wantAnswer =
        R"({"candidates":[{"content":{"parts":[{"text":"Hello \u003cyou\u003e"}],"role":"model"},"finishReason":"MAX_TOKENS"}],)"
        R"("usageMetadata":{"candidatesTokenCount":5,"promptTokenCount":11,"totalTokenCount":16}})";

    struct Case {
        const char* name;
        std::string modelAction;
        std::string query;
        std::string wantType;
        std::string wantBody;
    };
    // A bare model name with no action is answered like generateContent. streamGenerateContent
    // without alt=sse answers with a JSON array holding the one answer. With alt=sse it answers
    // with a single data event.
    const Case cases[] = {
        {"plain", "gemini-2.5-flash:generateContent", "", "application/json", wantAnswer},
        {"no action", "gemini-2.5-flash", "", "application/json", wantAnswer},
        {"stream as a JSON array", "gemini-2.5-flash:streamGenerateContent", "", "application/json",
         "[" + wantAnswer + "]"},
        {"stream as events", "gemini-2.5-flash:streamGenerateContent", "&alt=sse", "text/event-stream; charset=utf-8",
         "data: " + wantAnswer + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = gemini(c.modelAction, request, c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, c.wantBody);
        EXPECT_EQ(r.header("Content-Type"), c.wantType);
        EXPECT_EQ(r.header("X-Routed-Via"), "po/up-f");
    }
    // Both answer actions relay the same complete request; both stream actions ask for a
    // stream (and the upstream answered whole, so that answer was streamed).
    const auto requests = up.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Calls arrive in case order, so indices 0 and 1 are the whole actions and 2 and 3 the
    // streamed ones. inlineData becomes a data: URL image part in each.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& req = requests[i];
        EXPECT_EQ(req.target, "/chat/completions");
        const std::string stream = i < 2 ? R"("stream":false)"
                                         : R"("stream":true,"stream_options":{"include_usage":true})";
        EXPECT_EQ(
            req.body,
            R"({"messages":[{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"}],"role":"user"}],)"
            R"("model":"up-f",)" +
                stream + "}");
    }
}

// A plain chat asking more output than the model's limit (1024 here) is held at the limit
// on every surface and toward both kinds; the rest of the request goes out as before. So
// is the default an Anthropic request without max_tokens gets (4096).
TEST_F(SurfaceTest, PlainChatsAreHeldAtTheModelsOutputLimit) {
    MockUpstream o([](const Recorded&) { return Reply::json(200, kCompletion); });
    MockUpstream g([](const Recorded&) { return Reply::json(200, kGeminiAnswer); });
    // Both providers use an output limit of 1024 for their model.
    addProvider("po", "openai", o.baseURL(), 1, "mo", "up-o", "ko", 1024);
    addProvider("pg", "gemini", g.baseURL(), 1, "mg", "up-g", "kg", 1024);
    struct Case {
        const char* name;
        std::function<HttpResult()> call;
        MockUpstream* upstream;
        std::string wantBody;
    };
    // The model name is a "%" at index 10, right after the ten characters {"model":". model("mo")
    // keeps those ten, inserts "mo" and resumes at index 11, giving
    // {"model":"mo","max_tokens":32000,...}.
    const std::string chat = R"({"model":"%","max_tokens":32000,"messages":[{"role":"user","content":"hi"}]})";
    auto model = [&](const std::string& m) { return chat.substr(0, 10) + m + chat.substr(11); };
    // The Anthropic-surface bodies carry "stream":false, but the OpenAI surface's do not. The
    // default-bound case has no max_tokens, so its 4096 default is held at 1024 as well.
    const Case cases[] = {
        {"Anthropic surface, openai kind", [&] { return anthropic(model("mo")); }, &o,
         R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"up-o","stream":false})"},
        {"Anthropic surface, default bound",
         [&] { return anthropic(R"({"model":"mo","messages":[{"role":"user","content":"hi"}]})"); }, &o,
         R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"up-o","stream":false})"},
        {"Anthropic surface, gemini kind", [&] { return anthropic(model("mg")); }, &g,
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024}})"},
        {"Gemini surface, openai kind",
         [&] {
             return gemini(
                 "mo:generateContent",
                 R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":32000}})");
         },
         &o, R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"up-o","stream":false})"},
        {"OpenAI surface, openai kind",
         [&] { return post("/v1/chat/completions", model("mo"), {"Authorization: Bearer " + key}); }, &o,
         R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"up-o"})"},
        {"OpenAI surface, gemini kind",
         [&] { return post("/v1/chat/completions", model("mg"), {"Authorization: Bearer " + key}); }, &g,
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before and after shows each call reached exactly the intended upstream, exactly
        // once.
        const std::size_t before = c.upstream->requests().size();
        auto r = c.call();
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(c.upstream->requests().size(), before + 1);
        EXPECT_EQ(c.upstream->requests().back().body, c.wantBody);
    }
}

// A 200 that holds no answer is the endpoint's fault on every surface, whole or streamed:
// with no other candidate the client hears so in its own error shape.
TEST_F(SurfaceTest, AnswersThatAreNoAnswersFailOver) {
    // A 200 whose body is only an error object, from m1's only endpoint.
    const std::string odd = R"({"error":{"message":"quota gone"}})";
    MockUpstream up([&](const Recorded&) { return Reply::json(200, odd); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "u", "ko");
    auto a = anthropic(R"({"model":"m1","messages":[]})");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(bj::parse(a.body).at("type").as_string(), "error");
    auto g = gemini("m1:generateContent", "{}");
    EXPECT_EQ(g.status, 502);
    EXPECT_EQ(bj::parse(g.body).at("error").at("status").as_string(), "UNAVAILABLE");
    // The streamed request also gets a plain 502, so the failure is found before any 200 stream
    // begins.
    auto s = anthropic(R"({"model":"m1","stream":true,"messages":[]})");
    EXPECT_EQ(s.status, 502);
    // One upstream call per request: with a single candidate, nothing is retried.
    EXPECT_EQ(up.requests().size(), 3u);
}

// A request that no model the router may pick can serve (here: tools or an image, for an
// alias whose model has neither, and for auto) is refused in its API's shape, naming what it
// needed, before anything is sent and without taking a window slot; named, the same model is
// tried as the client chose.
TEST_F(SurfaceTest, NothingFitsIsRefusedBeforeSending) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    // bare is registered with an empty capabilities list, so it offers neither tools nor vision.
    addProvider("po", "openai", up.baseURL(), 1, "bare", "up-bare", "ko");
    // The alias pattern sends helper-1 and helper-2 to bare.
    exec("INSERT INTO rt_model_aliases(pattern,target) VALUES('helper-*','bare')");
    const std::string tools = R"("tools":[{"name":"ls","description":"lists","input_schema":{"type":"object"}}])";
    struct Case {
        const char* name;
        std::function<HttpResult()> send;
        std::string body;
        std::string shape;  // the API's error type or status
    };
    // Only this start of the message is checked; the message goes on past it.
    const std::string needTools = "no enabled model with tools and a context of at least ";
    const Case cases[] = {
        {"Anthropic, tools, alias",
         [&] {
             return anthropic(R"({"model":"helper-1","max_tokens":64,"messages":[{"role":"user","content":"hi"}],)" +
                              tools + "}");
         },
         R"({"error":{"message":")" + needTools, R"("type":"invalid_request_error")"},
        {"Gemini, tools, auto",
         [&] {
             return gemini("auto:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
                                                   R"("tools":[{"functionDeclarations":[{"name":"ls"}]}]})");
         },
         R"({"error":{"message":")" + needTools, R"("status":"INVALID_ARGUMENT")"},
        {"OpenAI, image, alias",
         [&] {
             return post(
                 "/v1/chat/completions",
                 R"({"model":"helper-2","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}]})",
                 {"Authorization: Bearer " + key, "Content-Type: application/json"});
         },
         R"({"error":{"message":"no enabled model with vision and a context of at least )",
         R"("type":"ombrix_route_error")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.send();
        EXPECT_EQ(r.status, 400);
        // Strips the {"error":{"message":" prefix from c.body and searches for the rest, so the
        // check covers the message text whatever envelope each API puts around it.
        EXPECT_NE(r.body.find(c.body.substr(std::string(R"({"error":{"message":")").size())), std::string::npos)
            << r.body;
        // Every refusal also says "has a key" in its text.
        EXPECT_NE(r.body.find("has a key"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(c.shape), std::string::npos) << r.body;
    }
    EXPECT_EQ(up.requests().size(), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_usage"), 0) << "no window slot was taken";

    // Named, the model is the client's choice, and its upstream says for itself what it lacks.
    auto named = anthropic(R"({"model":"bare","max_tokens":64,"messages":[{"role":"user","content":"hi"}],)" + tools +
                           "}");
    EXPECT_EQ(named.status, 200) << named.body;
    EXPECT_EQ(up.requests().size(), 1u);
}

TEST_F(SurfaceTest, FailureBodies) {
    MockUpstream refuse([](const Recorded&) { return Reply::json(401, R"({"error":"bad key"})"); });
    MockUpstream busy([](const Recorded&) { return Reply::json(503, "{}"); });
    addProvider("pr", "openai", refuse.baseURL(), 1, "refused", "u", "k");
    addProvider("pb", "gemini", busy.baseURL(), 1, "busy", "u", "k");
    // pk points at the same busy upstream, but it has no key row.
    addProvider("pk", "openai", busy.baseURL(), 1, "keyless", "u", "");

    struct Case {
        const char* name;
        std::string model;
        int status;
        std::string message;
        std::string anthropicType, geminiStatus;
    };
    // "ghost" is in no table, so it has no candidate at all.
    const Case cases[] = {
        {"no candidate", "ghost", 404, "模型 ghost 无可用端点：请先在管理界面填入对应提供商的免费密钥",
         "not_found_error", "NOT_FOUND"},
        {"refused key: the only candidate failed, with the upstream's words", "refused", 401,
         "提供商 pr name 返回 401，切换下一个端点: bad key", "authentication_error", "UNAUTHENTICATED"},
        {"every candidate busy", "busy", 503, "提供商 pb name 返回 503，切换下一个端点", "api_error", "UNAVAILABLE"},
        {"no key", "keyless", 502, "提供商 pk name 尚未配置密钥", "api_error", "UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // stream:true is asked, yet a failure comes back as one plain JSON body. The doubled
        // braces are literal braces in fmt.
        auto a = anthropic(fmt::format(R"({{"model":"{}","stream":true,"messages":[]}})", c.model));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, fmt::format(R"({{"error":{{"message":"{}","type":"{}"}},"type":"error"}})", c.message,
                                      c.anthropicType));
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        // Empty, since no upstream answered.
        EXPECT_EQ(a.header("X-Routed-Via"), "");
        // The refused key holds its endpoint out; taken back here so the next surface meets it too.
        exec("UPDATE rt_endpoints SET cooldown_until = 0, quarantine_reason = NULL, quarantine_message = NULL");

        // The Gemini stream call gets the same status and message in Gemini's error shape, with
        // the code repeated inside.
        auto g = gemini(c.model + ":streamGenerateContent", "{}", "&alt=sse");
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.body, fmt::format(R"({{"error":{{"code":{},"message":"{}","status":"{}"}}}})", c.status, c.message,
                                      c.geminiStatus));
    }
    // pr failed once on each surface. The reset above clears cooldown and quarantine but not
    // error_streak, so the streak reaches 2.
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pr'"), 2);
}

TEST_F(SurfaceTest, BadInput) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "u", "ko");
    addProvider("pa", "openai", up.baseURL(), 2, "auto-only", "u", "ko");

    const std::string refusedAnthropic =
        R"({"error":{"message":"无法解析 Anthropic 请求","type":"invalid_request_error"},"type":"error"})";
    // 8 << 20 gives 8 MiB of content, under the fixture's 32 MiB body limit, so the body reaches
    // the surface and goes through.
    const std::string huge = R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(8 << 20, 'x') +
                             "\"}]}";
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    // Every 400 carries the same body whatever the fault. 100000 '[' go past the JSON reader's
    // nesting depth. Invalid UTF-8 inside a string is accepted and relayed.
    const Case anthropicCases[] = {
        {"not JSON", "hello", 400},
        {"empty body", "", 400},
        {"top-level list", "[1]", 400},
        {"null", "null", 400},
        {"nested past the reader's depth", std::string(100000, '['), 400},
        {"model of the wrong type", R"({"model":5,"messages":[]})", 400},
        {"messages not a list", R"({"model":"m1","messages":{}})", 400},
        {"stream not a boolean", R"({"model":"m1","messages":[],"stream":"yes"})", 400},
        {"fractional max_tokens", R"({"model":"m1","messages":[],"max_tokens":1.5})", 400},
        {"broken UTF-8 goes through", "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}",
         200},
        {"huge body goes through", huge, 200},
    };
    for (const auto& c : anthropicCases) {
        SCOPED_TRACE(c.name);
        auto r = anthropic(c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(r.body, refusedAnthropic);
        }
    }

    // A Gemini body that is no JSON object is refused, in Gemini's error shape, before any
    // upstream sees it; counting its tokens too. Members of the wrong type read as absent.
    const std::size_t sent = up.requests().size();
    struct GeminiCase {
        const char* name;
        std::string action;
        std::string body;
        int status;
        std::string error;
    };
    const std::string notObject =
        R"({"error":{"code":400,"message":"请求体不是 JSON 对象","status":"INVALID_ARGUMENT"}})";
    // countTokens refuses a non-object body too. An empty model name before ':' gets its own
    // message. An unknown action is a 404 that names it. Both embedding actions answer 501 with a
    // body pointing to /v1/embeddings.
    const GeminiCase geminiCases[] = {
        {"not JSON", "m1:generateContent", "not json \xff", 400, notObject},
        {"null", "m1:generateContent", "null", 400, notObject},
        {"empty body", "m1:streamGenerateContent", "", 400, notObject},
        {"too deep", "m1:generateContent", std::string(100000, '['), 400, notObject},
        {"counting garbage", "m1:countTokens", "garbage", 400, notObject},
        {"no model", ":generateContent", "{}", 400,
         R"({"error":{"code":400,"message":"缺少模型名","status":"INVALID_ARGUMENT"}})"},
        {"unknown action", "m1:predictLongRunning", "{}", 404,
         R"({"error":{"code":404,"message":"未知的方法：predictLongRunning","status":"NOT_FOUND"}})"},
        {"embeddings", "m1:embedContent", "{}", 501, ""},
        {"batch embeddings", "m1:batchEmbedContents", "{}", 501, ""},
    };
    for (const auto& c : geminiCases) {
        SCOPED_TRACE(c.name);
        auto r = gemini(c.action, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, c.error);
        } else {
            EXPECT_NE(r.body.find("/v1/embeddings"), std::string::npos);
        }
    }
    EXPECT_EQ(up.requests().size(), sent);
    // contents "x" and systemInstruction "s" have the wrong types and read as absent, so the
    // upstream gets an empty message list.
    EXPECT_EQ(gemini("m1:generateContent", R"({"contents":"x","systemInstruction":"s"})").status, 200);
    EXPECT_EQ(up.requests().back().body, R"({"messages":[],"model":"u","stream":false})");
    EXPECT_EQ(get("/healthz").status, 200);
}

// Each case hits both generateContent and the model list. A wrong key from any source fails, even
// when another source holds the right one.
TEST_F(SurfaceTest, KeySources) {
    MockUpstream up([](const Recorded&) { return Reply::json(200, kCompletion); });
    addProvider("po", "openai", up.baseURL(), 1, "m1", "u", "ko");
    const std::string wrong = "ombrix-ffffffffffffffffffffffffffffffffffffffffffffffff";
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> headers;
        long want;
    };
    const Case cases[] = {
        {"x-goog-api-key", "", {"x-goog-api-key: " + key}, 200},
        {"query key", "?key=" + key, {}, 200},
        {"wrong query key is not replaced by the header", "?key=" + wrong, {"x-goog-api-key: " + key}, 401},
        {"wrong x-api-key is not replaced by the header", "", {"X-Api-Key: " + wrong, "x-goog-api-key: " + key}, 401},
        {"wrong header alone", "", {"x-goog-api-key: " + wrong}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/v1beta/models/m1:generateContent" + c.query, "{}", c.headers).status, c.want);
        EXPECT_EQ(get("/v1beta/models" + c.query, c.headers).status, c.want);
    }
    // A wrong x-api-key is refused on the Anthropic surface as well.
    auto wrongAnthropic = post("/v1/messages", R"({"model":"m1","messages":[]})", {"x-api-key: " + wrong});
    EXPECT_EQ(wrongAnthropic.status, 401);
}

TEST_F(SurfaceTest, GeminiModelList) {
    // A fresh store lists no models for the Gemini surface.
    auto none = get("/v1beta/models?key=" + key);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"models":[]})");

    // These providers point at port 1 and have no keys, so the listing needs neither a reachable
    // upstream nor a key.
    addProvider("p1", "openai", "http://127.0.0.1:1", 1, "zeta", "u", "");
    addProvider("p2", "openai", "http://127.0.0.1:1", 1, "alpha", "u", "");
    addProvider("p3", "openai", "http://127.0.0.1:1", 1, "off", "u", "");
    // off is disabled and must not be listed; zeta loses its display name.
    exec("UPDATE rt_models SET user_enabled = 0 WHERE id = 'off'");
    exec("UPDATE rt_models SET display_name = NULL WHERE id = 'zeta'");
    // A custom model on provider cp, which has no provider row. It is left out of the Gemini list
    // below but appears in the Anthropic-shaped one.
    exec(
        "INSERT INTO "
        "rt_custom_models(id,display_name,provider_id,upstream_model,types,context_window,enabled,created_at) "
        "VALUES('mine','Mine','cp','u','[\"chat\"]',0,1,0)");
    auto r = get("/v1beta/models", {"x-goog-api-key: " + key});
    EXPECT_EQ(r.status, 200);
    // alpha's limits change between the two reads, and the second read shows the new values, so
    // the list is built from the store on each request.
    exec("UPDATE rt_models SET context_window = 1048576, max_output = 65536 WHERE id = 'alpha'");
    r = get("/v1beta/models", {"x-goog-api-key: " + key});
    EXPECT_EQ(r.status, 200);
    // zeta's NULL display name becomes "", and it keeps the 8192 limits that addProvider gave it.
    EXPECT_EQ(
        r.body,
        R"({"models":[{"displayName":"alpha shown","inputTokenLimit":1048576,"name":"models/alpha","outputTokenLimit":65536,)"
        R"("supportedGenerationMethods":["generateContent","streamGenerateContent","countTokens"]},)"
        R"({"displayName":"","inputTokenLimit":8192,"name":"models/zeta","outputTokenLimit":8192,)"
        R"("supportedGenerationMethods":["generateContent","streamGenerateContent","countTokens"]}]})");

    // An Anthropic client (anthropic-version) gets the list in the Anthropic shape.
    auto a = get("/v1/models", {"x-api-key: " + key, "anthropic-version: 2023-06-01"});
    EXPECT_EQ(a.status, 200);
    const auto list = bj::parse(a.body).as_object();
    EXPECT_EQ(list.at("has_more"), false);
    EXPECT_EQ(list.at("first_id"), "alpha");
    EXPECT_EQ(list.at("last_id"), "mine");
    struct Row {
        const char* id;
        bj::value maxInput, maxTokens;
        bool capabilities;
    };
    // The Anthropic list uses the id as display_name for every row, including alpha. The custom
    // model comes last, with null limits and no capabilities object.
    const Row rows[] = {{"alpha", 1048576, 65536, true}, {"zeta", 8192, 8192, true}, {"mine", nullptr, nullptr, false}};
    const auto& data = list.at("data").as_array();
    ASSERT_EQ(data.size(), std::size(rows));
    for (std::size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        const auto& m = data[i].as_object();
        EXPECT_EQ(m.at("type"), "model");
        EXPECT_EQ(m.at("id"), rows[i].id);
        EXPECT_EQ(m.at("display_name"), rows[i].id);
        EXPECT_EQ(m.at("created_at"), "2023-11-14T22:13:20Z");
        EXPECT_EQ(m.at("max_input_tokens"), rows[i].maxInput);
        EXPECT_EQ(m.at("max_tokens"), rows[i].maxTokens);
        EXPECT_EQ(m.at("capabilities").is_object(), rows[i].capabilities);
    }

    // With the table gone, the list query fails, and the reply is a 500 that carries the SQLite
    // message as its error.
    exec("DROP TABLE rt_models");
    auto broken = get("/v1beta/models?key=" + key);
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, R"({"error":"no such table: rt_models"})");
}

}  // namespace
}  // namespace ombrix::testing
