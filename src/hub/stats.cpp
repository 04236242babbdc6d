// Visit tracking (the middleware, the visitor cookie, the background recorder with its
// pruning) and the administrators' traffic figures.
#include "hub/stats.hpp"

#include <atomic>
#include <climits>
#include <ctime>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "hub/metrics.hpp"
#include "net/offload.hpp"
#include "net/percent.hpp"

namespace ombrix::hub {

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

std::string decodeCookieValue(std::string_view raw) { return net::percentDecodeStrict(raw, true).value_or(""); }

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

namespace {

// Rows per INSERT statement: powers of two up to this, so a handful of statement texts
// serve every batch size and stay prepared on the connections.
constexpr std::size_t kRowsPerStatement = 256;

const std::string& insertSql(std::size_t rows) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out(kRowsPerStatement + 1);
        for (std::size_t n = 1; n <= kRowsPerStatement; n *= 2) {
            std::string sql = "INSERT INTO ox_visit_log (day, path, uid, ref) VALUES ";
            for (std::size_t i = 0; i < n; ++i) sql += i ? ",(?, ?, ?, ?)" : "(?, ?, ?, ?)";
            out[n] = std::move(sql);
        }
        return out;
    }();
    return texts[rows];
}

// The store refused a value of a row (text that is not valid UTF-8, a value too long or
// out of range), not the statement or the connection: retrying row by row keeps the rest.
// Only such refusals are retried: after a lost connection the batch may have been
// committed, and writing it again would count its views twice.
bool refusedValue(const Error& e) { return e.is(Errc::valueRefused); }

// Each row in a statement of its own; the rows written. A refused row is logged and lost.
std::size_t writeOneByOne(Pool& db, const Ctx& ctx, const std::vector<VisitRow>& rows) {
    std::size_t stored = 0;
    for (const auto& row : rows) {
        auto r = db.exec(ctx, insertSql(1), {row.day, row.path, row.uid, row.ref});
        if (r) {
            ++stored;
            continue;
        }
        log::logLine(fmt::format("[!] 1 条访问记录写入失败: {}", r.error().text));
    }
    return stored;
}

}  // namespace

VisitQueue::VisitQueue(std::shared_ptr<Pool> db, VisitQueueOptions opts) : db_(std::move(db)), opts_(opts) {
    writer_ = std::thread([this] { loop(); });
}

VisitQueue::~VisitQueue() { stop(); }

void VisitQueue::add(VisitRow row) {
    std::unique_lock lk(mu_);
    ++added_;
    if (stopped_) {
        // Nobody writes behind any more: this view is written now.
        lk.unlock();
        std::vector<VisitRow> one;
        one.push_back(std::move(row));
        write(std::move(one));
        lk.lock();
        ++handled_;
        done_.notify_all();
        return;
    }
    if (rows_.empty()) oldest_ = std::chrono::steady_clock::now();
    rows_.push_back(std::move(row));
    if (rows_.size() >= opts_.flushAt) wake_.notify_one();
    else if (rows_.size() == 1) wake_.notify_one();  // starts the writer's clock
}

void VisitQueue::flush() {
    std::unique_lock lk(mu_);
    wanted_ = std::max(wanted_, added_);
    wake_.notify_one();
    done_.wait(lk, [this] { return handled_ >= wanted_; });
}

void VisitQueue::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    std::lock_guard lk(mu_);
    stopped_ = true;
    done_.notify_all();
}

std::uint64_t VisitQueue::batches() const {
    std::lock_guard lk(mu_);
    return batches_;
}

void VisitQueue::loop() {
    std::unique_lock lk(mu_);
    auto due = [this] { return stopping_ || wanted_ > handled_ || rows_.size() >= opts_.flushAt; };
    for (;;) {
        if (rows_.empty()) {
            if (stopping_) return;
            wake_.wait(lk, [this] { return stopping_ || !rows_.empty(); });
            continue;
        }
        // Written when the oldest row has waited its time, or earlier when asked or full.
        wake_.wait_until(lk, oldest_ + opts_.flushEvery, due);
        std::vector<VisitRow> batch;
        batch.swap(rows_);
        const std::size_t n = batch.size();
        lk.unlock();
        write(std::move(batch));
        lk.lock();
        handled_ += n;
        ++batches_;
        done_.notify_all();
    }
}

void VisitQueue::write(std::vector<VisitRow> rows) {
    if (rows.empty()) return;
    const std::int64_t now = clock::now();
    const Ctx ctx = Ctx::withTimeout(kRecordBudget);
    auto written = db_->transaction(ctx, [&](Conn& c) -> Result<void> {
        std::size_t at = 0;
        while (at < rows.size()) {
            std::size_t n = 1;
            while (n * 2 <= rows.size() - at && n * 2 <= kRowsPerStatement) n *= 2;
            Params params;
            params.reserve(4 * n);
            for (std::size_t i = at; i < at + n; ++i) {
                // Copied: the rows are kept for a retry one by one.
                params.emplace_back(rows[i].day);
                params.emplace_back(rows[i].path);
                params.emplace_back(rows[i].uid);
                params.emplace_back(rows[i].ref);
            }
            if (auto r = c.exec(ctx, insertSql(n), params); !r) return r.error();
            at += n;
        }
        return {};
    });
    std::size_t stored = rows.size();
    if (!written && refusedValue(written.error())) {
        // Rolled back whole, so each row is written on its own: only the one the store
        // cannot take is lost.
        stored = writeOneByOne(*db_, ctx, rows);
    } else if (!written) {
        // These views are lost; at most a few lines a second, however busy the site.
        log::logLine(fmt::format("[!] {} 条访问记录写入失败: {}", rows.size(), written.error().text));
        return;
    }
    if (stored == 0) return;
    hubMetrics().visits.add({}, static_cast<double>(stored));
    if (!claimPrune(now)) return;
    (void)db_->exec(ctx, "DELETE FROM ox_visit_log WHERE day < ?", {localDay(now, -static_cast<int>(kVisitKeepDays))});
}

VisitQueue& visitQueueOf(Server& s) {
    std::lock_guard lk(s.partsMu);
    if (!s.visitQueue) s.visitQueue = std::make_shared<VisitQueue>(s.db);
    return *s.visitQueue;
}

namespace {

net::awaitable<bool> trackOne(Server& s, net::Exchange& ex) {
    auto path = countedPath(ex.method(), s.base, ex.path());
    if (!path) co_return true;
    std::string uid = decodeCookieValue(ex.cookie(kVisitorCookie));
    if (uid.empty()) {
        uid = newVisitorId();
        ex.addHeader("Set-Cookie", visitorCookie(uid));
    }
    visitQueueOf(s).add(
        VisitRow{localDay(clock::now()), std::move(*path), std::move(uid), refHost(ex.header("Referer"))});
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
    for (const auto& d : t.days)
        w.beginObject().key("day").value(d.day).key("pv").value(d.pv).key("uv").value(d.uv).endObject();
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
