// The relay engine and the OpenAI endpoints against real mock upstreams on loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "router/relay/classify.hpp"
#include "common/log.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

// Fixture for the relay tests. Each test writes providers, endpoints and keys straight into the
// router's store, then sends requests through the authenticated helpers. It then reads back the
// store and the captured log lines to check routing, counters and messages.
class RelayTest : public RouterFixture {
protected:
    // One catalog provider serving `model`, with an optional key.
    void addProvider(const std::string& id, const std::string& kind, const std::string& base, int sort,
                     const std::string& model, const std::string& upModel, const std::string& apiKey, int rpm = 0) {
        // The id also builds the display name, so "pb" becomes "pb name"; that is why later
        // failure messages name "pb name". The sort value orders the candidates, lowest first.
        exec(fmt::format("INSERT INTO rt_providers VALUES('{0}','{0} name','{1}','{2}','','','',{3})", id, kind, base,
                         sort));
        // INSERT OR IGNORE lets several providers serve one model id: a second addProvider for
        // "m1" reuses the row the first one wrote instead of failing on the duplicate id.
        exec(
            fmt::format("INSERT OR IGNORE INTO "
                        "rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
                        "VALUES('{0}','{0}','{0}','maker','[\"chat\"]','[]',8192,1024,'')",
                        model));
        // Each call adds one endpoint linking model and provider. upModel is the name the upstream
        // receives, and it shows in X-Routed-Via as provider/upModel. rpm defaults to 0, which the
        // burst test treats as a provider without a minute limit. rpd and tpm start at 0, and
        // tests raise them with UPDATE where needed.
        exec(
            fmt::format("INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                        "VALUES('{}','{}','{}',{},0,0,'','')",
                        model, id, upModel, rpm));
        // An empty apiKey writes no key row, so the provider stays keyless; the keyless and
        // refusal tests rely on that.
        if (!apiKey.empty())
            exec(fmt::format("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('{}','{}')", id, apiKey));
    }
    // Log rows (and usage before them) are written after the reply, so wait for them.
    void awaitLogRows(long long n) {
        // A bounded poll: at most 250 rounds of 20 ms, about five seconds. It returns quietly on
        // timeout, so the assertions after it report any shortfall themselves.
        for (int i = 0; i < 250 && scalar("SELECT COUNT(*) FROM rt_logs") < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Both helpers read the first column of the first row from the router's current store. scalar
    // suits counts and sums; text suits string columns.
    long long scalar(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getString(); }

    // Holds every line the router logs during a test, appended by the sink from whatever thread
    // logs. Read only through linesContaining, under mu.
    std::vector<std::string> logLines;
    void SetUp() override {
        RouterFixture::SetUp();
        // The sink runs on router threads while the test thread reads, so each append takes mu.
        log::setSink([this](std::string_view l) {
            std::lock_guard lock(mu);
            logLines.emplace_back(l);
        });
    }
    void TearDown() override {
        RouterFixture::TearDown();
        // The sink captures this. Clearing it after the fixture's own teardown still captures
        // lines logged while the router stops.
        log::setSink({});
    }
    // Counts lines that hold s anywhere. Tests that loop over cases take a count before each case,
    // because the list spans the whole test.
    std::size_t linesContaining(std::string_view s) {
        std::lock_guard lock(mu);
        return std::count_if(logLines.begin(), logLines.end(),
                             [&](const auto& l) { return l.find(s) != std::string::npos; });
    }
    std::mutex mu;
};

const std::string kChat =
    R"({"model":"m1","messages":[{"role":"user","content":"hi <b>"}],"temperature":0.7,"max_tokens":12})";
// A minimal chat completion, used where the exact bytes must come back to the client unchanged.
const std::string kAnswer =
    R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// pa answers 503 and pb answers 200; pa sorts first, so it is tried first and the request fails
// over to pb.
TEST_F(RelayTest, FailoverFrom503ToHealthyProvider) {
    MockUpstream bad([](const Recorded&) { return Reply::json(503, R"({"error":"busy"})"); });
    MockUpstream good([](const Recorded&) {
        return Reply::json(
            200,
            R"({"id":"x","object":"chat.completion","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})");
    });
    // The doubled trailing slash on pa's base checks that slashes are stripped before
    // "/chat/completions" is appended. pb's single slash checks the same.
    addProvider("pa", "openai", bad.baseURL() + "//", 1, "m1", "up-a", "ka");
    addProvider("pb", "openai", good.baseURL() + "/", 2, "m1", "up-b", "kb");

    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 200);
    // X-Routed-Via names the provider id and upstream model that answered, here pb and up-b.
    EXPECT_EQ(r.header("X-Routed-Via"), "pb/up-b");
    EXPECT_NE(r.body.find("chat.completion"), std::string::npos);
    awaitLogRows(1);
    // The 503 raises pa's error streak to 1, while pb's success leaves its streak at 0.
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 1);
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pb'"), 0);
    EXPECT_EQ(linesContaining("[ROUTE] m1@pa 上游 503，failover"), 1u);

    // What the good upstream got: its own model, sorted members, numbers as doubles, escaped text,
    // the key as a Bearer header and none of the client's headers.
    auto got = good.requests().at(0);
    EXPECT_EQ(got.target, "/chat/completions");
    EXPECT_EQ(got.header("Authorization"), "Bearer kb");
    // Members come out in sorted order (max_tokens, messages, model, temperature), and the model
    // is replaced with pb's upstream name.
    EXPECT_EQ(
        got.body,
        R"({"max_tokens":12,"messages":[{"content":"hi \u003cb\u003e","role":"user"}],"model":"up-b","temperature":0.7})");
    EXPECT_EQ(bad.requests().at(0).target, "/chat/completions");  // trailing slashes stripped

    // Usage counted with the answer's tokens; one log row.
    EXPECT_EQ(scalar("SELECT requests FROM rt_usage WHERE provider_id='pb'"), 1);
    // The good answer reports 5 prompt and 7 completion tokens, so the usage row holds 5 + 7 = 12.
    EXPECT_EQ(scalar("SELECT tokens_in + tokens_out FROM rt_usage WHERE provider_id='pb'"), 12);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs WHERE status=200 AND provider='pb' AND error=''"), 1);
}

