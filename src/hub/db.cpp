// The hub's MySQL store over MariaDB Connector/C: the pool of connections to one or more
// servers, deadlines on its statements, and the statement observer.
#include "hub/db.hpp"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "hub/db_statement.hpp"
#include "hub/db_watchdog.hpp"

#include <fmt/format.h>

namespace ombrix::hub {

using detail::clientError;
using detail::connectionLost;
using detail::Outcome;
using detail::runStatement;
using detail::StatementCache;
using detail::StatementFailure;
using detail::StatementResult;
using detail::Watchdog;

namespace {

std::atomic<StatementObserver> statementObserver{nullptr};

// Reports the time of one statement to the observer, if one is set.
struct StatementClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~StatementClock() {
        if (auto observe = statementObserver.load(std::memory_order_relaxed)) {
            observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
};

}  // namespace

void setStatementObserver(StatementObserver observer) { statementObserver.store(observer, std::memory_order_relaxed); }

namespace {

Error deadlineError() { return makeError(Errc::timeout, std::string(kDeadlineExceeded)); }

// Connect time-out per server when there are others to try.
constexpr unsigned kFallbackConnectSeconds = 5;

void libraryInit() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

// ---------------------------------------------------------------- pool

struct Pool::Impl {
    Impl(std::vector<DsnConfig> c, std::vector<std::string> shown, PoolLimits l)
        : cfgs(std::move(c)), shownDsns(std::move(shown)), limits(l), workers(l.maxOpen) {}

    // The connection strings in the order they are tried; new connections go to
    // `cfgs[current]` and move on to the next ones when it cannot be reached.
    std::vector<DsnConfig> cfgs;
    std::vector<std::string> shownDsns;  // the same, passwords hidden, for the log
    std::size_t current = 0;             // guarded by `mu`
    PoolLimits limits;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<MYSQL*> idle;
    unsigned open = 0;
    Watchdog watchdog;
    // Prepared statements of each open connection; entries go with their connection.
    std::map<MYSQL*, std::unique_ptr<StatementCache>> statements;
    boost::asio::thread_pool workers;

    StatementCache* statementsOf(MYSQL* m) {
        std::lock_guard lk(mu);
        auto& c = statements[m];
        if (!c) c = std::make_unique<StatementCache>();
        return c.get();
    }
    // Closes a connection after its statements.
    void closeConnection(MYSQL* m) {
        std::unique_ptr<StatementCache> gone;
        {
            std::lock_guard lk(mu);
            if (auto it = statements.find(m); it != statements.end()) {
                gone = std::move(it->second);
                statements.erase(it);
            }
        }
        gone.reset();
        mysql_close(m);
    }

    // A connection to the current server, or else to the next that accepts one, in order
    // (wrapping round); the server moved to becomes the current one and is logged. The
    // idle connections of the server left are closed: they would fail one by one.
    Result<MYSQL*> connect(const Ctx& ctx) {
        std::size_t first = 0;
        {
            std::lock_guard lk(mu);
            first = current;
        }
        std::optional<Error> firstError;
        for (std::size_t i = 0; i < cfgs.size(); ++i) {
            const std::size_t at = (first + i) % cfgs.size();
            auto m = connectTo(ctx, cfgs[at]);
            if (m) {
                if (at != first) switchTo(at, *firstError);
                return m;
            }
            if (!firstError) firstError = m.error();
            if (ctx.expired()) break;
        }
        return *firstError;
    }

    void switchTo(std::size_t at, const Error& why) {
        std::vector<MYSQL*> stale;
        {
            std::lock_guard lk(mu);
            if (current == at) return;
            current = at;
            stale.swap(idle);
            open -= static_cast<unsigned>(stale.size());
        }
        cv.notify_all();
        for (MYSQL* m : stale) closeConnection(m);
        log::logLine(fmt::format("[WARN] MySQL 连接失败（{}），已切换到 {}", why.text, shownDsns[at]));
    }

    // Closes the idle connections after one of their kind was found lost: they were opened
    // to the same server, and a server that went away took them all.
    void dropIdle() {
        std::vector<MYSQL*> stale;
        {
            std::lock_guard lk(mu);
            stale.swap(idle);
            open -= static_cast<unsigned>(stale.size());
        }
        cv.notify_all();
        for (MYSQL* m : stale) closeConnection(m);
    }

