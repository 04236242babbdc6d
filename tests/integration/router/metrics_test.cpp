// GET /metrics: parsed by the Prometheus client library's own parser, moving with traffic,
// bounded in its labels and kept to this machine.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/clock.hpp"
#include "router/sync/builtin_catalog.hpp"
#include "router_fixture.hpp"
#include "support/child_process.hpp"
#include "support/mock_upstream.hpp"
#include "support/prom_samples.hpp"

namespace ombrix::testing {
namespace {

// Sample name and its labels as sorted JSON, e.g. {"provider": "pa"}, to value.
using Samples = PromSamples;

class MetricsTest : public RouterFixture {
protected:
    // Seeds one provider with a single endpoint for the given model and a key stored as
    // "key-<id>"; rpm, rpd and tpm start at 0, and the test below gives the failing upstream the
    // lower sort value.
    void addProvider(const std::string& id, const std::string& base, int sort, const std::string& model) {
        exec(fmt::format("INSERT INTO rt_providers VALUES('{0}','{0} name','openai','{1}','','','',{2})", id, base,
                         sort));
        // INSERT OR IGNORE lets a second provider reuse a model id that an earlier call already
        // created, as "pa" and "pb" both do with "m1".
        exec(
            fmt::format("INSERT OR IGNORE INTO "
                        "rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
                        "VALUES('{0}','{0}','{0}','maker','[\"chat\"]','[]',8192,1024,'')",
                        model));
        exec(
            fmt::format("INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                        "VALUES('{}','{}','up',0,0,0,'','')",
                        model, id));
        // This key text is one of the strings the first test checks never appears in the scrape.
        exec(fmt::format("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('{}','key-{}')", id, id));
    }

    // Scrapes and parses with the official parser; fails the test on text it rejects.
    Samples scrape(std::string* raw = nullptr) {
        auto r = get("/metrics");
        EXPECT_EQ(r.status, 200);
        // The exact header is checked, not just a prefix, so a change in version or charset fails
        // the test.
        EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        if (raw) *raw = r.body;
        // A parse failure prints the parser's error followed by the whole body to make the bad
        // line easy to find.
        auto parsed = parsePromText(r.body);
        EXPECT_TRUE(parsed.ok) << parsed.error << "\n" << r.body;
        return parsed.samples;
    }
    // A missing sample reads as 0, so a labelled counter that first appears after traffic still
    // yields the right difference.
    static double at(const Samples& s, const std::string& name, const std::string& labels = "{}") {
        auto it = s.find({name, labels});
        return it == s.end() ? 0 : it->second;
    }
};

TEST_F(MetricsTest, CountersMoveWithTrafficAndLabelsStayBounded) {
    // One upstream always answers 503 and the other always answers with usage of 5 prompt and 7
    // completion tokens.
    MockUpstream bad([](const Recorded&) { return Reply::json(503, "{}"); });
    MockUpstream good([](const Recorded&) {
        return Reply::json(
            200,
            R"({"choices":[{"message":{"content":"secret answer"}}],"usage":{"prompt_tokens":5,"completion_tokens":7}})");
    });
    addProvider("pa", bad.baseURL(), 1, "m1");
    addProvider("pb", good.baseURL(), 2, "m1");

    // Counters are compared as differences from this scrape, so traffic from fixture setup does
    // not affect the counts.
    const Samples before = scrape();
    const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"secret prompt"}]})";
    ASSERT_EQ(authed("POST", "/v1/chat/completions", chat).status, 200);
    ASSERT_EQ(authed("POST", "/v1/chat/completions", chat).status, 200);
    // The made-up model name must not become a label; it is expected to be counted under model
    // "other" and provider "none".
    ASSERT_EQ(authed("POST", "/v1/chat/completions", R"({"model":"client-made-up-name","messages":[]})").status, 404);
    ASSERT_EQ(authed("POST", "/v1/messages",
                     R"({"model":"m1","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})")
                  .status,
              200);
    std::string raw;
    const Samples after = scrape(&raw);

    auto moved = [&](const std::string& name, const std::string& labels) {
        return at(after, name, labels) - at(before, name, labels);
    };
    EXPECT_EQ(moved("ombrix_router_requests_total",
                    R"({"model": "m1", "provider": "pb", "status_class": "2xx", "surface": "openai"})"),
              2);
    EXPECT_EQ(moved("ombrix_router_requests_total",
                    R"({"model": "m1", "provider": "pb", "status_class": "2xx", "surface": "anthropic"})"),
              1);
    EXPECT_EQ(moved("ombrix_router_requests_total",
                    R"({"model": "other", "provider": "none", "status_class": "4xx", "surface": "openai"})"),
              1);
    // Three requests reach an upstream (two chat calls and one messages call), and each one fails
    // over from "pa" and is then answered by "pb".
    EXPECT_EQ(moved("ombrix_router_upstream_attempts_total", R"({"outcome": "failover", "provider": "pa"})"), 3);
    EXPECT_EQ(moved("ombrix_router_upstream_attempts_total", R"({"outcome": "answered", "provider": "pb"})"), 3);
    EXPECT_EQ(moved("ombrix_router_failovers_total", R"({"provider": "pa", "reason": "status_5xx"})"), 3);
    // Tokens add up across the three answered requests: 3 × 5 = 15 in and 3 × 7 = 21 out.
    EXPECT_EQ(moved("ombrix_router_tokens_total", R"({"direction": "in", "model": "m1", "provider": "pb"})"), 15);
    EXPECT_EQ(moved("ombrix_router_tokens_total", R"({"direction": "out", "model": "m1", "provider": "pb"})"), 21);
    // One first-byte sample per upstream attempt: 3 at "pa" plus 3 at "pb" gives 6; the 404 never
    // reached an upstream.
    EXPECT_EQ(moved("ombrix_router_upstream_ttfb_seconds_count", "{}"), 6);
    // Only the three routed requests are expected here, not the fourth request, which got a 404.
    EXPECT_EQ(moved("ombrix_router_request_duration_seconds_count", "{}"), 3);
    // The gauge is read as an absolute value rather than a difference, because no stream may stay
    // open once the calls have returned.
    EXPECT_EQ(at(after, "ombrix_router_open_streams"), 0);
    EXPECT_EQ(at(after, "ombrix_router_endpoints_paused", R"({"state": "cooling_down"})"), 1);  // pa, after three 503s

    // Nothing a client wrote or an upstream answered, and no key, is ever shown.
    for (const char* secret : {"secret", "client-made-up-name", "key-pa", "key-pb", "ombrix-"}) {
        // The search covers the entire raw body, HELP and TYPE lines included, not just the parsed
        // label values.
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }
}