// The request's own 4xx ends it with the upstream's reason; a refused key or a model that
// is gone is the endpoint's fault: the next candidate answers and the endpoint is held out.
TEST_F(RelayTest, ClientErrorsEndTheRequestEndpointFaultsFailOver) {
    // One upstream reply and what it should cause: end the request or fail over, and which
    // quarantine reason, if any, the endpoint gets.
    struct Case {
        int status;
        std::string body;
        bool failsOver;
        const char* reason;  // the quarantine's, "" for none
    };
    // 400 and 422 end the request. 401 and 403 are quarantined as key_rejected, and a 404
    // model_not_found as model_withdrawn. A 400 carrying context_length_exceeded fails over but
    // leaves no quarantine reason.
    const Case cases[] = {
        {400, R"({"error":{"message":"'messages' is required","type":"invalid_request_error","code":null}})", false,
         ""},
        {422, R"({"error":"no"})", false, ""},
        {401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})",
         true, "key_rejected"},
        {403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})", true, "key_rejected"},
        {404,
         R"({"error":{"message":"The model `u1` does not exist","type":"invalid_request_error","code":"model_not_found"}})",
         true, "model_withdrawn"},
        {400,
         R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})",
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The handler captures c by reference. Both the mock and c live through this iteration
        // only.
        MockUpstream up([&](const Recorded&) { return Reply::json(c.status, c.body); });
        MockUpstream next([](const Recorded&) { return Reply::json(200, kAnswer); });
        // Each case starts from an empty catalog, so a quarantine or streak left by an earlier
        // case cannot hide p1.
        exec("DELETE FROM rt_providers; DELETE FROM rt_endpoints; DELETE FROM rt_provider_keys; DELETE FROM rt_models");
        addProvider("p1", "openai", up.baseURL(), 1, "m1", "u1", "k1");
        addProvider("p2", "openai", next.baseURL(), 2, "m1", "u2", "k2");
        auto r = authed("POST", "/v1/chat/completions", kChat);
        if (!c.failsOver) {
            EXPECT_EQ(r.status, c.status);
            // The expected message embeds the upstream's status and the message readUpstreamError
            // extracts from the body. The check therefore holds whatever shape each error body
            // has.
            const auto said = router::readUpstreamError(c.body);
            const auto body = boost::json::parse(r.body).at("error");
            EXPECT_EQ(body.at("message").as_string(),
                      fmt::format("上游 m1@p1 返回错误: upstream {}: {}", c.status, said.message));
            EXPECT_EQ(body.at("type").as_string(), "ombrix_upstream_error");
            // A client error is not charged to the endpoint: p1's streak stays 0 and p2 is never
            // asked.
            EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='p1'"), 0);
            EXPECT_TRUE(next.requests().empty());
            continue;
        }
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, kAnswer);
        EXPECT_EQ(r.header("X-Routed-Via"), "p2/u2");
        // COALESCE turns a NULL quarantine_reason into "", which matches the empty reason of the
        // context-length case.
        EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='p1'"), 1);
        EXPECT_EQ(text("SELECT COALESCE(quarantine_reason, '') FROM rt_endpoints WHERE provider_id='p1'"), c.reason);
    }
}

// Both candidates answer 429. The client gets 429 rather than 502, with the message of the last
// candidate tried.
TEST_F(RelayTest, EveryCandidateOverloaded) {
    MockUpstream a([](const Recorded&) { return Reply::json(429, "{}"); });
    MockUpstream b([](const Recorded&) { return Reply::json(429, "{}"); });
    addProvider("pa", "openai", a.baseURL(), 1, "m1", "ua", "ka");
    addProvider("pb", "openai", b.baseURL(), 2, "m1", "ub", "kb");
    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(
        r.body,
        R"({"error":{"message":"提供商 pb name 返回 429，切换下一个端点","type":"ombrix_route_error","code":"no_upstream"}})");
    awaitLogRows(1);
    // Each 429 counts against its own endpoint, so the streaks sum to 2.
    EXPECT_EQ(scalar("SELECT SUM(error_streak) FROM rt_endpoints"), 2);
    // The log row keeps the same text the client was sent.
    EXPECT_EQ(text("SELECT error FROM rt_logs"), "提供商 pb name 返回 429，切换下一个端点");
}

// Neither provider has a key, whatever its kind, so the router answers 502 itself and the mock
// records no request.
TEST_F(RelayTest, KeylessCandidatesNeverLeaveTheMachine) {
    MockUpstream a([](const Recorded&) { return Reply::json(200, "{}"); });
    addProvider("pa", "openai", a.baseURL(), 1, "m1", "ua", "");
    addProvider("pb", "gemini", a.baseURL(), 2, "m1", "ub", "");
    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(
        r.body,
        R"({"error":{"message":"提供商 pb name 尚未配置密钥","type":"ombrix_route_error","code":"no_upstream"}})");
    EXPECT_TRUE(a.requests().empty());
}

// A horde-kind provider is tried with no key row, and its request carries no Authorization header.
TEST_F(RelayTest, HordeNeedsNoKeyAndSendsNoAuthorization) {
    MockUpstream h([](const Recorded&) { return Reply::json(200, kAnswer); });
    addProvider("horde", "horde", h.baseURL(), 1, "m1", "uh", "");
    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(h.requests().size(), 1u);
    EXPECT_FALSE(h.requests()[0].hasHeader("Authorization"));
}

TEST_F(RelayTest, NoCandidateAndUnreadableBodies) {
    // No endpoint serves "ghost", so the router answers 404 with code model_not_found.
    auto none = authed("POST", "/v1/chat/completions", R"({"model":"ghost"})");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(
        none.body,
        R"({"error":{"message":"模型 ghost 无可用端点：请先在管理界面填入对应提供商的免费密钥","type":"ombrix_route_error","code":"model_not_found"}})");

    // An empty body is refused with 400 before any routing.
    auto empty = authed("POST", "/v1/chat/completions", "");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":{"message":"请求体为空","type":"invalid_request_error"}})");
    awaitLogRows(1);
    // After the wait the count is still 1: the ghost request wrote a row and the empty body wrote
    // none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs"), 1);  // only the 404 was logged

    // A model of the wrong type: the automatic chain, and the upstream gets only `model`.
    MockUpstream up([](const Recorded&) { return Reply::json(200, kAnswer); });
    addProvider("pa", "openai", up.baseURL(), 1, "m1", "ua", "ka");
    // A numeric model still routes to pa, the only endpoint now. The upstream body carries just
    // its own model name, because the request held nothing else.
    EXPECT_EQ(authed("POST", "/v1/chat/completions", R"({"model":5})").status, 200);
    ASSERT_EQ(up.requests().size(), 1u);
    EXPECT_EQ(up.requests()[0].body, R"({"model":"ua"})");
    // Text that is no JSON object, or nests too deep, never reaches an upstream.
    for (std::string body : {std::string("not json \xff"), std::string("this is not json"), std::string("null"),
                             std::string("[1]"), std::string(100000, '[')}) {
        auto r = authed("POST", "/v1/chat/completions", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":{"message":"请求体不是 JSON 对象","type":"invalid_request_error"}})");
    }
    // Still one request: none of the five bodies reached pa.
    EXPECT_EQ(up.requests().size(), 1u);
}