    Result<MYSQL*> connectTo(const Ctx& ctx, const DsnConfig& cfg) {
        MYSQL* m = mysql_init(nullptr);
        if (!m) return makeError("mysql_init failed: out of memory");
        mysql_options(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
        unsigned proto = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
        if (ctx.deadline) {
            auto left = std::chrono::duration_cast<std::chrono::seconds>(*ctx.deadline -
                                                                         std::chrono::steady_clock::now());
            unsigned secs = static_cast<unsigned>(std::max<long long>(1, left.count()));
            if (cfgs.size() > 1) secs = std::min(secs, kFallbackConnectSeconds);
            mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
        } else if (cfgs.size() > 1) {
            // With somewhere else to go, a server that does not answer is not waited for.
            unsigned secs = kFallbackConnectSeconds;
            mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
        }
        const bool tcp = cfg.net != "unix";
        if (!mysql_real_connect(m, tcp ? cfg.host.c_str() : nullptr, cfg.user.c_str(),
                                cfg.password.empty() ? nullptr : cfg.password.c_str(),
                                cfg.database.empty() ? nullptr : cfg.database.c_str(), tcp ? cfg.port : 0,
                                tcp ? nullptr : cfg.socket.c_str(), 0)) {
            Error e = clientError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
            mysql_close(m);
            return e;
        }
        return m;
    }

    struct Borrowed {
        MYSQL* m;
        bool reused;
    };

    Result<Borrowed> take(const Ctx& ctx) {
        std::unique_lock lk(mu);
        for (;;) {
            if (ctx.expired()) return deadlineError();
            if (!idle.empty()) {
                MYSQL* m = idle.back();
                idle.pop_back();
                return Borrowed{m, true};
            }
            if (open < limits.maxOpen) {
                ++open;
                lk.unlock();
                auto m = connect(ctx);
                if (!m) {
                    release(nullptr, true);
                    if (ctx.expired()) return deadlineError();
                    return m.error();
                }
                return Borrowed{*m, false};
            }
            if (ctx.deadline) cv.wait_until(lk, *ctx.deadline);
            else cv.wait(lk);
        }
    }

    // Gives a connection back; a broken one (or one beyond the idle limit) is closed.
    void release(MYSQL* m, bool broken) {
        {
            std::lock_guard lk(mu);
            if (!broken && m && idle.size() < limits.maxIdle) {
                idle.push_back(m);
                m = nullptr;
            } else {
                --open;
            }
        }
        cv.notify_one();
        if (m) closeConnection(m);
    }

    // Runs one statement on `m` under the context's deadline.
    StatementResult run(MYSQL* m, const Ctx& ctx, std::string_view sql, const Params& params) {
        if (ctx.expired()) return StatementFailure{deadlineError(), false, false};
        StatementClock timed;
        StatementCache* cache = statementsOf(m);
        if (!ctx.deadline) return runStatement(m, cache, sql, params);
        auto id = watchdog.watch(m, *ctx.deadline);
        auto r = runStatement(m, cache, sql, params);
        if (afterStatement) afterStatement();
        return settleWatched(std::move(r), watchdog.unwatch(id));
    }

    // The deadline can pass after the statement has finished but before it is unwatched;
    // the cancel then only shuts a connection whose work is done (a write may have
    // committed). What the statement did stands; only a failure that the cancel caused
    // is a time-out.
    static StatementResult settleWatched(StatementResult r, bool fired) {
        if (!fired) return r;
        if (r) {
            r->spent = true;
            return r;
        }
        if (r.error().server) {
            StatementFailure refused = r.error();
            refused.lost = true;
            return refused;
        }
        return StatementFailure{deadlineError(), true, true};
    }

    // Test seam: runs between a watched statement's end and its unwatch.
    std::function<void()> afterStatement;

    ~Impl() {
        statements.clear();
        for (MYSQL* m : idle) mysql_close(m);
    }
};

struct Conn::Impl {
    std::shared_ptr<Pool::Impl> pool;
    MYSQL* m = nullptr;
    bool broken = false;

