// Requests and tokens per catalog provider over time, read from the usage tables the relay
// already keeps (minute counters and day counters), for the admin page's usage chart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/exchange.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

class Router;

inline constexpr int kRecentBuckets = 96;         // 24 hours of 15 minutes
inline constexpr std::int64_t kRecentStep = 900;  // seconds
inline constexpr int kDailyBuckets = 30;

struct UsageSeries {
    std::string provider{};
    std::string name{};
    std::vector<std::int64_t> requests{};
    std::vector<std::int64_t> tokens{};
};

struct UsageHistory {
    // Start of each 15-minute bucket (Unix seconds), oldest first; the last holds `now`.
    std::vector<std::int64_t> recentStarts{};
    std::vector<UsageSeries> recent{};
    // Local days "YYYY-MM-DD", oldest first; the last is today.
    std::vector<std::string> days{};
    std::vector<UsageSeries> daily{};
};

// Providers that have any count in the window, by sort and id. Requests per day come from
// the day counters, tokens per day from the minute counters of that day.
Result<UsageHistory> readUsageHistory(Store& store, std::int64_t now);

// GET /admin/api/usage/history.
net::awaitable<void> handleUsageHistory(Router& r, net::Exchange& ex);

}  // namespace ombrix::router
