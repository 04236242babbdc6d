// What each catalog endpoint can do right now, for the admin page's model view.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/exchange.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

class Router;

struct EndpointStateRow {
    std::string model{};
    std::string provider{};
    std::string providerName{};
    std::string upstreamModel{};
    // "available", "rate_limited" (the upstream asked for a pause), "cooling_down" (after
    // repeated failures), "quarantined" (a fault that will not pass soon) or "no_key";
    // `until` is the end of a pause, cool-down or quarantine, else 0.
    std::string state{};
    std::int64_t until = 0;
    // For a quarantine: why ("key_rejected", "model_withdrawn") and the upstream's words.
    std::string reason{};
    std::string message{};
};

// Every catalog endpoint by model id, then provider sort and id, judged at `now`.
Result<std::vector<EndpointStateRow>> listEndpointStates(Store& store, std::int64_t now);

// GET /admin/api/endpoints: the list above as JSON.
net::awaitable<void> handleEndpointStates(Router& r, net::Exchange& ex);
// POST /admin/api/endpoints/retry {"model", "provider"}: the endpoint is tried again at
// once (its streak, cool-down or quarantine cleared).
net::awaitable<void> handleEndpointRetry(Router& r, net::Exchange& ex);

}  // namespace ombrix::router
