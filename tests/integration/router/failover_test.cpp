// One failover rule on every surface: each client surface × upstream kind × way a streamed
// answer goes wrong, against two mock candidates. A fault before the client has a byte is
// the next candidate's turn; after it, the client gets its protocol's error event; the
// faulty endpoint is marked either way. Then the error shapes of the surfaces, carrying the
// upstream's own message, and the quarantine of an endpoint whose key or model is gone.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// One client protocol's streaming request: the path it posts to, a body that asks for model m1,
// and the headers that carry the unified key.
struct Surface {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
};

// Builds the four client surfaces for one key. The openai and responses surfaces send it as a
// bearer token, anthropic in x-api-key, and gemini in the query string, where alt=sse and the
// streamGenerateContent path ask for a stream instead of a stream flag in the body.
std::vector<Surface> surfaces(const std::string& key) {
    const std::vector<std::string> bearer{"Authorization: Bearer " + key, "Content-Type: application/json"};
    return {
        {"openai", "/v1/chat/completions",
         R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})", bearer},
        {"anthropic",
         "/v1/messages",
         R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
         {"x-api-key: " + key, "Content-Type: application/json"}},
        {"gemini",
         "/v1beta/models/m1:streamGenerateContent?alt=sse&key=" + key,
         R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
         {"Content-Type: application/json"}},
        {"responses", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})", bearer},
    };
}

// Events of each upstream kind.
struct KindEvents {
    // Each string is one event payload in the upstream's own shape: error is an error object,
    // roleOnly a chunk with no text, content a chunk carrying "Hi" with no finish, finish a chunk
    // carrying "Good" with a stop reason.
    const char* kind;
    std::string error, roleOnly, content, finish;
};
// OpenAI chat-completion chunks; the error event has no HTTP status of its own, so it arrives
// inside a 200 stream.
const KindEvents kOpenAI{"openai", R"({"error":{"message":"upstream overloaded","type":"server_error"}})",
                         R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})",
                         R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})",
                         R"({"choices":[{"index":0,"delta":{"content":"Good"},"finish_reason":"stop"}]})"};
// The same four events in Gemini's candidates shape; its error carries code 503 and status
// UNAVAILABLE.
const KindEvents kGemini{
    "gemini", R"({"error":{"code":503,"message":"upstream overloaded","status":"UNAVAILABLE"}})",
    R"({"candidates":[{"content":{"role":"model","parts":[]}}]})",
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]}}]})",
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Good"}]},"finishReason":"STOP"}]})"};

// The healthy candidate's stream: only the finishing "Good" chunk, so any "Good" in a client's
// body proves the second candidate answered. OpenAI streams also get the [DONE] sentinel that ends
// them.
Reply goodStream(const KindEvents& k) {
    std::vector<std::string> items{k.finish};
    if (std::string(k.kind) == "openai") items.push_back("[DONE]");
    return Reply::events(items, "\n");
}

// failover: the client sees only the second candidate's answer. errorEvent: the client already
// holds the first candidate's "Hi" and then gets an error event in its own protocol.
enum class Want { failover, errorEvent };

struct Fault {
    const char* name;
    // Builds the faulty candidate's reply from the upstream kind's events, so one fault serves
    // both kinds.
    std::function<Reply(const KindEvents&)> reply;
    Want want;
    const char* reason;  // the quarantine's, "" for none
};