TEST_F(RelayTest, EventStreamRelayedLineByLine) {
    // The gate is shared by the mock, which holds the second event until it opens, and by the
    // client's piece callback, which opens it.
    auto gate = std::make_shared<Gate>();
    MockUpstream up([gate](const Recorded&) {
        Reply r;
        r.status = 200;
        r.chunked = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        // The first event ends in CRLF CRLF, the second in a lone CRLF, and the last has no line
        // end at all. The expected body shows each line re-ended with LF, including the last.
        r.body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"},
                  {"data: "
                   "{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3,"
                   "\"completion_tokens\":4}}\r\n",
                   {},
                   gate},
                  {"data: [DONE]"}};
        return r;
    });
    addProvider("pa", "openai", up.baseURL(), 1, "m1", "ua", "ka");
    // The upstream sends its second event only once the client holds the first: a relay
    // that held events back would leave this request waiting until the client gives up.
    auto r = httpCall({"POST",
                       url("/v1/chat/completions"),
                       R"({"model":"m1","stream":true})",
                       {"Authorization: Bearer " + key, "Content-Type: application/json"},
                       20000,
                       [gate](std::string_view) { gate->open(); }});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
              "data: "
              "{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3,\"completion_"
              "tokens\":4}}\n"
              "data: [DONE]\n");
    // The client sees the relay's own content type with a charset, not the upstream's bare
    // text/event-stream.
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.header("X-Routed-Via"), "pa/ua");
    // The first piece starts with the first event and holds no usage. This proves that event was
    // delivered before the upstream sent the second one.
    ASSERT_GE(r.pieces.size(), 2u);
    EXPECT_EQ(r.pieces[0].second.find("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"), 0u);
    EXPECT_EQ(r.pieces[0].second.find("usage"), std::string::npos);
    awaitLogRows(1);
    EXPECT_EQ(scalar("SELECT stream FROM rt_logs"), 1);
    // The usage in the final event gives 3 + 4 = 7 tokens.
    EXPECT_EQ(scalar("SELECT tokens_in + tokens_out FROM rt_usage"), 7);
}

// An event may be larger than a mebibyte (inline image data), as large as a whole answer:
// it is relayed whole.
TEST_F(RelayTest, EventsPastAMebibyteRelayWhole) {
    // 2 MiB of content in a single event, twice the mebibyte the comment above speaks of.
    const std::string big = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(2 * 1024 * 1024, 'x') +
                            "\"}}]}\n\n";
    MockUpstream up([&big](const Recorded&) {
        Reply r;
        r.chunked = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n"},
                  {big},
                  {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"}};
        return r;
    });
    addProvider("pa", "openai", up.baseURL(), 1, "m1", "ua", "ka");
    auto r = authed("POST", "/v1/chat/completions", R"({"model":"m1","stream":true})");
    EXPECT_EQ(r.status, 200);
    // The whole event arrives intact and no error event replaces it; the stream still ends with
    // its terminator.
    EXPECT_NE(r.body.find(big), std::string::npos);
    EXPECT_EQ(r.body.find("\"error\""), std::string::npos);
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
}

// Five candidates in sort order: one that resets, one that sends garbage, a loopback port expected
// to refuse, an address that is no URL, and a working upstream.
TEST_F(RelayTest, BrokenUpstreamsFailOver) {
    MockUpstream reset([](const Recorded&) { return Reply::resetNow(); });
    MockUpstream garbage([](const Recorded&) {
        Reply r;
        r.kind = Reply::Kind::garbage;
        return r;
    });
    MockUpstream good([](const Recorded&) { return Reply::json(200, kAnswer); });
    addProvider("p1", "openai", reset.baseURL(), 1, "m1", "u1", "k1");
    addProvider("p2", "openai", garbage.baseURL(), 2, "m1", "u2", "k2");
    addProvider("p3", "openai", "http://127.0.0.1:1", 3, "m1", "u3", "k3");
    addProvider("p4", "openai", "::not a url::", 4, "m1", "u4", "k4");
    addProvider("p5", "openai", good.baseURL(), 5, "m1", "u5", "k5");
    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kAnswer);
    // p1, p2 and p3 each failed on the wire and are marked. p4's malformed base never produced a
    // connection, so it is skipped without a streak.
    EXPECT_EQ(scalar("SELECT SUM(error_streak) FROM rt_endpoints"), 3);  // the bad address is skipped, not marked
    // Each of the three marked failures logs one line with that text.
    EXPECT_EQ(linesContaining("请求失败"), 3u);
}

