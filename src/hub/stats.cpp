// Visit tracking (the middleware, the visitor cookie, the background recorder with its
// pruning) and the administrators' traffic figures.
#include "hub/stats.hpp"

#include <atomic>
#include <climits>
#include <ctime>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "hub/metrics.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

namespace asio = boost::asio;

// ---------------------------------------------------------------- pure pieces

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first `limit` bytes, backed off to a character boundary: a cut inside a UTF-8
// sequence would make the store refuse the row and the view would be lost.
std::string cutUtf8(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> countedPath(std::string_view method, std::string_view base, std::string_view path) {
    if (method != "GET") return std::nullopt;
    if (!base.empty() && startsWith(path, base)) path.remove_prefix(base.size());
    if (path.empty()) path = "/";
    static constexpr std::string_view kSkipPrefixes[] = {"/assets/", "/api/", "/admin", "/downloads", "/catalog"};
    for (auto p : kSkipPrefixes) {
        if (startsWith(path, p)) return std::nullopt;
    }
    if (path == "/favicon.ico" || path == "/healthz") return std::nullopt;
    return cutUtf8(path, kVisitPathBytes);
}

std::string refHost(std::string_view referer) {
    if (referer.empty()) return {};
    auto url = boost::urls::parse_uri_reference(referer);
    if (!url || !url->has_authority()) return {};
    return std::string(url->encoded_host_and_port());
}

std::string decodeCookieValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return {};
            int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return {};
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
            continue;
        }
        out += c == '+' ? ' ' : c;
    }
    return out;
}

std::string visitorCookie(std::string_view id) {
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kVisitorCookie, id, kVisitorMaxAge);
}

// libsodium's random source does not fail once initialised (it aborts instead), so the
// "anon" fallback id is never needed here.
std::string newVisitorId() { return crypto::randHex(16); }

std::string localDay(std::int64_t unixSeconds, int days) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Noon of the shifted date, normalised by mktime: immune to DST steps around midnight.
    tm.tm_mday += days;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t shifted = mktime(&tm);
    std::tm out{};
    localtime_r(&shifted, &out);
    return fmt::format("{:04d}-{:02d}-{:02d}", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
}

// ---------------------------------------------------------------- recording

namespace {
std::atomic<std::int64_t> gLastPrune{LLONG_MIN};

bool claimPrune(std::int64_t now) {
    std::int64_t last = gLastPrune.load();
    while (last == LLONG_MIN || now - last >= kPruneEverySeconds) {
        if (gLastPrune.compare_exchange_weak(last, now)) return true;
    }
    return false;
}
}  // namespace

void resetPruneClockForTesting() { gLastPrune.store(LLONG_MIN); }

void recordVisit(const Ctx& ctx, Pool& db, const std::string& path, const std::string& uid, const std::string& ref) {
    const std::int64_t now = clock::now();
    auto inserted = db.exec(ctx, "INSERT INTO ox_visit_log (day, path, uid, ref) VALUES (?, ?, ?, ?)",
                            {localDay(now), path, uid, ref});
    if (!inserted) return;  // the view is lost; nothing to report to anyone
    hubMetrics().visits.add({});
    if (!claimPrune(now)) return;
    (void)db.exec(ctx, "DELETE FROM ox_visit_log WHERE day < ?", {localDay(now, -static_cast<int>(kVisitKeepDays))});
}

namespace {

// Owns copies of everything it uses; the pool lives as long as the process.
net::awaitable<void> recordVisitTask(Pool* pool, Ctx ctx, std::string path, std::string uid, std::string ref) {
    auto job = [pool, ctx, path = std::move(path), uid = std::move(uid), ref = std::move(ref)] {
        try {
            recordVisit(ctx, *pool, path, uid, ref);
        } catch (...) {
            // A lost view is not worth more than that.
        }
    };
    co_await net::offload(pool->workers(), job);
}

net::awaitable<bool> trackOne(Server& s, net::Exchange& ex) {
    auto path = countedPath(ex.method(), s.base, ex.path());
    if (!path) co_return true;
    std::string uid = decodeCookieValue(ex.cookie(kVisitorCookie));
    if (uid.empty()) {
        uid = newVisitorId();
        ex.addHeader("Set-Cookie", visitorCookie(uid));
    }
    std::string ref = refHost(ex.header("Referer"));
    const Ctx ctx = Ctx::withTimeout(kRecordBudget);
    auto exec = co_await asio::this_coro::executor;
    auto task = [pool = s.db.get(), ctx, p = std::move(*path), uid = std::move(uid), ref = std::move(ref)]() mutable {
        return recordVisitTask(pool, ctx, std::move(p), std::move(uid), std::move(ref));
    };
    asio::co_spawn(exec, std::move(task), asio::detached);
    co_return true;
}

}  // namespace

net::Middleware trackVisit(Server& s) {
    // Safe: the server outlives the route table and every request.
    return [&s](net::Exchange& ex) { return trackOne(s, ex); };
}

// ---------------------------------------------------------------- figures