// Every fault whose stream has sent no content expects failover, and both faults that come after
// content expect an error event. Only the 404 model_not_found sets a quarantine reason; the 400
// context_length_exceeded fails over with none.
std::vector<Fault> faults() {
    return {
        {"200 then an error event first", [](const KindEvents& k) { return Reply::events({k.error}, "\n"); },
         Want::failover, ""},
        {"empty stream", [](const KindEvents&) { return Reply::events({}, "\n"); }, Want::failover, ""},
        {"ends before content", [](const KindEvents& k) { return Reply::events({k.roleOnly}, "\n"); }, Want::failover,
         ""},
        {"ends without finish after content", [](const KindEvents& k) { return Reply::events({k.content}, "\n"); },
         Want::errorEvent, ""},
        {"break after the first byte",
         [](const KindEvents& k) {
             // A reset reply: the mock drops the connection part-way through the body.
             Reply r;
             r.kind = Reply::Kind::reset;
             r.headers = {{"Content-Type", "text/event-stream"}};
             const std::string first = "data: " + k.content + "\n\n";
             // The first chunk is one complete data event with "Hi"; the 4000 spaces behind it are
             // never delivered, since the reset comes as soon as the first event's bytes are
             // written.
             r.body = {{first}, {std::string(4000, ' ')}};
             r.resetAfter = first.size();
             return r;
         },
         Want::errorEvent, ""},
        {"404 model_not_found",
         [](const KindEvents&) {
             // A model that no longer exists: the expected reason is model_withdrawn, and the
             // request still fails over.
             return Reply::json(
                 404,
                 R"({"error":{"message":"The model `up-m1` does not exist","type":"invalid_request_error","code":"model_not_found"}})");
         },
         Want::failover, "model_withdrawn"},
        {"400 context_length_exceeded",
         [](const KindEvents&) {
             return Reply::json(
                 400,
                 R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})");
         },
         Want::failover, ""},
    };
}

// Helpers that read the running router's store directly and clear the catalog tables between
// cases.
class FailoverTest : public RouterFixture {
protected:
    // Clears the tables so that each case sees only the two providers it adds; otherwise endpoints
    // left by earlier cases would point at mocks already destroyed.
    void reset() {
        exec("DELETE FROM rt_providers; DELETE FROM rt_endpoints; DELETE FROM rt_provider_keys; DELETE FROM rt_models");
    }
    // Reads go through router->storeNow().db, the same store the router writes.
    long long scalar(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getString(); }
    // Failure marks are written behind: wait (bounded) for the streak to show.
    long long awaitStreak(const std::string& provider) {
        // Polls up to 250 times at 20 ms, about five seconds, until the streak is nonzero; it
        // gives 0 if the mark never shows, and the caller's EXPECT_GE then fails.
        const std::string sql = fmt::format("SELECT COALESCE(error_streak, 0) FROM rt_endpoints WHERE provider_id='{}'",
                                            provider);
        long long v = scalar(sql);
        for (int i = 0; i < 250 && v == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            v = scalar(sql);
        }
        return v;
    }
};

// Two upstream kinds × seven faults × four surfaces: 56 cases, each with fresh mocks and a cleared
// catalog.
TEST_F(FailoverTest, StreamFaultsOnEverySurface) {
    for (const KindEvents* k : {&kOpenAI, &kGemini}) {
        for (const auto& f : faults()) {
            for (const auto& s : surfaces(key)) {
                SCOPED_TRACE(fmt::format("{} upstream, {}, {} surface", k->kind, f.name, s.name));
                // The handlers capture the loop's fault and kind by reference; both mocks end with
                // the iteration, before those go out of scope.
                MockUpstream bad([&](const Recorded&) { return f.reply(*k); });
                MockUpstream good([&](const Recorded&) { return goodStream(*k); });
                reset();
                // Gemini providers get the /v1beta suffix in their base URL; OpenAI ones use the
                // mock's bare URL.
                const std::string base1 = std::string(k->kind) == "gemini" ? bad.baseURL() + "/v1beta" : bad.baseURL();
                const std::string base2 = std::string(k->kind) == "gemini" ? good.baseURL() + "/v1beta"
                                                                           : good.baseURL();
                // Both providers serve m1 under different upstream names, so X-Routed-Via tells
                // which one answered; the failover case expects p2/up-m2, so p1 is tried first.
                addKeyedProvider("p1", k->kind, base1, 1, "m1", "up-m1");
                addKeyedProvider("p2", k->kind, base2, 2, "m1", "up-m2");
                auto r = httpCall({"POST", url(s.path), s.body, s.headers});
                // Status is 200 in both cases: in the errorEvent case the response has already
                // begun when the fault comes, so the error can only travel as an event.
                EXPECT_EQ(r.status, 200) << r.body;
                if (f.want == Want::failover) {
                    EXPECT_NE(r.body.find("Good"), std::string::npos) << r.body;
                    EXPECT_EQ(r.header("X-Routed-Via"), "p2/up-m2");
                    EXPECT_EQ(good.requests().size(), 1u);
                } else {
                    EXPECT_NE(r.body.find("Hi"), std::string::npos) << r.body;
                    EXPECT_EQ(r.body.find("Good"), std::string::npos) << r.body;
                    EXPECT_NE(r.body.find("error"), std::string::npos) << r.body;
                    // After content has reached the client, no retry is made: the second candidate
                    // never gets a request.
                    EXPECT_TRUE(good.requests().empty());
                }
                // Whether the client saw failover or an error event, the faulty endpoint's streak
                // rises.
                EXPECT_GE(awaitStreak("p1"), 1);
                // An empty reason means the fault must not quarantine the endpoint; COALESCE turns
                // a NULL into that empty string.
                EXPECT_EQ(text("SELECT COALESCE(quarantine_reason, '') FROM rt_endpoints WHERE provider_id='p1'"),
                          f.reason);
            }
        }
    }
}

