// The router's Prometheus series. Labels are bounded: surfaces and outcomes are fixed words,
// providers are catalog ids ("custom" for the user's own providers, "none" when no upstream
// took part) and models are ids that routed ("other" for names no candidate serves). No
// prompt, answer or key ever becomes a label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/exchange.hpp"
#include "net/metrics.hpp"
#include "net/server.hpp"
#include "router/state/db.hpp"
#include "router/relay/engine.hpp"

namespace ombrix::router {

class Router;

// Distinct model names kept as labels of one family; the rest are counted as "other".
inline constexpr std::size_t kModelLabelValues = 300;

struct RouterMetrics {
    using Kind = net::MetricFamily::Kind;
    RouterMetrics() {
        requests.boundLabel(1, kModelLabelValues);
        tokens.boundLabel(1, kModelLabelValues);
        localLimit.boundLabel(0, kModelLabelValues);
    }

    net::MetricFamily requests{"ombrix_router_requests_total",
                               "Relayed client requests by surface, model, provider and status class.",
                               Kind::counter,
                               {"surface", "model", "provider", "status_class"}};
    net::MetricFamily attempts{"ombrix_router_upstream_attempts_total",
                               "Upstream requests by provider and outcome (answered, refused, failover, unreachable).",
                               Kind::counter,
                               {"provider", "outcome"}};
    net::MetricFamily failovers{"ombrix_router_failovers_total",
                                "Moves to the next candidate by provider and reason.",
                                Kind::counter,
                                {"provider", "reason"}};
    net::MetricFamily ttfb{"ombrix_router_upstream_ttfb_seconds",
                           "Time from sending an upstream request to its answer head.",
                           Kind::histogram,
                           {},
                           {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
    net::MetricFamily duration{"ombrix_router_request_duration_seconds",
                               "Time from the start of a relay to the end of a relayed answer.",
                               Kind::histogram,
                               {},
                               {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300}};
    net::MetricFamily tokens{"ombrix_router_tokens_total",
                             "Tokens reported by upstreams, by direction, model and provider.",
                             Kind::counter,
                             {"direction", "model", "provider"}};
    net::MetricFamily localLimit{"ombrix_router_local_limit_rejections_total",
                                 "Candidates skipped because a local window was full, by endpoint and window.",
                                 Kind::counter,
                                 {"model", "provider", "window"}};
    net::MetricFamily openAnswers{"ombrix_router_open_streams",
                                  "Upstream answers being relayed to clients right now.",
                                  Kind::gauge,
                                  {}};
    // The HTTP server's requests in flight and those refused past its cap.
    net::RequestLoad load;
};

// The process's series (one router per process in production; tests read differences).
RouterMetrics& routerMetrics();

// "2xx", "4xx", ...
std::string statusClass(int status);
// The provider label of a candidate.
std::string providerLabel(const Upstream& up);

// Counts one finished client request. `model` is the name the client asked for; it becomes
// the label only when the relay found candidates for it.
void countRequest(std::string_view surface, std::string_view model, const RelayResult& r);

// One-line hooks of the relay.
void countLocalLimit(const Upstream& up, std::string_view window);
void countUnreachable(const Upstream& up);
// An answer head arrived after `seconds`; `outcome` is "answered", "refused" or "failover".
void countAnswerHead(const Upstream& up, std::string_view outcome, double seconds);
void countFailover(const Upstream& up, std::string_view reason);
void countRelayed(const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut, double seconds);
// Held while an answer is being relayed to a client.
class OpenAnswer {
public:
    OpenAnswer() { routerMetrics().openAnswers.add({}, 1); }
    ~OpenAnswer() { routerMetrics().openAnswers.add({}, -1); }
    OpenAnswer(const OpenAnswer&) = delete;
    OpenAnswer& operator=(const OpenAnswer&) = delete;
};

// The whole text: the process's series, then what the store says (endpoints paused or
// cooling down, the catalog version and the age of the last sync) at `now`.
std::string renderRouterMetrics(Store& store, std::int64_t now);

// GET /metrics.
net::awaitable<void> handleRouterMetrics(Router& r, net::Exchange& ex);

}  // namespace ombrix::router