    Result<Outcome> run(const Ctx& ctx, std::string_view sql, const Params& params) {
        if (broken) return makeError("sql: connection is already closed");
        auto r = pool->run(m, ctx, sql, params);
        if (!r) {
            broken = broken || r.error().lost;
            if (r.error().lost && !ctx.expired()) pool->dropIdle();
            return r.error().error;
        }
        broken = broken || r->spent;
        return std::move(*r);
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() {
    if (impl_ && impl_->m) impl_->pool->release(impl_->m, impl_->broken);
}

Result<ExecResult> Conn::exec(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = impl_->run(ctx, sql, params);
    if (!r) return r.error();
    return r->exec;
}

Result<Rows> Conn::query(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = impl_->run(ctx, sql, params);
    if (!r) return r.error();
    return std::move(r->rows);
}

Result<std::optional<Row>> Conn::queryRow(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = query(ctx, sql, params);
    if (!r) return r.error();
    if (r->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(r->front())};
}

Pool::Pool(DsnConfig cfg, PoolLimits limits) {
    libraryInit();
    std::vector<DsnConfig> one;
    one.push_back(std::move(cfg));
    impl_ = std::make_shared<Impl>(std::move(one), std::vector<std::string>{""}, limits);
}

Pool::Pool(std::vector<DsnConfig> cfgs, std::vector<std::string> shown, PoolLimits limits) {
    libraryInit();
    impl_ = std::make_shared<Impl>(std::move(cfgs), std::move(shown), limits);
}

// Waits for queued store work; borrowed connections keep the rest alive until returned.
Pool::~Pool() { impl_->workers.join(); }

boost::asio::thread_pool& Pool::workers() { return impl_->workers; }

Result<Conn> Pool::acquire(const Ctx& ctx) {
    auto b = impl_->take(ctx);
    if (!b) return b.error();
    auto impl = std::make_unique<Conn::Impl>();
    impl->pool = impl_;
    impl->m = b->m;
    return Conn(std::move(impl));
}

namespace {
// One statement on a borrowed connection. An idle connection that the server has closed
// in the meantime fails before the statement reaches it; that one attempt is repeated
// on another connection. A read (`rerunnable`) is repeated too when the connection was lost
// while it ran: the server it went to may be gone, and the next connection may go to the
// next server of the list. The other idle connections are dropped with the lost one.
Result<Outcome> runPooled(Pool::Impl& p, const Ctx& ctx, std::string_view sql, const Params& params,
                          bool rerunnable = false) {
    for (int attempt = 0;; ++attempt) {
        auto b = p.take(ctx);
        if (!b) return b.error();
        auto r = p.run(b->m, ctx, sql, params);
        if (r) {
            p.release(b->m, r->spent);
            return std::move(*r);
        }
        p.release(b->m, r.error().lost);
        if (r.error().lost && !ctx.expired()) {
            p.dropIdle();
            if (attempt == 0 && ((!r.error().prepared && b->reused) || rerunnable)) continue;
        }
        return r.error().error;
    }
}
}  // namespace

Result<ExecResult> Pool::exec(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = runPooled(*impl_, ctx, sql, params);
    if (!r) return r.error();
    return r->exec;
}

Result<Rows> Pool::query(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = runPooled(*impl_, ctx, sql, params, true);
    if (!r) return r.error();
    return std::move(r->rows);
}

Result<std::optional<Row>> Pool::queryRow(const Ctx& ctx, std::string_view sql, const Params& params) {
    auto r = query(ctx, sql, params);
    if (!r) return r.error();
    if (r->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(r->front())};
}

Result<void> Pool::transaction(const Ctx& ctx, const std::function<Result<void>(Conn&)>& fn) {
    auto c = acquire(ctx);
    if (!c) return c.error();
    if (auto r = c->exec(ctx, "START TRANSACTION"); !r) return r.error();
    auto r = fn(*c);
    if (r) {
        auto done = c->exec(ctx, "COMMIT");
        if (done) return {};
        r = done.error();
    }
    // The rollback is best effort: a connection that failed is dropped, which rolls back too.
    (void)c->exec(Ctx::background(), "ROLLBACK");
    return r;
}

Result<void> Pool::ping(const Ctx& ctx) {
    auto b = impl_->take(ctx);
    if (!b) return b.error();
    if (mysql_ping(b->m) != 0) {
        Error e = clientError(mysql_errno(b->m), mysql_sqlstate(b->m), mysql_error(b->m));
        impl_->release(b->m, true);
        return e;
    }
    impl_->release(b->m, false);
    return {};
}

void Pool::setAfterStatementForTesting(std::function<void()> hook) { impl_->afterStatement = std::move(hook); }

unsigned Pool::openCount() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

unsigned Pool::idleCount() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<unsigned>(impl_->idle.size());
}

// ---------------------------------------------------------------- store operations

Result<std::shared_ptr<Pool>> OpenDB(std::string_view dsn) { return OpenDB(dsn, {}); }

Result<std::shared_ptr<Pool>> OpenDB(std::string_view dsn, std::span<const std::string> fallbacks) {
    std::vector<DsnConfig> cfgs;
    std::vector<std::string> shown;
    std::vector<std::string_view> all{dsn};
    all.insert(all.end(), fallbacks.begin(), fallbacks.end());
    for (auto text : all) {
        auto cfg = parseDsn(text);
        if (!cfg) return cfg.error();
        cfgs.push_back(std::move(*cfg));
        shown.push_back(redactDsn(text));
    }
    auto pool = std::make_shared<Pool>(std::move(cfgs), std::move(shown), PoolLimits{20, 5});
    if (auto r = pool->ping(Ctx::background()); !r) return wrap("ombrix hub: MySQL 连接失败: %w", r.error());
    return pool;
}

}  // namespace ombrix::hub