// A 200 whose body is no answer goes to the next candidate on every surface, whole too.
TEST_F(FailoverTest, WholeAnswerThatIsNoAnswerFailsOver) {
    const std::string good =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Good"},"finish_reason":"stop"}]})";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})"},
        {"/v1/messages", R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})"},
        {"/v1beta/models/m1:generateContent", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
        {"/v1/responses", R"({"model":"m1","input":"hi"})"},
    };
    // Three 200 replies that are no answer: an error object, HTML, and JSON without choices.
    for (const std::string bad :
         {R"({"error":{"message":"busy","type":"server_error"}})", "<html>busy</html>", R"({"id":"x"})"}) {
        for (const auto& [path, body] : requests) {
            SCOPED_TRACE(path + " " + bad);
            MockUpstream b([&](const Recorded&) { return Reply::json(200, bad); });
            MockUpstream g([&](const Recorded&) { return Reply::json(200, good); });
            reset();
            addKeyedProvider("p1", "openai", b.baseURL(), 1, "m1", "up-m1");
            addKeyedProvider("p2", "openai", g.baseURL(), 2, "m1", "up-m2");
            // One header list covers every surface: a bearer token, x-api-key, and on /v1beta
            // paths the key in the query. The upstreams are always OpenAI-kind here, so the gemini
            // and anthropic surfaces are translated.
            auto r = httpCall(
                {"POST",
                 url(path + (path.starts_with("/v1beta") ? "?key=" + key : "")),
                 body,
                 {"Authorization: Bearer " + key, "x-api-key: " + key, "Content-Type: application/json"}});
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_NE(r.body.find("Good"), std::string::npos) << r.body;
            EXPECT_GE(awaitStreak("p1"), 1);
        }
    }
}

