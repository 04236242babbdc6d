// Visit tracking of the public pages and the administrators' traffic figures.
//
// trackVisit runs ahead of every route of the main group: it recognises page views, gives
// each browser a long-lived visitor cookie and hands the view to recordVisit, which runs as
// a task of its own so a page never waits for the store. handleGetStats reads the log back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "net/exchange.hpp"
#include "net/routes.hpp"

namespace ombrix::hub {

inline constexpr std::string_view kVisitorCookie = "ox_uid";
inline constexpr std::int64_t kVisitorMaxAge = 31536000;  // 365 days
inline constexpr std::size_t kVisitPathBytes = 128;
inline constexpr std::int64_t kVisitKeepDays = 90;
// Pruning runs after a successful insert, at most once per this many seconds per process:
// the statistics look 30 days back, so the log may run a little past 90 days in between.
inline constexpr std::int64_t kPruneEverySeconds = 3600;

// ---------------------------------------------------------------- pure pieces

// The path to record for a request, or nullopt when it is not a page view: only GET;
// the base path removed ("" becomes "/"); paths under /assets/, /api/, /admin, /downloads
// or /catalog (plain text prefixes) and /favicon.ico and /healthz are not counted.
// The result is cut to 128 bytes.
std::optional<std::string> countedPath(std::string_view method, std::string_view base, std::string_view path);

// The host (and port) of a Referer header that parses as a URL with an authority; "" for
// an empty header, a bare path or anything that does not parse.
std::string refHost(std::string_view referer);

// The cookie value URL-decoded; "" when it holds a bad escape.
std::string decodeCookieValue(std::string_view raw);

// "ox_uid=<id>; Path=/; Max-Age=31536000; HttpOnly": no Domain, Secure or SameSite.
std::string visitorCookie(std::string_view id);

// A new visitor id: 32 lower-case hex digits from the OS random source.
std::string newVisitorId();

// Local ISO date `days` days away from the local date of `unixSeconds` (negative = back).
std::string localDay(std::int64_t unixSeconds, int days = 0);

// ---------------------------------------------------------------- recording

// Inserts one log row (day from the local clock now) under `ctx`, which trackVisit gives
// 5 seconds from the view; failures are dropped silently. After a successful insert, rows
// older than 90 days are pruned when the last prune of this process is at least
// kPruneEverySeconds old (a failed prune is ignored).
void recordVisit(const Ctx& ctx, Pool& db, const std::string& path, const std::string& uid, const std::string& ref);
inline constexpr std::chrono::seconds kRecordBudget{5};
inline constexpr std::chrono::seconds kStatsBudget{8};
// Lets the next successful insert prune again (tests).
void resetPruneClockForTesting();

// The middleware of the main route group; always passes the request on.
net::Middleware trackVisit(Server& s);

// ---------------------------------------------------------------- figures

struct DayFigures {
    std::string day;
    std::int64_t pv = 0;
    std::int64_t uv = 0;
};
struct PathFigure {
    std::string path;
    std::int64_t pv = 0;
};
struct RefFigure {
    std::string ref;
    std::int64_t pv = 0;
};

struct TrafficStats {
    std::int64_t todayPv = 0;
    std::int64_t todayUv = 0;
    std::int64_t yesterdayPv = 0;
    std::int64_t weekPv = 0;
    std::int64_t weekUv = 0;
    std::int64_t monthPv = 0;
    std::int64_t totalPv = 0;
    std::vector<DayFigures> days;  // 30 dates, oldest first; empty when the read failed
    std::vector<PathFigure> top;   // up to 10
    std::vector<RefFigure> refs;   // up to 8
};

// The ten reads, all under `ctx`, with dates taken from one reading `now` of the clock.
TrafficStats readTrafficStats(const Ctx& ctx, Pool& db, std::int64_t now);
std::vector<PathFigure> topPaths(const Ctx& ctx, Pool& db, const std::string& firstDay);
std::vector<RefFigure> topRefs(const Ctx& ctx, Pool& db, const std::string& firstDay);

// {"ok": true, "stats": {...}} with every object's keys in byte order.
std::string trafficJSON(const TrafficStats& t);

// GET /admin/api/stats, behind the administrator guard.
net::awaitable<void> handleGetStats(Server& s, net::Exchange& ex);

}  // namespace ombrix::hub
