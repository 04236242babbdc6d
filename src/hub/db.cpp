// The hub's MySQL store over MariaDB Connector/C: connection string, pool, prepared
// statements, schema, settings.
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
#include "net/percent.hpp"

#include <fmt/format.h>

namespace ombrix::hub {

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

// ---------------------------------------------------------------- connection string

std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

Result<void> parseAddress(std::string_view addr, DsnConfig& cfg) {
    if (addr.empty()) return {};
    std::string_view host = addr, port;
    if (addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return makeError(Errc::badRequest, "invalid DSN: bad network address");
        host = addr.substr(1, close - 1);
        auto rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return makeError(Errc::badRequest, "invalid DSN: bad network address");
            port = rest.substr(1);
        }
    } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    if (!host.empty()) cfg.host = std::string(host);
    if (!port.empty()) {
        unsigned p = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc{} || ptr != port.data() + port.size() || p == 0 || p > 65535) {
            return makeError(Errc::badRequest, "invalid DSN: bad port in network address");
        }
        cfg.port = p;
    }
    return {};
}

// The span of the password inside a connection string, when it has one:
// [user[:password]@][net[(addr)]]/dbname[?params], '@' being the last one before the
// last '/', ':' the first one before that '@'.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view dsn) {
    // Without the slash (a malformed string) the password is still hidden: the whole text
    // is the part before the database name.
    auto slash = dsn.rfind('/');
    auto at = dsn.substr(0, slash).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = dsn.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{colon + 1, at};
}

}  // namespace

Result<DsnConfig> parseDsn(std::string_view dsn) {
    DsnConfig cfg;
    if (dsn.empty()) return cfg;
    auto slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return makeError(Errc::badRequest, "invalid DSN: missing the slash separating the database name");
    }
    std::string_view head = dsn.substr(0, slash);
    if (auto at = head.rfind('@'); at != std::string_view::npos) {
        auto userinfo = head.substr(0, at);
        auto colon = userinfo.find(':');
        cfg.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
        head = head.substr(at + 1);
    }
    std::string_view net = head, addr;
    if (auto open = head.find('('); open != std::string_view::npos) {
        if (head.back() != ')') {
            return makeError(Errc::badRequest, "invalid DSN: network address not terminated (missing closing brace)");
        }
        net = head.substr(0, open);
        addr = head.substr(open + 1, head.size() - open - 2);
    }
    if (net.empty()) net = "tcp";
    if (net == "tcp") {
        auto r = parseAddress(addr, cfg);
        if (!r) return r.error();
    } else if (net == "unix") {
        cfg.net = "unix";
        cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    } else {
        return makeError(Errc::badRequest, fmt::format("invalid DSN: unknown network {}", net));
    }

    std::string_view tail = dsn.substr(slash + 1);
    std::string_view query;
    if (auto q = tail.find('?'); q != std::string_view::npos) {
        query = tail.substr(q + 1);
        tail = tail.substr(0, q);
    }
    auto db = net::percentDecodeStrict(tail, false);
    if (!db) return makeError(Errc::badRequest, "invalid DSN: bad escape in the database name");
    cfg.database = std::move(*db);

    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = pair.substr(0, eq);
        auto value = net::percentDecodeStrict(pair.substr(eq + 1), true);
        if (!value) return makeError(Errc::badRequest, fmt::format("invalid DSN: bad escape in parameter {}", name));
        if (name == "charset") {
            // A list means "the first one the server knows"; the first is the one we ask for.
            std::string_view list = *value;
            auto first = list.substr(0, list.find(','));
            if (!first.empty()) cfg.charset = std::string(first);
        } else if (name == "parseTime") {
            auto b = parseBool(*value);
            if (!b) return makeError(Errc::badRequest, fmt::format("invalid DSN: invalid bool value: {}", *value));
            cfg.parseTime = *b;
        }
    }
    return cfg;
}

std::string redactDsn(std::string_view dsn) {
    auto span = passwordSpan(dsn);
    if (!span) return std::string(dsn);
    std::string out(dsn.substr(0, span->first));
    out += "***";
    out += dsn.substr(span->second);
    return out;
}

// ---------------------------------------------------------------- rows

const std::string& Row::text(std::size_t i) const {
    static const std::string kEmpty;
    return isNull(i) ? kEmpty : *cells_[i];
}

std::int64_t Row::int64(std::size_t i) const {
    if (isNull(i)) return 0;
    const std::string& s = *cells_[i];
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return v;
    return static_cast<std::int64_t>(real(i));
}

double Row::real(std::size_t i) const {
    if (isNull(i)) return 0;
    const std::string& s = *cells_[i];
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return d;
}