// The request's own 4xx ends it; every surface answers in its own error shape with the
// router's words and the upstream's message.
TEST_F(FailoverTest, ErrorShapesCarryTheUpstreamMessage) {
    // A refusal caused by the request itself; its code empty_messages must reach the OpenAI client
    // unchanged.
    const std::string refusal =
        R"({"error":{"message":"'messages' must not be empty","type":"invalid_request_error","code":"empty_messages"}})";
    MockUpstream up([&](const Recorded&) { return Reply::json(400, refusal); });
    addKeyedProvider("p1", "openai", up.baseURL(), 1, "m1", "up-m1");
    // The router's own words, then "upstream 400:" and the upstream's message; every surface must
    // carry exactly this text.
    const std::string said = "上游 m1@p1 返回错误: upstream 400: 'messages' must not be empty";

    auto o = authed("POST", "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(o.status, 400);
    auto ov = bj::parse(o.body).at("error");
    EXPECT_EQ(ov.at("message").as_string(), said);
    // The OpenAI shape marks the error as the router's, yet passes the upstream's code through.
    EXPECT_EQ(ov.at("type").as_string(), "ombrix_upstream_error");
    EXPECT_EQ(ov.at("code").as_string(), "empty_messages");

    auto a = post("/v1/messages", R"({"model":"m1","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})",
                  {"x-api-key: " + key, "Content-Type: application/json"});
    EXPECT_EQ(a.status, 400);
    auto av = bj::parse(a.body);
    // The Anthropic shape: a top-level type "error", with the inner type taken from the refusal.
    EXPECT_EQ(av.at("type").as_string(), "error");
    EXPECT_EQ(av.at("error").at("type").as_string(), "invalid_request_error");
    EXPECT_EQ(av.at("error").at("message").as_string(), said);

    auto g = post("/v1beta/models/m1:generateContent?key=" + key,
                  R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", {"Content-Type: application/json"});
    EXPECT_EQ(g.status, 400);
    auto gv = bj::parse(g.body);
    // The Gemini shape: a numeric code and the status name matching 400.
    EXPECT_EQ(gv.at("error").at("code").as_int64(), 400);
    EXPECT_EQ(gv.at("error").at("status").as_string(), "INVALID_ARGUMENT");
    EXPECT_EQ(gv.at("error").at("message").as_string(), said);

    auto rs = authed("POST", "/v1/responses", R"({"model":"m1","input":"hi"})");
    EXPECT_EQ(rs.status, 400);
    EXPECT_EQ(bj::parse(rs.body).at("error").at("message").as_string(), said);

    // A body that is not JSON is carried as text, markup escaped by the writer.
    up.setHandler([](const Recorded&) { return Reply::text(400, "<b>bad</b>\x01"); });
    auto t = authed("POST", "/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(t.status, 400);
    EXPECT_NE(t.body.find(R"(upstream 400: \u003cb\u003ebad\u003c/b\u003e\u00)"), std::string::npos) << t.body;

    // Every candidate failed: the last refusal's status and words, as a route error.
    up.setHandler([](const Recorded&) {
        // p1 is the only candidate, so its 503 is the last refusal: the client gets that status
        // and Gemini's UNAVAILABLE, with the router's words about moving on to the next endpoint.
        return Reply::json(503,
                           R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})");
    });
    auto f = post("/v1beta/models/m1:generateContent?key=" + key,
                  R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", {"Content-Type: application/json"});
    EXPECT_EQ(f.status, 503);
    auto fv = bj::parse(f.body);
    EXPECT_EQ(fv.at("error").at("status").as_string(), "UNAVAILABLE");
    EXPECT_EQ(fv.at("error").at("message").as_string(),
              "提供商 p1 name 返回 503，切换下一个端点: The model is overloaded.");

    // No endpoint serves the model: said plainly, not as an upstream's error.
    auto n = authed("POST", "/v1/chat/completions", R"({"model":"ghost","messages":[]})");
    EXPECT_EQ(n.status, 404);
    auto nv = bj::parse(n.body).at("error");
    EXPECT_EQ(nv.at("type").as_string(), "ombrix_route_error");
    EXPECT_EQ(nv.at("message").as_string(), "模型 ghost 无可用端点：请先在管理界面填入对应提供商的免费密钥");
}

// A 401 invalid_api_key quarantines the endpoint as key_rejected; a retry request, a new key, and
// a catalog rewrite each end a quarantine, except that a new key leaves a withdrawn model
// quarantined.
TEST_F(FailoverTest, QuarantineSaysWhyAndEnds) {
    MockUpstream up([](const Recorded&) {
        return Reply::json(
            401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})");
    });
    addKeyedProvider("p1", "openai", up.baseURL(), 1, "m1", "up-m1");
    const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
    auto r = authed("POST", "/v1/chat/completions", chat);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("Invalid API Key"), std::string::npos) << r.body;

    // Returns p1's row from the admin endpoint list, or an empty object, on which the callers'
    // at() then throws and fails the test.
    auto shown = [&] {
        auto list = bj::parse(get("/admin/api/endpoints").body).as_array();
        for (const auto& e : list) {
            if (e.at("provider").as_string() == "p1") return e.as_object();
        }
        return bj::object{};
    };
    auto e = shown();
    EXPECT_EQ(e.at("state").as_string(), "quarantined");
    EXPECT_EQ(e.at("reason").as_string(), "key_rejected");
    EXPECT_EQ(e.at("message").as_string(), "Invalid API Key");
    const auto until = e.at("until").as_int64();
    // clock::now() counts seconds here, as the rate-limit test's bounds around 90 s also show, so
    // 3000 s is well past a 300-second cool-down.
    EXPECT_GT(until, clock::now() + 3000);  // an hour, not a five-minute cool-down
    // Out of the candidates meanwhile: nothing more reaches the upstream.
    EXPECT_EQ(authed("POST", "/v1/chat/completions", chat).status, 404);
    EXPECT_EQ(up.requests().size(), 1u);

    // "Try again now".
    EXPECT_EQ(post("/admin/api/endpoints/retry", R"({"model":"m1","provider":"p1"})").status, 200);
    EXPECT_EQ(shown().at("state").as_string(), "available");
    // Retry only lifts the quarantine: the key is still rejected, so the next request gets 401
    // again and quarantines the endpoint anew.
    EXPECT_EQ(authed("POST", "/v1/chat/completions", chat).status, 401);
    EXPECT_EQ(shown().at("state").as_string(), "quarantined");

    // A new key ends it too.
    EXPECT_EQ(post("/admin/api/keys", R"({"provider":"p1","key":"new"})").status, 200);
    EXPECT_EQ(shown().at("state").as_string(), "available");

    // A withdrawn model is held until the next catalog rewrites its endpoint.
    up.setHandler([](const Recorded&) {
        return Reply::json(404, R"({"error":{"code":404,"message":"models/up-m1 is not found","status":"NOT_FOUND"}})");
    });
    EXPECT_EQ(authed("POST", "/v1/chat/completions", chat).status, 404);
    EXPECT_EQ(shown().at("reason").as_string(), "model_withdrawn");
    EXPECT_EQ(post("/admin/api/keys", R"({"provider":"p1","key":"newer"})").status, 200);
    EXPECT_EQ(shown().at("state").as_string(), "quarantined");  // a key does not bring a model back
    // Rewriting the endpoint row with cooldown_until and error_streak at 0 brings it back where a
    // new key did not.
    exec(
        "INSERT OR REPLACE INTO "
        "rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes,cooldown_until,error_streak) "
        "VALUES('m1','p1','up-m1',0,0,0,'','',0,0)");  // what a catalog apply writes
    EXPECT_EQ(shown().at("state").as_string(), "available");
}

