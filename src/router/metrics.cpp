/*
 * Counts the router's traffic into one process-wide RouterMetrics and renders it as Prometheus
 * text. The relay calls the count hooks as a request moves through candidates, and each hook maps
 * an upstream to a bounded provider label. renderRouterMetrics writes the in-memory families
 * first, then builds fresh gauges from the store at the given time: paused endpoints, the catalog
 * version and the age of the last sync. handleRouterMetrics runs that render through the router's
 * db call and replies with the text.
 */
#include "router/metrics.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "router/admin/endpoint_states.hpp"
#include "router/service.hpp"

namespace ombrix::router {

RouterMetrics& routerMetrics() {
    // A function-local static, built on the first call and shared by every hook for the life of
    // the process.
    static RouterMetrics m;
    return m;
}

std::string statusClass(int status) {
    // Out-of-range codes share one label, so 42 or 600 give "other" while 503 gives "5xx".
    if (status < 100 || status > 599) return "other";
    return fmt::format("{}xx", status / 100);
}

std::string providerLabel(const Upstream& up) {
    if (up.empty()) return "none";
    // Custom providers collapse to one label, so user-chosen names never become label values;
    // anything else uses the catalog id.
    if (up.Provider.ends_with(kCustomSuffix)) return "custom";
    return up.ProviderID;
}

void countRequest(std::string_view surface, std::string_view model, const RelayResult& r) {
    // The relay answers 404 with no upstream only when nothing serves the name.
    const bool routed = !(r.status == 404 && r.up.empty());
    // An empty requested name is counted under kAutoModel.
    const std::string modelLabel = routed ? std::string(model.empty() ? kAutoModel : model) : "other";
    routerMetrics().requests.add({std::string(surface), modelLabel, providerLabel(r.up), statusClass(r.status)});
}

void countLocalLimit(const Upstream& up, std::string_view window) {
    routerMetrics().localLimit.add({up.ModelID, providerLabel(up), std::string(window)});
}

void countUnreachable(const Upstream& up) {
    // An unreachable upstream counts both as an attempt outcome and as a failover reason.
    routerMetrics().attempts.add({providerLabel(up), "unreachable"});
    routerMetrics().failovers.add({providerLabel(up), "unreachable"});
}

void countAnswerHead(const Upstream& up, std::string_view outcome, double seconds) {
    routerMetrics().attempts.add({providerLabel(up), std::string(outcome)});
    routerMetrics().ttfb.observe({}, seconds);
}

void countFailover(const Upstream& up, std::string_view reason) {
    routerMetrics().failovers.add({providerLabel(up), std::string(reason)});
}

void countRelayed(const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut, double seconds) {
    auto& m = routerMetrics();
    // Counts of zero or less add nothing, so no token sample is added for them.
    if (tokensIn > 0) m.tokens.add({"in", up.ModelID, providerLabel(up)}, static_cast<double>(tokensIn));
    if (tokensOut > 0) m.tokens.add({"out", up.ModelID, providerLabel(up)}, static_cast<double>(tokensOut));
    m.duration.observe({}, seconds);
}

std::string renderRouterMetrics(Store& store, std::int64_t now) {
    auto& m = routerMetrics();
    std::string out;
    for (const net::MetricFamily* f :
         {&m.requests, &m.attempts, &m.failovers, &m.ttfb, &m.duration, &m.tokens, &m.localLimit, &m.openAnswers}) {
        f->render(out);
    }
    net::renderRequestLoad(m.load, "ombrix_router", out);

    net::MetricFamily paused{"ombrix_router_endpoints_paused",
                             "Catalog endpoints skipped right now, by state.",
                             net::MetricFamily::Kind::gauge,
                             {"state"}};
    // Both states start at 0 so each appears even when no endpoint is paused or the state query
    // fails.
    paused.set({"rate_limited"}, 0);
    paused.set({"cooling_down"}, 0);
    if (auto rows = listEndpointStates(store, now)) {
        for (const auto& row : *rows) {
            if (row.state == "rate_limited" || row.state == "cooling_down") paused.add({row.state}, 1);
        }
    }
    paused.render(out);

    const std::string version = getSetting(store, "catalog_version");
    net::MetricFamily info{"ombrix_router_catalog_info",
                           "The applied catalog's version (1 while one is applied).",
                           net::MetricFamily::Kind::gauge,
                           {"version"}};
    // Without a stored version the family renders with no sample.
    if (!version.empty()) info.set({version}, 1);
    info.render(out);

    const std::string fetched = getSetting(store, "catalog_fetched_at");
    std::int64_t at = 0;
    // from_chars must consume the whole setting and give a positive value; otherwise the gauge
    // stays absent. With fetched 1000 and now 4600 the gauge reads 3600.
    auto [end, ec] = std::from_chars(fetched.data(), fetched.data() + fetched.size(), at);
    net::MetricFamily age{"ombrix_router_catalog_sync_age_seconds",
                          "Seconds since the last successful catalog sync; absent before the first.",
                          net::MetricFamily::Kind::gauge,
                          {"source"}};
    if (ec == std::errc() && end == fetched.data() + fetched.size() && at > 0)
        age.set({"hub"}, static_cast<double>(now - at));
    age.render(out);
    return out;
}

net::awaitable<void> handleRouterMetrics(Router& r, net::Exchange& ex) {
    // The clock is read inside the db call, so `now` matches the moment the store is read.
    auto render = [](Store& s) { return renderRouterMetrics(s, clock::now()); };
    std::string text = co_await r.db(render);
    co_await ex.reply(200, net::kMetricsContentType, std::move(text));
}

}  // namespace ombrix::router
