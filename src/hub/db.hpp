// The hub's MySQL store: connection-string parsing, a bounded connection pool, prepared
// statements with bound parameters, the schema, and the small shared store helpers.
//
// Every call here blocks. Handlers run them through `net::offload(pool.workers(), ...)`,
// whose threads match the pool's 20 connections, so the I/O thread never waits on MySQL.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- connection string

// The settings of a connection string of the form
//   user[:password]@tcp(host:port)/database[?name=value&...]
// (the user part and the network part may each be left out). Of the parameters only
// `charset` and `parseTime` are used; others are accepted and ignored.
struct DsnConfig {
    std::string user;
    std::string password;
    std::string net = "tcp";         // "tcp" or "unix"
    std::string host = "127.0.0.1";  // tcp only
    unsigned port = 3306;            // tcp only
    std::string socket;              // unix only
    std::string database;
    std::string charset = "utf8mb4";
    bool parseTime = false;
};

// Fails with an "invalid DSN: ..." message that never repeats the password.
Result<DsnConfig> parseDsn(std::string_view dsn);
// The connection string with its password replaced by "***", for messages.
std::string redactDsn(std::string_view dsn);

// ---------------------------------------------------------------- call context

// Deadline of a piece of store work. A call that starts after the deadline fails at once;
// one that is waiting for a connection or running a statement when it passes is aborted
// (the connection is dropped). Either way the error has code Errc::timeout and the text
// kDeadlineExceeded. A statement that finished before the abort reached it keeps its own
// outcome (its connection is dropped all the same).
struct Ctx {
    std::optional<std::chrono::steady_clock::time_point> deadline;