// A successful answer that says a rate limit is used up pauses the endpoint until its reset.
TEST_F(FailoverTest, ExhaustedRateLimitPausesAfterSuccess) {
    // Only the request limit is used up: remaining-requests 0 with reset 1m30s, that is 90 s,
    // while 5000 tokens remain, so the pause follows the request limit's reset.
    const std::string answer =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
    MockUpstream a([&](const Recorded&) {
        Reply r = Reply::json(200, answer);
        r.headers.emplace_back("x-ratelimit-remaining-requests", "0");
        r.headers.emplace_back("x-ratelimit-reset-requests", "1m30s");
        r.headers.emplace_back("x-ratelimit-remaining-tokens", "5000");
        r.headers.emplace_back("x-ratelimit-reset-tokens", "2s");
        return r;
    });
    MockUpstream b([&](const Recorded&) { return Reply::json(200, answer); });
    addKeyedProvider("pa", "openai", a.baseURL(), 1, "m1", "ua");
    addKeyedProvider("pb", "openai", b.baseURL(), 2, "m1", "ub");
    const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
    // The first request succeeds on pa, which then pauses; the second must go to pb, and pa sees
    // no further request.
    EXPECT_EQ(authed("POST", "/v1/chat/completions", chat).header("X-Routed-Via"), "pa/ua");
    EXPECT_EQ(authed("POST", "/v1/chat/completions", chat).header("X-Routed-Via"), "pb/ub");
    EXPECT_EQ(a.requests().size(), 1u);
    const auto until = scalar("SELECT cooldown_until FROM rt_endpoints WHERE provider_id='pa'");
    // 90 s from the answer, with a few seconds' slack on each side because the reset is counted
    // from when the answer came, before this read.
    EXPECT_GE(until, clock::now() + 85);
    EXPECT_LE(until, clock::now() + 91);
    // A pause after a success is no failure: the error streak stays at 0.
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints WHERE provider_id='pa'"), 0);
}

}  // namespace
}  // namespace ombrix::testing