// A JSON answer is held until whole, so a reset in its middle reached no client: the
// relay moves on (here to no one) and the router keeps serving.
TEST_F(RelayTest, MidAnswerResetFailsOverAndKeepsServing) {
    // The mock sends the JSON head and 1000 of the 4000 body bytes, then resets the connection.
    MockUpstream up([](const Recorded&) {
        Reply r;
        r.kind = Reply::Kind::reset;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = {{std::string(2000, 'a')}, {std::string(2000, 'b')}};
        r.resetAfter = 1000;
        return r;
    });
    addProvider("pa", "openai", up.baseURL(), 1, "m1", "ua", "ka");
    // The only candidate failed mid-body, so the client gets 502 instead of a truncated answer.
    EXPECT_EQ(authed("POST", "/v1/chat/completions", kChat).status, 502);
    awaitLogRows(1);
    EXPECT_EQ(scalar("SELECT status FROM rt_logs"), 502);
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 1);
    // The router still answers its health check after the reset.
    EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(RelayTest, GeminiKindIsConvertedBothWays) {
    // The mock answers by target: streaming requests get two SSE events with CRLF line ends; all
    // others get one whole answer with usage.
    MockUpstream g([](const Recorded& rec) {
        if (rec.target.find("streamGenerateContent") != std::string::npos) {
            return Reply::events(
                {R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}]})",
                 R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3}})"},
                "\r\n");
        }
        return Reply::json(
            200,
            R"({"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3,"totalTokenCount":5}})");
    });
    // The base already holds "/v1beta/". As the target check shows, the router appends
    // "models/<upstream model>:generateContent" to it.
    addProvider("gg", "gemini", g.baseURL() + "/v1beta/", 1, "m1", "gemini-x", "gk");
    auto r = authed("POST", "/v1/chat/completions", kChat);
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("choices").as_array().at(0).at("message").at("content").as_string(), "Hello");
    auto req = g.requests().at(0);
    EXPECT_EQ(req.target, "/v1beta/models/gemini-x:generateContent");
    // The Gemini key travels in x-goog-api-key, and no Bearer header is added.
    EXPECT_EQ(req.header("x-goog-api-key"), "gk");
    EXPECT_FALSE(req.hasHeader("Authorization"));

    auto s = authed("POST", "/v1/chat/completions",
                    R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_EQ(s.status, 200);
    // Streaming uses streamGenerateContent with alt=sse on the same base. It is the mock's second
    // recorded request.
    EXPECT_EQ(g.requests().at(1).target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
    EXPECT_NE(s.body.find("chat.completion.chunk"), std::string::npos);
    EXPECT_NE(s.body.find("\"Hel\""), std::string::npos) << s.body;
    EXPECT_NE(s.body.find("\"finish_reason\":\"stop\""), std::string::npos);
    // The converted stream ends with the OpenAI terminator; "data: [DONE]\n\n" is 14 characters.
    EXPECT_EQ(s.body.substr(s.body.size() - 14), "data: [DONE]\n\n");
}

TEST_F(RelayTest, LogKeepsNewest500) {
    // Requests that find no candidate still write one row each.
    for (int i = 0; i < 600; ++i) {
        // Models n0 to n599, each with no candidate, so each gets a 404 and one log row.
        auto r = authed("POST", "/v1/chat/completions", fmt::format(R"({{"model":"n{}"}})", i));
        ASSERT_EQ(r.status, 404);
    }
    // The row is written after the reply, so wait (bounded) for the last one.
    for (int i = 0; i < 100 && scalar("SELECT MAX(id) FROM rt_logs") < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 100 && scalar("SELECT COUNT(*) FROM rt_logs") != 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs"), 500);
    // Keeping the newest 500 of 600 drops n0 to n99, so the oldest row left is n100.
    EXPECT_EQ(text("SELECT model FROM rt_logs ORDER BY id LIMIT 1"), "n100");
}

TEST_F(RelayTest, ModelsAndEmbeddings) {
    // With no endpoints at all, the list is empty.
    auto empty = authed("GET", "/v1/models");
    EXPECT_EQ(empty.body, R"({"data":[],"object":"list"})");

    // refuse answers 400 to any request, so pa can never serve an embedding.
    MockUpstream refuse([](const Recorded&) { return Reply::json(400, "{}"); });
    MockUpstream embed([](const Recorded&) { return Reply::json(200, R"({"data":[{"embedding":[0.1]}]})"); });
    addProvider("pa", "openai", refuse.baseURL(), 1, "e1", "ua", "ka");
    auto refused = authed("POST", "/v1/embeddings", R"({"model":"e1","input":"x"})");
    // A 400 from the only embedding endpoint reaches the client as 404 with the router's message,
    // not as the upstream's 400.
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body,
              R"({"error":{"message":"无可用 embedding 端点（请配置密钥）","type":"ombrix_route_error"}})");
    // A request without a model finds no endpoint either.
    EXPECT_EQ(authed("POST", "/v1/embeddings", R"({"input":"x"})").status, 404);

    // The provider is gemini-kind, yet it is called at "/embeddings" with an OpenAI-shaped body:
    // sorted members, with the model replaced by "ub".
    addProvider("pb", "gemini", embed.baseURL(), 2, "e1", "ub", "kb");
    auto ok = authed("POST", "/v1/embeddings", R"({"model":"e1","input":"x"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("X-Routed-Via"), "pb/ub");
    EXPECT_EQ(embed.requests().at(0).target, "/embeddings");
    EXPECT_EQ(embed.requests().at(0).body, R"({"input":"x","model":"ub"})");

    auto listed = authed("GET", "/v1/models");
    // Only e1 has endpoints, so it is the only model listed. context_length and context_window
    // both carry the stored 8192, and max_output_tokens the 1024 that addProvider wrote.
    EXPECT_EQ(
        listed.body,
        R"({"data":[{"id":"e1","object":"model","created":1700000000,"owned_by":"maker",)"
        R"("context_length":8192,"context_window":8192,"max_output_tokens":1024,"capabilities":[]}],"object":"list"})");
}

const std::string kCompletion =
    R"({"id":"x","object":"chat.completion","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})";

// A redirect is no answer: relayed requests carry keys and follow none, least of all to
// this router's own admin API (a POST kept across a 307 would reset the unified key).
TEST_F(RelayTest, RedirectingUpstreamFailsOverAndReachesNothing) {
    // elsewhere stands at a different origin than the redirecting mock; it must never be reached.
    MockUpstream elsewhere([](const Recorded&) { return Reply::json(200, kCompletion); });
    MockUpstream good([](const Recorded&) { return Reply::json(200, kCompletion); });
    // The 307 and 308 cases point here. Following a POST to this URL would change unified_key, and
    // the loop checks that it still equals key.
    const std::string resetKey = url("/admin/api/reset-key");
    struct Case {
        const char* name;
        const char* kind;
        int status;
        std::string location;
    };
    // Four redirects: 307 and 308 keep the method when followed; 302 points a Gemini provider,
    // whose key rides in a header, at another origin; and 301 stays on the same origin.
    const Case cases[] = {
        {"307 to the admin API", "openai", 307, resetKey},
        {"308 to the admin API", "openai", 308, resetKey},
        {"302 with the Gemini key to another origin", "gemini", 302,
         elsewhere.baseURL() + "/v1beta/models/x:generateContent"},
        {"301 on the same origin", "openai", 301, "/v1/chat/completions"},
    };
    // Running count of log rows. Each case adds two, one per request.
    long long rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM rt_providers; DELETE FROM rt_endpoints; DELETE FROM rt_provider_keys;");
        MockUpstream redirecting(
            [status = c.status, location = c.location](const Recorded&) { return Reply::redirect(status, location); });
        addProvider("pa", c.kind, redirecting.baseURL(), 1, "m1", "ua", "ka");
        addProvider("pb", "openai", good.baseURL(), 2, "m1", "ub", "kb");

        auto r = authed("POST", "/v1/chat/completions", kChat);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("X-Routed-Via"), "pb/ub");
        awaitLogRows(++rows);
        // pa got exactly one request: the redirect was followed neither back to it nor anywhere
        // else.
        EXPECT_EQ(redirecting.requests().size(), 1u);
        EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 1);
        EXPECT_EQ(router::getSetting(router->storeNow(), "unified_key"), key);

        // Alone, the redirecting candidate is a failure the client hears of, not a redirect.
        exec("DELETE FROM rt_endpoints WHERE provider_id='pb'");
        auto alone = authed("POST", "/v1/chat/completions", kChat);
        EXPECT_EQ(alone.status, 502);
        // The redirect's status shows up in the error text, and no Location header reaches the
        // client.
        EXPECT_NE(alone.body.find(fmt::format("返回 {}，切换下一个端点", c.status)), std::string::npos) << alone.body;
        EXPECT_EQ(alone.header("Location"), "");
        awaitLogRows(++rows);
        EXPECT_EQ(router::getSetting(router->storeNow(), "unified_key"), key);
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "the key left for another origin";
    // Only the 307 case returns 307, and it ran twice, once with pb and once alone; each request
    // logged the line.
    EXPECT_EQ(linesContaining("上游 307，failover"), 2u);

    // Embeddings as well: the redirect is passed over, never handed to the client.
    MockUpstream redirectingEmbed([&resetKey](const Recorded&) { return Reply::redirect(307, resetKey); });
    MockUpstream embed([](const Recorded&) { return Reply::json(200, R"({"data":[{"embedding":[0.1]}]})"); });
    addProvider("ea", "openai", redirectingEmbed.baseURL(), 1, "e1", "ua", "ka");
    addProvider("eb", "openai", embed.baseURL(), 2, "e1", "ub", "kb");
    auto embedded = authed("POST", "/v1/embeddings", R"({"model":"e1","input":"x"})");
    EXPECT_EQ(embedded.status, 200);
    EXPECT_EQ(embedded.header("X-Routed-Via"), "eb/ub");
    EXPECT_EQ(router::getSetting(router->storeNow(), "unified_key"), key);
}