    static Ctx background() { return {}; }
    static Ctx withTimeout(std::chrono::steady_clock::duration d) { return Ctx{std::chrono::steady_clock::now() + d}; }
    bool expired() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// ---------------------------------------------------------------- values

// A bound statement parameter. Converts implicitly from the usual C++ values so that a
// call reads `db.exec(ctx, "UPDATE t SET a=? WHERE id=?", {name, 42})`.
class Param {
public:
    Param() : v_(std::monostate{}) {}
    Param(std::nullptr_t) : v_(std::monostate{}) {}
    Param(int v) : v_(static_cast<std::int64_t>(v)) {}
    Param(long v) : v_(static_cast<std::int64_t>(v)) {}
    Param(long long v) : v_(static_cast<std::int64_t>(v)) {}
    Param(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
    // Row numbers (auto-increment ids) fit; larger values would wrap.
    Param(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
    Param(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}
    Param(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
    Param(double v) : v_(v) {}
    Param(std::string v) : v_(std::move(v)) {}
    Param(std::string_view v) : v_(std::string(v)) {}
    Param(const char* v) : v_(std::string(v)) {}
    Param(std::optional<std::string> v) {
        if (v) v_ = std::move(*v);
        else v_ = std::monostate{};
    }

    using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
    const Value& value() const { return v_; }

private:
    Value v_;
};
using Params = std::vector<Param>;

// One result row. Every cell arrives as text (numbers in decimal, DATETIME as
// "YYYY-MM-DD HH:MM:SS") or as SQL NULL.
class Row {
public:
    Row() = default;
    explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}

    std::size_t size() const { return cells_.size(); }
    bool isNull(std::size_t i) const { return i >= cells_.size() || !cells_[i]; }
    // "" for NULL or a column that does not exist.
    const std::string& text(std::size_t i) const;
    std::optional<std::string> optText(std::size_t i) const { return isNull(i) ? std::nullopt : cells_[i]; }
    // 0 for NULL or text that is not a whole number.
    std::int64_t int64(std::size_t i) const;
    double real(std::size_t i) const;

private:
    std::vector<std::optional<std::string>> cells_;
};
using Rows = std::vector<Row>;

struct ExecResult {
    std::uint64_t affectedRows = 0;
    std::uint64_t insertId = 0;
};

// ---------------------------------------------------------------- pool

struct PoolLimits {
    unsigned maxOpen = 20;
    unsigned maxIdle = 5;
};

class Pool;

// One connection borrowed from the pool, returned (or dropped when broken) on destruction.
// Used for work that needs one session, such as a transaction.
class Conn {
public:
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, const Params& params = {});
    Result<Rows> query(const Ctx& ctx, std::string_view sql, const Params& params = {});
    // The first row, or nullopt when the query gives none.
    Result<std::optional<Row>> queryRow(const Ctx& ctx, std::string_view sql, const Params& params = {});

    struct Impl;

private:
    friend class Pool;
    explicit Conn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Thread-safe pool of at most `maxOpen` connections, keeping at most `maxIdle` idle ones;
// no lifetime or idle time-out. Callers beyond the limit wait for a free connection.
// Created once by OpenDB and never closed while the process runs.
class Pool {
public:
    Pool(DsnConfig cfg, PoolLimits limits = {});
    // Several servers in the order they are tried (see OpenDB); `shown` are their
    // connection strings with passwords hidden, for the log line of a switch.
    Pool(std::vector<DsnConfig> cfgs, std::vector<std::string> shown, PoolLimits limits = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Threads for blocking store work (and password hashing): one per connection.
    boost::asio::thread_pool& workers();

    // Each call borrows a connection for the one statement.
    Result<ExecResult> exec(const Ctx& ctx, std::string_view sql, const Params& params = {});
    Result<Rows> query(const Ctx& ctx, std::string_view sql, const Params& params = {});
    Result<std::optional<Row>> queryRow(const Ctx& ctx, std::string_view sql, const Params& params = {});

    Result<Conn> acquire(const Ctx& ctx);
    // BEGIN, fn, COMMIT; ROLLBACK when fn fails (its error is returned) or COMMIT fails.
    Result<void> transaction(const Ctx& ctx, const std::function<Result<void>(Conn&)>& fn);

    // Round trip to the server on a fresh or idle connection.
    Result<void> ping(const Ctx& ctx);

    // For tests: connections now open (idle + borrowed), and idle.
    unsigned openCount() const;
    unsigned idleCount() const;
    // For tests: `hook` runs after each statement that has a deadline, before the deadline
    // stops being watched. Set it while no statement runs.
    void setAfterStatementForTesting(std::function<void()> hook);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Called with the seconds of every statement the pools run (for the metrics); none by default.
using StatementObserver = void (*)(double seconds);
void setStatementObserver(StatementObserver observer);

// ---------------------------------------------------------------- store operations

// Parses the connection string, creates the pool with 20 open / 5 idle and pings once with
// no deadline. A malformed string yields parseDsn's error unchanged; a failed ping yields
// "ombrix hub: MySQL 连接失败: %w".
Result<std::shared_ptr<Pool>> OpenDB(std::string_view dsn);
// The same with further connection strings (-dsn-fallback): a new connection goes to the
// server in use, and when it cannot be reached, to the next in the list, in order and
// wrapping round; the first to accept becomes the server in use, logged as
// "[WARN] MySQL 连接失败（...），已切换到 <dsn without password>". At start the ping goes the
// same way. Any malformed string fails the open with parseDsn's error.
Result<std::shared_ptr<Pool>> OpenDB(std::string_view dsn, std::span<const std::string> fallbacks);

// The connection strings of a -dsn-fallback value: separated by blanks, empty ones dropped.
std::vector<std::string> splitDsnList(std::string_view list);

// Creates the eight tables when absent, in a fixed order, then adds the `document` column to
// an ox_catalog_versions made without it; stops at the first failure with
// "ombrix hub: 迁移失败: %w". Existing tables are not altered otherwise.
Result<void> Migrate(const Ctx& ctx, Pool& db);

// `v` of the settings row `key`; "" and no error when the key is absent. A row whose
// value is NULL, or any store failure, is an error.
Result<std::string> GetSetting(const Ctx& ctx, Pool& db, std::string_view key);
// Insert-or-update of one settings row.
Result<void> PutSetting(const Ctx& ctx, Pool& db, std::string_view key, std::string_view value);

// First column of the first row as an integer, with no deadline; 0 on any failure or an
// empty result.
std::int64_t countQuery(Pool& db, std::string_view sql, const Params& params = {});

}  // namespace ombrix::hub
