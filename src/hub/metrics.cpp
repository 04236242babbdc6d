/*
 * Keeps one process-wide set of hub metrics and fills it from two hooks: a route observer counts
 * each finished request by route pattern and status class, and a statement observer records how
 * long database statements take. RegisterMetrics installs both and mounts /metrics under the
 * server's base path. That handler checks access first, then renders the in-memory families and
 * request load, and last reads pool and catalog-version gauges on the store's worker threads.
 */
#include "hub/metrics.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "hub/catalog_versions.hpp"
#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

// A function-local static, built on first call, so the observers and the handler all update and
// read one instance.
HubMetrics& hubMetrics() {
    static HubMetrics m;
    return m;
}

namespace {

// For example, 404 gives "4xx", while 42 or 600 give "other".
std::string statusClass(int status) {
    if (status < 100 || status > 599) return "other";
    return fmt::format("{}xx", status / 100);
}

// What the store says at scrape time; blocks, so it runs on the pool's threads.
std::string storeSeries(Pool& db) {
    std::string out;
    net::MetricFamily conns{"ombrix_hub_db_connections",
                            "Database connections of the pool by state.",
                            net::MetricFamily::Kind::gauge,
                            {"state"}};
    const unsigned open = db.openCount(), idle = db.idleCount();
    // When idle exceeds open, this reports 0 in use rather than an unsigned difference that wraps
    // around.
    conns.set({"in_use"}, open >= idle ? open - idle : 0);
    conns.set({"idle"}, idle);
    conns.render(out);

    net::MetricFamily version{"ombrix_hub_catalog_version",
                              "The latest published catalog version (0 before the first).",
                              net::MetricFamily::Kind::gauge,
                              {}};
    auto latest = LatestVersion(Ctx::withTimeout(std::chrono::seconds(5)), db);
    // A failed lookup or an absent version sets no sample on this family.
    if (latest && *latest) version.set({}, static_cast<double>(**latest));
    version.render(out);
    return out;
}

}  // namespace

void observeRequests(net::Routes& routes) {
    routes.setObserver([](const net::Exchange& ex, std::string_view pattern) {
        // Requests that matched no route are all counted under one "unmatched" label.
        const std::string route = pattern.empty() ? std::string("unmatched") : std::string(pattern);
        hubMetrics().requests.add({route, statusClass(ex.status())});
    });
}

void RegisterMetrics(Server& s, net::Routes& routes, std::string token) {
    observeRequests(routes);
    setStatementObserver([](double seconds) { hubMetrics().statements.observe({}, seconds); });
    // Safe: the server outlives the route table's use.
    routes.group(s.base).get("/metrics", [&s, token = std::move(token)](net::Exchange& ex) {
        return handleHubMetrics(s, token, ex);
    });
}

net::awaitable<void> handleHubMetrics(Server& s, const std::string& token, net::Exchange& ex) {
    const std::string_view auth = ex.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // A request that sends a header must carry the configured bearer token, compared in constant
    // time; an empty token refuses every header. Without a header, only loopback clients are
    // served.
    if (!auth.empty()) {
        const bool good = !token.empty() && auth.starts_with(kBearer) &&
                          crypto::constantTimeEqual(auth.substr(kBearer.size()), token);
        if (!good) {
            co_await ex.reply(401, "text/plain; charset=utf-8", "unauthorized\n");
            co_return;
        }
    } else if (!ex.remoteIsLoopback()) {
        co_await ex.reply(403, "text/plain; charset=utf-8", "forbidden\n");
        co_return;
    }
    auto& m = hubMetrics();
    std::string out;
    for (const net::MetricFamily* f : {&m.requests, &m.publishes, &m.visits, &m.statements}) f->render(out);
    net::renderRequestLoad(m.load, "ombrix_hub", out);
    // The store reads block, so they run on the pool's workers; the lambda is named because
    // offload takes it by reference.
    auto read = [pool = s.db.get()] { return storeSeries(*pool); };
    out += co_await net::offload(s.db->workers(), read);
    co_await ex.reply(200, net::kMetricsContentType, std::move(out));
}

}  // namespace ombrix::hub