// Answers a writer holds whole are read up to a bound (small here); past it the candidate
// has failed and the next one answers.
class SmallBodyLimitTest : public RelayTest {
protected:
    // 64 KiB is 65536 bytes, the figure the expected log lines below name.
    void configure(router::Options& o) override { o.UpstreamBodyLimit = 64 * 1024; }
};

TEST_F(SmallBodyLimitTest, AnswerPastTheBoundFailsOver) {
    // About 200 KiB, over three times the bound.
    const std::string oversized = R"({"pad":")" + std::string(200 * 1024, 'x') + R"("})";
    MockUpstream huge([&oversized](const Recorded&) { return Reply::json(200, oversized); });
    const std::string completion =
        R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})";
    MockUpstream good([&completion](const Recorded&) { return Reply::json(200, completion); });
    const std::string anthropicBody = R"({"model":"m1","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* name;
        const char* kind;  // of the oversized candidate
        std::string path;
        std::string body;
        std::vector<std::string> headers;
    };
    // In both cases the router needs the whole answer to convert it: a Gemini answer into OpenAI
    // form, and a chat answer into the Anthropic surface.
    const Case cases[] = {
        {"Gemini answer converted for the OpenAI surface",
         "gemini",
         "/v1/chat/completions",
         kChat,
         {"Authorization: Bearer " + key}},
        {"chat answer converted for the Anthropic surface",
         "openai",
         "/v1/messages",
         anthropicBody,
         {"x-api-key: " + key, "Content-Type: application/json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM rt_providers; DELETE FROM rt_endpoints; DELETE FROM rt_provider_keys;");
        addProvider("pa", c.kind, huge.baseURL(), 1, "m1", "ua", "ka");
        addProvider("pb", "openai", good.baseURL(), 2, "m1", "ub", "kb");
        const std::size_t before = linesContaining("上游响应超过 65536 字节上限");
        // httpCall is used directly so the Anthropic case can authenticate with x-api-key instead
        // of a Bearer header.
        auto r = httpCall({"POST", url(c.path), c.body, c.headers});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("X-Routed-Via"), "pb/ub");
        EXPECT_NE(r.body.find("Hello"), std::string::npos) << "an answer within the bound is converted as before";
        EXPECT_EQ(linesContaining("[ROUTE] m1@pa 上游响应超过 65536 字节上限"), before + 1);
        // The streak is written after the reply, so poll for up to about five seconds before
        // checking it.
        for (int i = 0; i < 250 && scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 1);
    }
}

// A line longer than a whole answer may be is a break, never a silent cut: the client gets
// the error event and the endpoint is marked.
TEST_F(SmallBodyLimitTest, OverlongStreamLineEndsWithAnErrorEvent) {
    auto gate = std::make_shared<Gate>();
    MockUpstream up([gate](const Recorded&) {
        Reply r;
        r.chunked = true;
        r.headers = {{"Content-Type", "text/event-stream"}};
        // The long line leaves once the client holds the first event, so the reply has begun.
        r.body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n"},
                  {"data: " + std::string(64 * 1024 + 10, 'x') + "\n", {}, gate},
                  {"data: never\n"}};
        return r;
    });
    addProvider("pa", "openai", up.baseURL(), 1, "m1", "ua", "ka");
    auto r = httpCall({"POST",
                       url("/v1/chat/completions"),
                       R"({"model":"m1","stream":true})",
                       {"Authorization: Bearer " + key, "Content-Type: application/json"},
                       20000,
                       [gate](std::string_view) { gate->open(); }});
    // rfind at position 0 checks that the body starts with the first event.
    EXPECT_EQ(r.body.rfind("data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n", 0), 0u);
    // Nothing after the overlong line is relayed.
    EXPECT_EQ(r.body.find("never"), std::string::npos);
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;
    awaitLogRows(1);
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 1);
    // The upstream answered, so the request keeps its slot; it reported no tokens.
    EXPECT_EQ(scalar("SELECT requests FROM rt_usage"), 1);
    EXPECT_EQ(scalar("SELECT tokens_in + tokens_out FROM rt_usage"), 0);
}

