// The hub's Prometheus series: requests by route pattern and status class, publishes,
// visits, statement times, and at scrape time the pool's connections and the catalog
// version. Labels are fixed texts; no request content, session or key becomes one.
#pragma once

#include <string>
#include <string_view>

#include "net/exchange.hpp"
#include "net/metrics.hpp"
#include "net/server.hpp"
#include "net/routes.hpp"

namespace ombrix::hub {

struct Server;

struct HubMetrics {
    using Kind = net::MetricFamily::Kind;

    net::MetricFamily requests{"ombrix_hub_requests_total",
                               "Requests by route pattern and status class.",
                               Kind::counter,
                               {"route", "status_class"}};
    net::MetricFamily publishes{"ombrix_hub_publishes_total",
                                "Catalog publishes by result.",
                                Kind::counter,
                                {"result"}};
    net::MetricFamily visits{"ombrix_hub_visits_total",
                             "Page views recorded for the site statistics.",
                             Kind::counter,
                             {}};
    net::MetricFamily statements{"ombrix_hub_db_statement_seconds",
                                 "Time of one database statement.",
                                 Kind::histogram,
                                 {},
                                 {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5}};
    // The HTTP server's requests in flight and those refused past its cap.
    net::RequestLoad load;
};

HubMetrics& hubMetrics();

// Counts every request the route table serves.
void observeRequests(net::Routes& routes);

// Counts the requests of `routes` and the store's statements, and adds GET <base>/metrics behind `token` (see below).
void RegisterMetrics(Server& s, net::Routes& routes, std::string token);

// GET /metrics. With an empty `token` only loopback peers are answered (403 otherwise);
// with one, a request carrying "Authorization: Bearer <token>" is answered from anywhere,
// a wrong token gets 401, and a request without one is answered only on loopback.
net::awaitable<void> handleHubMetrics(Server& s, const std::string& token, net::Exchange& ex);

}  // namespace ombrix::hub
