// The hub's GET /metrics: parsed by the Prometheus client library's own parser, moving with
// requests and publishes, and answered only on loopback or with the right bearer token.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "hub/handlers.hpp"
#include "hub/metrics.hpp"
#include "hub/publish.hpp"
#include "hub_fixture.hpp"
#include "support/child_process.hpp"
#include "support/prom_samples.hpp"

using namespace hubtest;

namespace {

using Samples = ombrix::testing::PromSamples;

// One request as if from `remote`: the address is only the exchange's label, nothing is sent.
Reply callFrom(const net::Routes& routes, std::string target, std::string remote,
               std::vector<net::Header> headers = {}) {
    // The exchange writes its raw reply into capture, and parseReply splits that into status,
    // headers and body.
    auto capture = std::make_shared<Capture>();
    auto ex = std::make_shared<net::Exchange>(capture, "GET", std::move(target), std::move(headers), std::string(),
                                              std::move(remote));
    boost::asio::io_context io;
    // Capturing routes by reference holds up because run_for returns before callFrom does. The
    // 30-second bound keeps a handler that never finishes from hanging the test.
    auto run = [&routes, ex] { return serveOne(routes, ex); };
    boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
    io.run_for(std::chrono::seconds(30));
    return parseReply(capture->out);
}

class HubMetrics : public TestDatabase {
protected:
    // Each test must call this first. It runs the schema migrations, builds the server, then adds
    // the metrics route beside the ordinary routes. The token given here is the bearer token
    // /metrics will accept.
    void start(const std::string& token) {
        migrate();
        auto made = NewServer(db_, "");
        ASSERT_TRUE(made) << made.error().text;
        server_ = std::move(*made);
        routes_ = std::make_unique<net::Routes>();
        RegisterRoutes(*server_, *routes_, nullptr);
        RegisterMetrics(*server_, *routes_, token);
    }
    void TearDown() override {
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    // A parse failure marks the test as failed and prints the text. Whatever samples were read are
    // still returned, so later checks see zeros rather than crash.
    Samples parse(const std::string& text) {
        auto parsed = ombrix::testing::parsePromText(text);
        EXPECT_TRUE(parsed.ok) << parsed.error << "\n" << text;
        return parsed.samples;
    }
    Samples scrape() {
        // The scrape is itself a request to /metrics, so it is counted too.
        auto r = call(*routes_, "GET", "/metrics");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
        return parse(r.body);
    }
    // A series absent from a scrape reads as 0. A counter that first appears between two scrapes
    // therefore moves by its full value. Labels are compared as the exact text key, braces
    // included.
    static double at(const Samples& s, const std::string& name, const std::string& labels = "{}") {
        auto it = s.find({name, labels});
        return it == s.end() ? 0 : it->second;
    }

    std::unique_ptr<Server> server_;
    std::unique_ptr<net::Routes> routes_;
};

TEST_F(HubMetrics, MoveWithRequestsAndPublishes) {
    start("");
    const Samples before = scrape();
    auto published = PublishCatalog(Ctx::background(), *server_);
    ASSERT_TRUE(published) << published.error().text;
    EXPECT_EQ(call(*routes_, "GET", "/api/catalog").status, 200);
    EXPECT_EQ(call(*routes_, "GET", "/api/catalog").status, 200);
    EXPECT_EQ(call(*routes_, "GET", "/no/such/page/secret-text").status, 404);
    const Samples after = scrape();

    auto moved = [&](const std::string& name, const std::string& labels) {
        return at(after, name, labels) - at(before, name, labels);
    };
    // Each difference is after minus before. The /metrics 2xx series moves by 1 because only the
    // first scrape is counted by the time the second one renders.
    EXPECT_EQ(moved("ombrix_hub_requests_total", R"({"route": "/api/catalog", "status_class": "2xx"})"), 2);
    EXPECT_EQ(moved("ombrix_hub_requests_total", R"({"route": "unmatched", "status_class": "4xx"})"), 1);
    EXPECT_EQ(moved("ombrix_hub_requests_total", R"({"route": "/metrics", "status_class": "2xx"})"), 1);
    EXPECT_EQ(moved("ombrix_hub_publishes_total", R"({"result": "ok"})"), 1);
    // The publish and the catalog reads ran database statements, so the timing histogram's count
    // must grow.
    EXPECT_GT(moved("ombrix_hub_db_statement_seconds_count", "{}"), 0);
    EXPECT_EQ(at(after, "ombrix_hub_catalog_version"), static_cast<double>(published->Version));
    EXPECT_GE(at(after, "ombrix_hub_db_connections", R"({"state": "idle"})"), 1);
    // An unmatched path is labelled "unmatched". No label may carry the raw request path.
    for (const auto& [key, v] : after) EXPECT_EQ(key.second.find("secret-text"), std::string::npos) << key.second;
}

TEST_F(HubMetrics, LoopbackOrToken) {
    start("tok-123");
    const std::vector<net::Header> good{{"Authorization", "Bearer tok-123"}};
    const std::vector<net::Header> wrong{{"Authorization", "Bearer tok-124"}};
    struct Case {
        const char* name;
        std::string remote;
        std::vector<net::Header> headers;
        int want;
    };
    // Any Authorization header that fails gives 401, even from loopback. Only a request with no
    // header at all from a foreign address gets 403.
    const Case cases[] = {
        {"loopback without token", "127.0.0.1", {}, 200},
        {"foreign without token", "192.0.2.7", {}, 403},
        {"foreign with the token", "192.0.2.7", good, 200},
        {"foreign with a wrong token", "192.0.2.7", wrong, 401},
        {"loopback with a wrong token", "127.0.0.1", wrong, 401},
        {"not a bearer", "192.0.2.7", {{"Authorization", "tok-123"}}, 401},
    };
    for (const auto& c : cases) EXPECT_EQ(callFrom(*routes_, "/metrics", c.remote, c.headers).status, c.want) << c.name;
}

TEST_F(HubMetrics, WithoutTokenOnlyLoopback) {
    start("");
    // With an empty configured token, a foreign address without a header is refused with 403.
    EXPECT_EQ(callFrom(*routes_, "/metrics", "192.0.2.7").status, 403);
    // An empty bearer value does not match the empty configured token and is rejected with 401.
    EXPECT_EQ(callFrom(*routes_, "/metrics", "192.0.2.7", {{"Authorization", "Bearer "}}).status, 401);
    // The IPv6 loopback address is accepted like 127.0.0.1.
    EXPECT_EQ(callFrom(*routes_, "/metrics", "::1").status, 200);
}

}  // namespace