TEST_F(MetricsTest, CatalogVersionLocalLimitsAndTheLoopbackGuard) {
    // The result must be present and true, meaning the built-in catalog was actually applied by
    // this call.
    auto applied = router::applyBuiltinCatalogIfNone(router->storeNow());
    ASSERT_TRUE(applied && *applied);
    const Samples s = scrape();
    // The doubled braces are fmt escapes that produce literal JSON braces around the version
    // label.
    EXPECT_EQ(at(s, "ombrix_router_catalog_info",
                 fmt::format(R"({{"version": "{}"}})", router::builtinCatalogVersion())),
              1);
    // The built-in catalog was never fetched: no sync age yet.
    for (const auto& [key, v] : s) EXPECT_NE(key.first, "ombrix_router_catalog_sync_age_seconds");

    MockUpstream never([](const Recorded&) { return Reply::json(200, "{}"); });
    // Removing every endpoint leaves "pl" as the only route for "m9".
    exec("DELETE FROM rt_endpoints");
    addProvider("pl", never.baseURL(), 1, "m9");
    exec("UPDATE rt_endpoints SET rpm = 1 WHERE provider_id = 'pl'");
    const std::int64_t now = clock::now();
    // Freezing the clock keeps the seeded usage row and the request in the same minute key, even
    // if a real minute boundary passes in between.
    clock::setNowForTesting([now] { return now; });
    // Five requests already recorded for this minute exceed the rpm limit of 1 set above.
    exec(fmt::format("INSERT INTO rt_usage(provider_id,minute,requests) VALUES('pl','{}',5)", clock::minuteKey(now)));
    const Samples before = scrape();
    auto r = authed("POST", "/v1/chat/completions", R"({"model":"m9","messages":[]})");
    const Samples after = scrape();
    // The real clock is restored before any expectation runs.
    clock::setNowForTesting({});
    EXPECT_EQ(r.status, 429);
    const std::string labels = R"({"model": "m9", "provider": "pl", "window": "minute"})";
    EXPECT_EQ(at(after, "ombrix_router_local_limit_rejections_total", labels) -
                  at(before, "ombrix_router_local_limit_rejections_total", labels),
              1);
    // The limit rejects the request locally, so the upstream sees no call.
    EXPECT_TRUE(never.requests().empty());

    // A Host header naming another machine is refused with 403.
    auto foreign = httpCall({"GET", url("/metrics"), "", {"Host: evil.example"}});
    EXPECT_EQ(foreign.status, 403);
}

}  // namespace
}  // namespace ombrix::testing