TEST_F(RelayTest, ShutdownAbortsStalledUpstream) {
    MockUpstream stall([](const Recorded&) { return Reply::stallForever(); });
    addProvider("pa", "openai", stall.baseURL(), 1, "m1", "ua", "ka");
    // Waits up to about five seconds for the stalled request to reach the upstream, then stops the
    // router while that request is still open.
    std::thread stopper([this, &stall] {
        for (int i = 0; i < 250 && stall.requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shutdown();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = authed("POST", "/v1/chat/completions", kChat);
    stopper.join();
    // Stopping must not wait on the stalled upstream; ten seconds bounds the whole request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The stop closes every connection at once: the client gets no answer at all.
    EXPECT_EQ(r.status, 0) << r.body;
    // Status 0 with CURLE_GOT_NOTHING means the connection closed before any response byte.
    EXPECT_EQ(r.error, curl_easy_strerror(CURLE_GOT_NOTHING));
}

// The router's clock held at a fixed local time for one test.
struct HeldClock {
    // Seconds since the epoch for the held local time, which tests use to build window keys and
    // expected deadlines.
    std::int64_t now;
    // tm_year counts from 1900 and tm_mon from 0. tm_isdst = -1 lets mktime decide daylight saving
    // for that local time.
    explicit HeldClock(int hour, int minute, int second) {
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = 15;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        now = static_cast<std::int64_t>(std::mktime(&tm));
        // The router's clock returns now for as long as this object lives; the destructor puts
        // back the real clock.
        clock::setNowForTesting([t = now] { return t; });
    }
    ~HeldClock() { clock::setNowForTesting({}); }
};

// Both candidates have a full window: pa its minute (rpm 1, with one already used) and pb its day
// (rpd 1, with one already used).
TEST_F(RelayTest, FullLocalWindowsAnswer429WithRetryAfter) {
    HeldClock held(10, 30, 20);
    // never is expected to receive no request, because local windows hold back every candidate
    // that points at it.
    MockUpstream never([](const Recorded&) { return Reply::json(200, "{}"); });
    addProvider("pa", "openai", never.baseURL(), 1, "m1", "ua", "ka", 1);
    addProvider("pb", "openai", never.baseURL(), 2, "m1", "ub", "kb");
    exec("UPDATE rt_endpoints SET rpd = 1 WHERE provider_id = 'pb'");
    exec(fmt::format("INSERT INTO rt_usage(provider_id,minute,requests) VALUES('pa','{}',1)",
                     clock::minuteKey(held.now)));
    exec(fmt::format("INSERT INTO rt_daily_usage(provider_id,day,requests) VALUES('pb','{}',1)",
                     clock::dayKey(held.now)));

    // The minute window frees at 10:31:00, before the day window does.
    auto r = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(r.status, 429);
    // 10:30:20 to 10:31:00 is 40 seconds, sooner than pb's day window frees.
    EXPECT_EQ(r.header("Retry-After"), "40");
    EXPECT_NE(r.body.find("本地限额窗口已满"), std::string::npos) << r.body;
    // The Anthropic surface gives the same 429 and Retry-After.
    auto anthropic = authed("POST", "/v1/messages",
                            R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(anthropic.status, 429);
    EXPECT_EQ(anthropic.header("Retry-After"), "40");
    EXPECT_TRUE(never.requests().empty());

    // Whatever the other candidates did (no key, a revoked key, a withdrawn model), one that
    // is only waiting for its window makes this a wait: 429 with its Retry-After and its text,
    // never the others' 404 that tells an agent to give up.
    MockUpstream withdrawn([](const Recorded&) {
        return Reply::json(
            404,
            R"({"error":{"message":"The model `uw` does not exist or you do not have access to it.","type":"invalid_request_error","param":null,"code":"model_not_found"}})");
    });
    addProvider("pc", "openai", never.baseURL(), 3, "m1", "uc", "");
    // pw sorts at 0, ahead of pa, and answers 404 model_not_found; pc has no key.
    addProvider("pw", "openai", withdrawn.baseURL(), 0, "m1", "uw", "kw");
    for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
        // Clears pw's cooldown and quarantine from the previous path so pw is tried again each
        // time. That is why withdrawn ends with two requests.
        exec("UPDATE rt_endpoints SET cooldown_until=0, quarantine_reason=NULL WHERE provider_id='pw'");
        auto mixed = authed("POST", path,
                            std::string(path).ends_with("messages")
                                ? R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"
                                : kChat);
        EXPECT_EQ(mixed.status, 429) << path << " " << mixed.body;
        EXPECT_EQ(mixed.header("Retry-After"), "40") << path;
        EXPECT_NE(mixed.body.find("本地限额窗口已满"), std::string::npos) << path << " " << mixed.body;
    }
    EXPECT_EQ(withdrawn.requests().size(), 2u);
    EXPECT_TRUE(never.requests().empty());
}

TEST_F(RelayTest, UpstreamRetryAfterPausesTheEndpointApartFromItsStreak) {
    HeldClock held(10, 30, 20);
    // date holds held.now + 90 seconds in the HTTP date form, to test an absolute Retry-After.
    char date[64];
    const std::time_t in90 = static_cast<std::time_t>(held.now + 90);
    std::tm gmt{};
    ::gmtime_r(&in90, &gmt);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::int64_t wantPause;  // 0: the ordinary failure rules
    };
    // Expected pauses: 120 s as given; 90 s for the date; the 6m0s token reset as 360 s; and 80000
    // capped at 3600. Negative, non-numeric and 999999999 values fall back to the ordinary failure
    // rules, as does any Retry-After on a 500.
    const Case cases[] = {
        {"429 with seconds", 429, {{"Retry-After", "120"}}, 120},
        {"503 with a date", 503, {{"Retry-After", date}}, 90},
        {"429 with resets", 429, {{"x-ratelimit-remaining-tokens", "0"}, {"x-ratelimit-reset-tokens", "6m0s"}}, 360},
        {"capped", 429, {{"Retry-After", "80000"}}, 3600},
        {"negative", 429, {{"Retry-After", "-5"}}, 0},
        {"not a number", 503, {{"Retry-After", "soon"}}, 0},
        {"huge", 429, {{"Retry-After", "999999999"}}, 0},
        {"500 is no rate limit", 500, {{"Retry-After", "120"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a fresh catalog, so a pause or streak from the previous case
        // cannot carry over.
        exec("DELETE FROM rt_endpoints");
        exec("DELETE FROM rt_providers");
        exec("DELETE FROM rt_provider_keys");
        MockUpstream limited([&c](const Recorded&) {
            Reply r = Reply::json(c.status, "{}");
            r.headers = c.headers;
            return r;
        });
        MockUpstream good([](const Recorded&) { return Reply::json(200, R"({"choices":[]})"); });
        addProvider("pa", "openai", limited.baseURL(), 1, "m1", "ua", "ka");
        addProvider("pb", "openai", good.baseURL(), 2, "m1", "ub", "kb");

        auto first = authed("POST", "/v1/chat/completions", kChat);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.header("X-Routed-Via"), "pb/ub");
        auto second = authed("POST", "/v1/chat/completions", kChat);
        EXPECT_EQ(second.status, 200);
        // cooldown_until is absolute: held.now plus the pause.
        const auto until = scalar("SELECT cooldown_until FROM rt_endpoints WHERE provider_id='pa'");
        const auto streak = scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'");
        if (c.wantPause != 0) {
            // Paused: the second request went straight to pb, and no failure was counted.
            EXPECT_EQ(limited.requests().size(), 1u);
            EXPECT_EQ(streak, 0);
            EXPECT_EQ(until, held.now + c.wantPause);
        } else {
            // With no pause, pa is tried again and fails again, giving two requests and a streak
            // of 2.
            EXPECT_EQ(limited.requests().size(), 2u);
            EXPECT_EQ(streak, 2);
            EXPECT_EQ(until, 0);
        }
    }
}

// The admin usage shows a running request's slot, which the store hears of only when the
// request ends, and the same count after it ended.
TEST_F(RelayTest, UsageShowsTheSlotsOfRunningRequests) {
    HeldClock held(10, 30, 20);
    auto gate = std::make_shared<Gate>();
    MockUpstream slow([gate](const Recorded&) {
        // The body's first chunk waits on the gate, so the request stays running until the test
        // opens it.
        Reply r = Reply::json(200, R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})");
        r.body.front().gate = gate;
        return r;
    });
    // rpm 10 gives the request a window to take its slot in.
    addProvider("pa", "openai", slow.baseURL(), 1, "m1", "ua", "ka", 10);
    // Returns pa's minute requests, minute tokens and day requests from the admin usage. It
    // returns -1s when the reply is unreadable or pa is missing.
    auto usageOfPa = [this] {
        const auto r = get("/admin/api/usage");
        boost::system::error_code ec;
        const auto parsed = boost::json::parse(r.body, ec);
        if (ec || !parsed.is_array()) {
            ADD_FAILURE() << r.status << " " << r.body << r.error;
            return std::tuple<std::int64_t, std::int64_t, std::int64_t>{-1, -1, -1};
        }
        for (const auto& v : parsed.as_array()) {
            const auto& o = v.as_object();
            if (o.at("provider").as_string() == "pa") {
                return std::tuple{o.at("minute_requests").as_int64(), o.at("minute_tokens").as_int64(),
                                  o.at("day_requests").as_int64()};
            }
        }
        return std::tuple<std::int64_t, std::int64_t, std::int64_t>{-1, -1, -1};
    };
    // The client runs on its own thread, since it blocks until the gate opens.
    std::thread client([&] { EXPECT_EQ(authed("POST", "/v1/chat/completions", kChat).status, 200); });
    for (int i = 0; i < 500 && slow.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slow.requests().size(), 1u);
    // While the request runs, its slot already shows as one minute request and one day request,
    // with no tokens yet.
    EXPECT_EQ(usageOfPa(), (std::tuple<std::int64_t, std::int64_t, std::int64_t>{1, 0, 1})) << "running";
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_usage WHERE provider_id = 'pa'"), 0) << "not in the store yet";
    gate->open();
    client.join();
    awaitLogRows(1);  // the request's counts are settled with its log row, after the reply
    // After the request ends, its 7 + 3 = 10 tokens are counted.
    EXPECT_EQ(usageOfPa(), (std::tuple<std::int64_t, std::int64_t, std::int64_t>{1, 10, 1})) << "ended";
    EXPECT_EQ(scalar("SELECT requests FROM rt_usage WHERE provider_id = 'pa'"), 1);
}

// Concurrent requests each take their slot of the minute window when admitted, so a burst
// larger than the limit sends exactly the limit upstream; the rest fail over to a provider
// without limits, or get the full-window answer when there is none.
TEST_F(RelayTest, ConcurrentBurstSendsExactlyTheMinuteLimit) {
    HeldClock held(10, 30, 20);
    // 50 concurrent requests against a minute limit of 10.
    constexpr int kBurst = 50;
    constexpr int kRpm = 10;
    struct Case {
        const char* name;
        bool fallback;
    };
    // Run alone, or with pb (rpm 0) to take the overflow.
    for (const Case c : {Case{"alone", false}, Case{"with a fallback", true}}) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM rt_endpoints");
        exec("DELETE FROM rt_providers");
        exec("DELETE FROM rt_provider_keys");
        exec("DELETE FROM rt_usage");
        exec("DELETE FROM rt_daily_usage");
        // Every answer waits until the whole burst has been decided, so no request is
        // counted by finishing before the others were admitted.
        auto gate = std::make_shared<Gate>();
        // Both providers point at slow; the upstream model name in each body tells which endpoint
        // was used.
        MockUpstream slow([gate](const Recorded&) {
            Reply r = Reply::json(200, R"({"choices":[]})");
            r.body.front().gate = gate;
            return r;
        });
        addProvider("pa", "openai", slow.baseURL(), 1, "m1", "ua", "ka", kRpm);
        if (c.fallback) addProvider("pb", "openai", slow.baseURL(), 2, "m1", "ub", "kb");

        std::atomic<int> finished{0};
        std::vector<HttpResult> results(kBurst);
        std::vector<std::thread> clients;
        for (int i = 0; i < kBurst; ++i) {
            clients.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] = authed("POST", "/v1/chat/completions", kChat);
                ++finished;
            });
        }
        // Waits until every request is decided, either finished with a 429 or arrived at the mock.
        // 500 rounds of 20 ms bound the wait.
        for (int i = 0; i < 500 && finished + static_cast<int>(slow.requests().size()) < kBurst; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        gate->open();
        for (auto& t : clients) t.join();

        int toA = 0, toB = 0;
        for (const auto& r : slow.requests()) {
            if (r.body.find("\"ua\"") != std::string::npos) ++toA;
            if (r.body.find("\"ub\"") != std::string::npos) ++toB;
        }
        // Exactly 10 requests reach pa; with pb present, the other 40 go there.
        EXPECT_EQ(toA, kRpm);
        EXPECT_EQ(toB, c.fallback ? kBurst - kRpm : 0);
        int ok = 0, full = 0;
        for (const auto& r : results) {
            if (r.status == 200) ++ok;
            if (r.status == 429 && r.body.find("本地限额窗口已满") != std::string::npos &&
                r.header("Retry-After") == "40")
                ++full;
        }
        // Alone, 10 succeed and 40 get the full-window 429 with Retry-After 40 (10:30:20 to
        // 10:31:00). With pb, all 50 succeed.
        EXPECT_EQ(ok, c.fallback ? kBurst : kRpm);
        EXPECT_EQ(full, c.fallback ? 0 : kBurst - kRpm);
        awaitLogRows(kBurst);
        // Both of pa's windows record exactly the 10 admitted requests.
        EXPECT_EQ(scalar(fmt::format("SELECT requests FROM rt_usage WHERE provider_id='pa' AND minute='{}'",
                                     clock::minuteKey(held.now))),
                  kRpm);
        EXPECT_EQ(scalar(fmt::format("SELECT requests FROM rt_daily_usage WHERE provider_id='pa' AND day='{}'",
                                     clock::dayKey(held.now))),
                  kRpm);
    }
}