namespace {
std::int64_t countOr0(const Ctx& ctx, Pool& db, std::string_view sql, const Params& params) {
    auto r = db.queryRow(ctx, sql, params);
    if (!r || !*r) return 0;
    return (*r)->int64(0);
}
}  // namespace

std::vector<PathFigure> topPaths(const Ctx& ctx, Pool& db, const std::string& firstDay) {
    auto rows = db.query(ctx,
                         "SELECT path, COUNT(*) AS pv FROM ox_visit_log WHERE day >= ? "
                         "GROUP BY path ORDER BY pv DESC LIMIT 10",
                         {firstDay});
    std::vector<PathFigure> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
        if (r.size() < 2 || r.isNull(1)) continue;
        out.push_back({r.text(0), r.int64(1)});
    }
    return out;
}

std::vector<RefFigure> topRefs(const Ctx& ctx, Pool& db, const std::string& firstDay) {
    auto rows = db.query(ctx,
                         "SELECT ref, COUNT(*) AS pv FROM ox_visit_log WHERE day >= ? AND ref <> '' "
                         "GROUP BY ref ORDER BY pv DESC LIMIT 8",
                         {firstDay});
    std::vector<RefFigure> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
        if (r.size() < 2 || r.isNull(1)) continue;
        out.push_back({r.text(0), r.int64(1)});
    }
    return out;
}

TrafficStats readTrafficStats(const Ctx& ctx, Pool& db, std::int64_t now) {
    const std::string today = localDay(now), yesterday = localDay(now, -1), weekStart = localDay(now, -6),
                      monthStart = localDay(now, -29);
    TrafficStats t;
    t.todayPv = countOr0(ctx, db, "SELECT COUNT(*) FROM ox_visit_log WHERE day = ?", {today});
    t.todayUv = countOr0(ctx, db, "SELECT COUNT(DISTINCT uid) FROM ox_visit_log WHERE day = ?", {today});
    t.yesterdayPv = countOr0(ctx, db, "SELECT COUNT(*) FROM ox_visit_log WHERE day = ?", {yesterday});
    t.weekPv = countOr0(ctx, db, "SELECT COUNT(*) FROM ox_visit_log WHERE day >= ? AND day <= ?", {weekStart, today});
    t.weekUv = countOr0(ctx, db, "SELECT COUNT(DISTINCT uid) FROM ox_visit_log WHERE day >= ? AND day <= ?",
                        {weekStart, today});
    t.monthPv = countOr0(ctx, db, "SELECT COUNT(*) FROM ox_visit_log WHERE day >= ? AND day <= ?", {monthStart, today});
    t.totalPv = countOr0(ctx, db, "SELECT COUNT(*) FROM ox_visit_log", {});

    auto series = db.query(ctx,
                           "SELECT day, COUNT(*), COUNT(DISTINCT uid) FROM ox_visit_log WHERE day >= ? GROUP BY day",
                           {monthStart});
    if (series) {
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> byDay;
        for (const auto& r : *series) {
            if (r.size() < 3) continue;
            byDay[r.text(0)] = {r.int64(1), r.int64(2)};
        }
        for (int back = 29; back >= 0; --back) {
            DayFigures d{localDay(now, -back)};
            if (auto it = byDay.find(d.day); it != byDay.end()) {
                d.pv = it->second.first;
                d.uv = it->second.second;
            }
            t.days.push_back(std::move(d));
        }
    }
    t.top = topPaths(ctx, db, monthStart);
    t.refs = topRefs(ctx, db, monthStart);
    return t;
}

std::string trafficJSON(const TrafficStats& t) {
    json::Writer w;
    w.beginObject().key("ok").value(true).key("stats").beginObject();
    w.key("days").beginArray();
    for (const auto& d : t.days) w.beginObject().key("day").value(d.day).key("pv").value(d.pv).key("uv").value(d.uv).endObject();
    w.endArray();
    w.key("month_pv").value(t.monthPv);
    w.key("refs").beginArray();
    for (const auto& r : t.refs) w.beginObject().key("pv").value(r.pv).key("ref").value(r.ref).endObject();
    w.endArray();
    w.key("today_pv").value(t.todayPv);
    w.key("today_uv").value(t.todayUv);
    w.key("top").beginArray();
    for (const auto& p : t.top) w.beginObject().key("path").value(p.path).key("pv").value(p.pv).endObject();
    w.endArray();
    w.key("total_pv").value(t.totalPv);
    w.key("week_pv").value(t.weekPv);
    w.key("week_uv").value(t.weekUv);
    w.key("yesterday_pv").value(t.yesterdayPv);
    w.endObject().endObject();
    return w.take();
}

net::awaitable<void> handleGetStats(Server& s, net::Exchange& ex) {
    const Ctx ctx = Ctx::withTimeout(kStatsBudget);
    const std::int64_t now = clock::now();
    auto read = [pool = s.db.get(), ctx, now] { return trafficJSON(readTrafficStats(ctx, *pool, now)); };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}

}  // namespace ombrix::hub