// ---------------------------------------------------------------- statements

namespace {

// Client errors after which the connection cannot be used again.
bool connectionLost(unsigned err) {
    return err == 2006 /* server gone */ || err == 2013 /* lost during query */ ||
           err == 2055 /* lost, extended */ || err == 2014 /* out of sync */;
}

Error clientError(unsigned err, const char* sqlstate, const char* msg) {
    // Server errors carry their number and state so callers and people can tell them
    // apart; client errors (2000 and up) speak for themselves.
    if (err >= 1000 && err < 2000) return makeError(fmt::format("Error {} ({}): {}", err, sqlstate, msg));
    return makeError(std::string(msg));
}

Error stmtError(MYSQL_STMT* st) {
    return clientError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

struct ResCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

struct Outcome {
    ExecResult exec;
    Rows rows;
    bool spent = false;  // finished, but the deadline's cancel has shut the connection since
};

struct StatementFailure {
    Error error;
    bool lost = false;      // the connection is no longer usable
    bool prepared = false;  // the server saw the statement
    bool server = false;    // the server's own refusal (not caused by a cancel)
};

using StatementResult = boost::system::result<Outcome, StatementFailure>;

// The statements prepared on one connection, by SQL text, reused while the connection
// lives: preparing costs a round trip and the server's parse on every call otherwise. Used
// by one thread at a time, like the connection itself.
class StatementCache {
public:
    // Past this many distinct texts the oldest statements are closed first; the hub
    // uses a few dozen texts, so that happens only with generated SQL.
    static constexpr std::size_t kLimit = 128;

    ~StatementCache() { clear(); }

    MYSQL_STMT* find(std::string_view sql) {
        auto it = byText_.find(sql);
        return it == byText_.end() ? nullptr : it->second;
    }
    void keep(std::string_view sql, MYSQL_STMT* st) {
        if (byText_.size() >= kLimit) clear();
        byText_.emplace(std::string(sql), st);
    }
    // Closes and forgets the statement of `sql` (after a failure: its state is unknown).
    void drop(std::string_view sql) {
        auto it = byText_.find(sql);
        if (it == byText_.end()) return;
        mysql_stmt_close(it->second);
        byText_.erase(it);
    }
    void clear() {
        for (auto& [text, st] : byText_) mysql_stmt_close(st);
        byText_.clear();
    }

private:
    std::map<std::string, MYSQL_STMT*, std::less<>> byText_;
};

// A statement taken from the cache (or newly prepared) for one run. Unless kept(), it is
// closed and dropped from the cache at the end, so a failed run never leaves a statement
// in an unknown state for the next caller.
class BorrowedStatement {
public:
    BorrowedStatement(StatementCache* cache, std::string_view sql, MYSQL_STMT* st, bool cached)
        : cache_(cache), sql_(sql), st_(st), cached_(cached) {}
    BorrowedStatement(const BorrowedStatement&) = delete;
    BorrowedStatement& operator=(const BorrowedStatement&) = delete;
    ~BorrowedStatement() {
        if (!st_) return;
        if (keep_ && cache_) {
            mysql_stmt_free_result(st_);
            if (!cached_) cache_->keep(sql_, st_);
            return;
        }
        if (cached_ && cache_) cache_->drop(sql_);
        else mysql_stmt_close(st_);
    }
    MYSQL_STMT* get() const { return st_; }
    void kept() { keep_ = true; }

private:
    StatementCache* cache_;
    std::string_view sql_;
    MYSQL_STMT* st_;
    bool cached_;
    bool keep_ = false;
};

StatementResult runStatement(MYSQL* m, StatementCache* cache, std::string_view sql, const Params& params) {
    MYSQL_STMT* found = cache ? cache->find(sql) : nullptr;
    MYSQL_STMT* raw = found ? found : mysql_stmt_init(m);
    if (!raw) return StatementFailure{makeError(mysql_error(m)), true, false};
    BorrowedStatement st(cache, sql, raw, found != nullptr);
    auto fail = [&](bool prepared) {
        const unsigned err = mysql_stmt_errno(st.get());
        return StatementFailure{stmtError(st.get()), connectionLost(err), prepared, err >= 1000 && err < 2000};
    };
    if (!found && mysql_stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        return fail(false);
    }

    const unsigned long want = mysql_stmt_param_count(st.get());
    if (want != params.size()) {
        return StatementFailure{makeError(fmt::format("sql: expected {} arguments, got {}", want, params.size())),
                                false, true};
    }

    // Storage the binds point into; sized up front so the pointers stay put.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<std::int64_t> ints(params.size());
    std::vector<double> doubles(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        const auto& v = params[i].value();
        if (std::holds_alternative<std::monostate>(v)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto* n = std::get_if<std::int64_t>(&v)) {
            ints[i] = *n;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
        } else if (auto* d = std::get_if<double>(&v)) {
            doubles[i] = *d;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else {
            const std::string& s = std::get<std::string>(v);
            lengths[i] = static_cast<unsigned long>(s.size());
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(s.data());
            b.buffer_length = lengths[i];
            b.length = &lengths[i];
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return fail(true);
    if (mysql_stmt_execute(st.get()) != 0) return fail(true);

    Outcome out;
    std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(st.get()));
    if (!meta) {
        if (mysql_stmt_errno(st.get()) != 0) return fail(true);
        out.exec.affectedRows = mysql_stmt_affected_rows(st.get());
        out.exec.insertId = mysql_stmt_insert_id(st.get());
        st.kept();
        return out;
    }
    if (mysql_stmt_store_result(st.get()) != 0) return fail(true);

    const unsigned cols = mysql_num_fields(meta.get());
    constexpr unsigned long kInitial = 256;
    std::vector<MYSQL_BIND> rb(cols);
    std::vector<std::string> bufs(cols, std::string(kInitial, '\0'));
    std::vector<unsigned long> lens(cols);
    std::vector<my_bool> nulls(cols), errs(cols);
    for (unsigned c = 0; c < cols; ++c) {
        std::memset(&rb[c], 0, sizeof rb[c]);
        rb[c].buffer_type = MYSQL_TYPE_STRING;  // the client converts every column type to text
        rb[c].buffer = bufs[c].data();
        rb[c].buffer_length = kInitial;
        rb[c].length = &lens[c];
        rb[c].is_null = &nulls[c];
        rb[c].error = &errs[c];
    }
    if (cols > 0 && mysql_stmt_bind_result(st.get(), rb.data()) != 0) return fail(true);

    for (;;) {
        int rc = mysql_stmt_fetch(st.get());
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return fail(true);
        std::vector<std::optional<std::string>> cells(cols);
        for (unsigned c = 0; c < cols; ++c) {
            if (nulls[c]) continue;
            if (lens[c] <= kInitial) {
                cells[c] = std::string(bufs[c].data(), lens[c]);
                continue;
            }
            // Longer than the buffer: fetch this column again at its full length.
            std::string whole(lens[c], '\0');
            unsigned long got = 0;
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = lens[c];
            one.length = &got;
            if (mysql_stmt_fetch_column(st.get(), &one, c, 0) != 0) return fail(true);
            whole.resize(std::min(got, lens[c]));
            cells[c] = std::move(whole);
        }
        out.rows.emplace_back(std::move(cells));
    }
    st.kept();
    return out;
}

// ---------------------------------------------------------------- deadline watchdog

// Aborts statements whose deadline passes while they run, by shutting the connection's
// socket (mariadb_cancel); the blocked call then fails and the connection is dropped.
class Watchdog {
public:
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t watch(MYSQL* m, std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        auto id = ++next_;
        entries_.emplace(id, Entry{m, deadline, false});
        cv_.notify_all();
        return id;
    }

    // True when the deadline fired for this entry. Once this returns, no cancel is in
    // progress on the connection.
    bool unwatch(std::uint64_t id) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        bool fired = it != entries_.end() && it->second.fired;
        if (it != entries_.end()) entries_.erase(it);
        return fired;
    }

private:
    struct Entry {
        MYSQL* m;
        std::chrono::steady_clock::time_point deadline;
        bool fired;
    };

    void loop() {
        std::unique_lock lk(mu_);
        while (!quit_) {
            auto next = std::chrono::steady_clock::time_point::max();
            auto now = std::chrono::steady_clock::now();
            for (auto& [id, e] : entries_) {
                if (e.fired) continue;
                if (e.deadline <= now) {
                    e.fired = true;
                    mariadb_cancel(e.m);
                    continue;
                }
                next = std::min(next, e.deadline);
            }
            if (next == std::chrono::steady_clock::time_point::max()) cv_.wait(lk);
            else cv_.wait_until(lk, next);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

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
            auto left = std::chrono::duration_cast<std::chrono::seconds>(*ctx.deadline - std::chrono::steady_clock::now());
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

std::vector<std::string> splitDsnList(std::string_view list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < list.size() && list[j] != ' ' && list[j] != '\t' && list[j] != '\n') ++j;
        if (j > i) out.emplace_back(list.substr(i, j - i));
        i = j;
    }
    return out;
}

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

namespace {
// In creation order. Text defaults are quoted SQL literals; nothing here comes from input.
constexpr std::string_view kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS ox_providers (
  id VARCHAR(64) NOT NULL,
  name VARCHAR(128) NOT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT 'openai',
  base_url VARCHAR(255) NOT NULL DEFAULT '',
  signup_url VARCHAR(255) NOT NULL DEFAULT '',
  home_url VARCHAR(255) NOT NULL DEFAULT '',
  notes TEXT NULL,
  sort INT NOT NULL DEFAULT 100,
  enabled TINYINT NOT NULL DEFAULT 1,
  verified TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_models (
  id VARCHAR(128) NOT NULL,
  slug VARCHAR(128) NOT NULL,
  display_name VARCHAR(190) NOT NULL,
  maker VARCHAR(64) NOT NULL DEFAULT '',
  types VARCHAR(190) NOT NULL DEFAULT '["chat"]',
  capabilities VARCHAR(190) NOT NULL DEFAULT '[]',
  context_window INT NOT NULL DEFAULT 0,
  max_output INT NOT NULL DEFAULT 0,
  notes TEXT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY idx_ox_models_slug (slug),
  KEY idx_ox_models_maker (maker)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_endpoints (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  model_id VARCHAR(128) NOT NULL,
  provider_id VARCHAR(64) NOT NULL,
  upstream_model VARCHAR(190) NOT NULL,
  rpm INT NOT NULL DEFAULT 0,
  rpd INT NOT NULL DEFAULT 0,
  tpm INT NOT NULL DEFAULT 0,
  free_budget VARCHAR(190) NOT NULL DEFAULT '',
  notes TEXT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  UNIQUE KEY uq_ox_endpoint (model_id, provider_id),
  KEY idx_ox_ep_provider (provider_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_catalog_versions (
  version BIGINT NOT NULL,
  published_at BIGINT NOT NULL,
  signature VARCHAR(255) NOT NULL DEFAULT '',
  model_count INT NOT NULL DEFAULT 0,
  endpoint_count INT NOT NULL DEFAULT 0,
  provider_count INT NOT NULL DEFAULT 0,
  document MEDIUMTEXT NULL,
  PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_admin (
  username VARCHAR(64) NOT NULL,
  pwd_hash VARCHAR(255) NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_settings (
  k VARCHAR(64) NOT NULL,
  v TEXT NULL,
  PRIMARY KEY (k)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_visits (
  day CHAR(10) NOT NULL,
  hits BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (day)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_visit_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  day CHAR(10) NOT NULL,
  ts DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  path VARCHAR(128) NOT NULL DEFAULT '',
  uid VARCHAR(40) NOT NULL DEFAULT '',
  ref VARCHAR(190) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_day (day),
  KEY idx_day_path (day, path)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
};
}  // namespace

Result<void> Migrate(const Ctx& ctx, Pool& db) {
    for (auto sql : kSchema) {
        if (auto r = db.exec(ctx, sql); !r) return wrap("ombrix hub: 迁移失败: %w", r.error());
    }
    // The exact signed document of each version, which the catalog route serves. A table
    // made before it existed gets the column (only then, so an account without ALTER keeps
    // working afterwards); the publishing unit fills it for the latest version
    // (FillLatestDocument).
    auto has = db.queryRow(ctx,
                           "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                           "AND table_name = 'ox_catalog_versions' AND column_name = 'document'");
    if (!has) return wrap("ombrix hub: 迁移失败: %w", has.error());
    if (*has && (**has).int64(0) > 0) return {};
    if (auto r = db.exec(ctx, "ALTER TABLE ox_catalog_versions ADD COLUMN document MEDIUMTEXT NULL"); !r) {
        return wrap("ombrix hub: 迁移失败: %w", r.error());
    }
    return {};
}

Result<std::string> GetSetting(const Ctx& ctx, Pool& db, std::string_view key) {
    auto row = db.queryRow(ctx, "SELECT v FROM ox_settings WHERE k = ?", {key});
    if (!row) return row.error();
    if (!*row) return std::string();
    if ((*row)->isNull(0)) return makeError(fmt::format("ombrix hub: 设置 {} 的值为 NULL", key));
    return (*row)->text(0);
}

Result<void> PutSetting(const Ctx& ctx, Pool& db, std::string_view key, std::string_view value) {
    auto r = db.exec(ctx, "INSERT INTO ox_settings (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)",
                     {key, value});
    if (!r) return r.error();
    return {};
}

std::int64_t countQuery(Pool& db, std::string_view sql, const Params& params) {
    auto row = db.queryRow(Ctx::background(), sql, params);
    if (!row || !*row) return 0;
    return (*row)->int64(0);
}

}  // namespace ombrix::hub