// A port nothing listens on: bound, then closed again.
unsigned short closedPort() {
    boost::asio::io_context io;
    // Binding to port 0 takes a free port from the system; closing the acceptor leaves that port
    // with no listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

// A request that never reached the upstream gives its slot back; one the upstream answered,
// whatever the status, keeps it.
TEST_F(RelayTest, OnlyRequestsThatReachedTheUpstreamKeepTheirSlot) {
    HeldClock held(10, 30, 20);
    MockUpstream refusing([](const Recorded&) { return Reply::json(503, R"({"error":"busy"})"); });
    MockUpstream good([](const Recorded&) {
        return Reply::json(200, R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})");
    });
    struct Case {
        const char* name;
        std::string base;
        long long wantKept;  // slots pa holds after two requests with rpm 1
        long long wantStreak;
    };
    const Case cases[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1", 0, 2},
        {"answered 503", refusing.baseURL(), 1, 1},
    };
    long long rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM rt_endpoints");
        exec("DELETE FROM rt_providers");
        exec("DELETE FROM rt_provider_keys");
        exec("DELETE FROM rt_usage");
        exec("DELETE FROM rt_daily_usage");
        addProvider("pa", "openai", c.base, 1, "m1", "ua", "ka", 1);
        addProvider("pb", "openai", good.baseURL(), 2, "m1", "ub", "kb");
        for (int i = 0; i < 2; ++i) {
            auto r = authed("POST", "/v1/chat/completions", kChat);
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.header("X-Routed-Via"), "pb/ub");
        }
        // The counts are queued after the reply, with the log row.
        awaitLogRows(rows += 2);
        // With its slot given back, pa was tried (and failed) both times.
        EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), c.wantStreak);
        const std::string minute = clock::minuteKey(held.now);
        EXPECT_EQ(
            scalar(fmt::format("SELECT COALESCE(SUM(requests), 0) FROM rt_usage WHERE provider_id='pa' AND minute='{}'",
                               minute)),
            c.wantKept);
        EXPECT_EQ(scalar(fmt::format("SELECT COALESCE(SUM(requests), 0) FROM rt_daily_usage WHERE provider_id='pa'")),
                  c.wantKept);
        // pb served both requests: 2 requests and 2 × (3 + 4) = 14 tokens.
        EXPECT_EQ(scalar(fmt::format("SELECT requests FROM rt_usage WHERE provider_id='pb' AND minute='{}'", minute)),
                  2);
        EXPECT_EQ(scalar(
                      fmt::format("SELECT tokens_in + tokens_out FROM rt_usage WHERE provider_id='pb' AND minute='{}'",
                                  minute)),
                  14);
    }
    EXPECT_EQ(refusing.requests().size(), 1u) << "the kept slot filled pa's window";
}

