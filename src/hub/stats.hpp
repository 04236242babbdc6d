// Visit tracking of the public pages and the administrators' traffic figures.
//
// trackVisit runs ahead of every route of the main group: it recognises page views, gives
// each browser a long-lived visitor cookie and queues the view on the server's VisitQueue,
// which writes views in batches so a page never waits for the store. handleGetStats reads
// the log back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// A batch of views has this long to be written (and the log pruned after it). After a
// successful write, rows older than 90 days are pruned when the last prune of this process
// is at least kPruneEverySeconds old (a failed prune is ignored).
inline constexpr std::chrono::seconds kRecordBudget{5};
inline constexpr std::chrono::seconds kStatsBudget{8};
// Lets the next successful insert prune again (tests).
void resetPruneClockForTesting();

// One page view waiting to be written.
struct VisitRow {
    std::string day;
    std::string path;
    std::string uid;
    std::string ref;
};

struct VisitQueueOptions {
    // A queued view is written at most this long after it was queued...
    std::chrono::milliseconds flushEvery{250};
    // ...or as soon as this many are waiting.
    std::size_t flushAt = 256;
};

// Page views on their way to the store: queued by the request without waiting, written by
// one thread of its own in one transaction of multi-row inserts (see the options for when),
// then the log is pruned (see kRecordBudget). A batch the store refuses is dropped, as a single view
// was before. What a crash can lose is what was queued and not yet written: at most one
// interval of views, plus the batch being written when the store never answered.
class VisitQueue {
public:
    VisitQueue(std::shared_ptr<Pool> db, VisitQueueOptions opts = {});
    ~VisitQueue();  // stop()
    VisitQueue(const VisitQueue&) = delete;
    VisitQueue& operator=(const VisitQueue&) = delete;

    // Never waits for the store. After stop() the row is written at once by the caller.
    void add(VisitRow row);
    // Returns when every row added before the call has been written (or dropped).
    void flush();
    // Writes what is queued and ends the writer thread.
    void stop();

    // Batches written so far (each one transaction); for tests.
    std::uint64_t batches() const;

private:
    void loop();
    void write(std::vector<VisitRow> rows);

    std::shared_ptr<Pool> db_;
    const VisitQueueOptions opts_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<VisitRow> rows_;
    std::chrono::steady_clock::time_point oldest_{};
    std::uint64_t added_ = 0;    // rows ever added
    std::uint64_t handled_ = 0;  // rows written or dropped
    std::uint64_t wanted_ = 0;   // flush() waits for handled_ to reach this
    std::uint64_t batches_ = 0;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread writer_;
};

// The server's queue, made on first use with the default options (a test may set
// `Server::visitQueue` first).
VisitQueue& visitQueueOf(Server& s);

// The middleware of the main route group; always passes the request on. A page view goes
// to the server's visit queue.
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