TEST_F(RelayTest, RelayedAnswersCarryServerTiming) {
    using namespace std::chrono_literals;
    MockUpstream good([](const Recorded& req) {
        if (req.body.find("\"stream\":true") != std::string::npos) {
            return Reply::events({R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})",
                                  "[DONE]"},
                                 "\n");
        }
        return Reply::json(200, kAnswer);
    });
    MockUpstream bad([](const Recorded&) { return Reply::json(503, "{}"); });
    addProvider("pa", "openai", bad.baseURL(), 1, "m1", "ua", "ka");
    addProvider("pb", "openai", good.baseURL(), 2, "m1", "ub", "kb");
    // Server-Timing must carry a router and an upstream duration, each with one decimal place.
    const std::regex form(R"(router;dur=\d+\.\d, upstream;dur=\d+\.\d)");
    const std::string streamed = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    const std::string anthropic = R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
    // Plain chat, streamed chat and Anthropic messages each fail over from pa's 503 to pb.
    for (const auto& [path, body] :
         {std::pair{"/v1/chat/completions", kChat}, std::pair{"/v1/chat/completions", streamed},
          std::pair{"/v1/messages", anthropic}}) {
        auto r = authed("POST", path, body);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        EXPECT_TRUE(std::regex_match(r.header("Server-Timing"), form)) << path << ": " << r.header("Server-Timing");
    }
    // The router's figure leaves out every wait on an upstream: here the refusing upstream
    // takes a second to send its error body after the head, and a stream that ends before
    // any content a second after its head; neither second is the router's.
    MockUpstream slowRefusal([](const Recorded& req) {
        Reply r;
        r.chunked = true;
        if (req.body.find("\"stream\":true") != std::string::npos) {
            r.headers = {{"Content-Type", "text/event-stream"}};
            // Chunks hold a 1000ms delay: for a stream, [DONE] comes a second after ": waiting";
            // for the refusal, the tail of the error body does.
            r.body = {Chunk{": waiting\n\n"}, Chunk{"data: [DONE]\n\n", 1000ms}};
        } else {
            r.status = 503;
            r.headers = {{"Content-Type", "application/json"}};
            r.body = {Chunk{"{\"error\":"}, Chunk{R"({"message":"overloaded","type":"server_error"}})", 1000ms}};
        }
        return r;
    });
    // Repoints pa at slowRefusal; pa's endpoint row stays as it was.
    exec("UPDATE rt_providers SET base_url='" + slowRefusal.baseURL() + "' WHERE id='pa'");
    const std::regex routerPart(R"(router;dur=(\d+)\.\d, upstream)");
    for (const auto& body : {std::string(kChat), streamed}) {
        auto r = authed("POST", "/v1/chat/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        std::smatch m;
        const std::string timing = r.header("Server-Timing");
        ASSERT_TRUE(std::regex_search(timing, m, routerPart)) << timing;
        // The router's own share must stay under 500 ms, even though the failed upstream took a
        // second.
        EXPECT_LT(std::stoi(m[1]), 500) << "the failed upstream's body wait counted as the router's: " << timing;
        // Clears pa's streak and cooldown from this failure, so the next body tries pa again.
        exec("UPDATE rt_endpoints SET error_streak=0, cooldown_until=0");
    }
    // Refusals are the router's own answers: no upstream timing to report.
    exec("DELETE FROM rt_provider_keys");
    auto refused = authed("POST", "/v1/chat/completions", kChat);
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.header("Server-Timing"), "");
}

}  // namespace
}  // namespace ombrix::testing
