// Failed-login windows per client address and per account name, kept in the store.
#include "hub/login_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/log.hpp"

namespace ombrix::hub {

std::string addressKey(std::string_view ip) {
    const std::string text(ip);
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
    std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), 0);
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return text;
    return std::string(buf) + "/64";
}

Result<void> MigrateLoginFailures(const Ctx& ctx, Pool& db) {
    auto r = db.exec(ctx, R"(CREATE TABLE IF NOT EXISTS ox_login_failures (
  id BIGINT NOT NULL AUTO_INCREMENT,
  kind VARCHAR(16) NOT NULL,
  key_hash CHAR(64) NOT NULL,
  failed_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_ox_login_failures_key (kind, key_hash, failed_at),
  KEY idx_ox_login_failures_expiry (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)");
    if (!r) return wrap("ombrix hub: 迁移失败: %w", r.error());
    // One row per key being counted, locked while an attempt is counted: attempts of one
    // key on every hub take turns, where counting and writing apart would let them all pass.
    r = db.exec(ctx, R"(CREATE TABLE IF NOT EXISTS ox_login_keys (
  kind VARCHAR(16) NOT NULL,
  key_hash CHAR(64) NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (kind, key_hash),
  KEY idx_ox_login_keys_expiry (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)");
    if (!r) return wrap("ombrix hub: 迁移失败: %w", r.error());
    return {};
}

std::string pairKey(std::string_view name, std::string_view address) {
    // A NUL cannot occur in an address, so no two pairs share a key.
    std::string key(address);
    key += '\0';
    key += name;
    return key;
}

std::int64_t blockedSeconds(std::span<const std::int64_t> newestFirst, std::size_t limit, std::int64_t window,
                            std::int64_t now) {
    if (limit == 0) return 0;
    std::size_t recent = 0;
    std::int64_t oldestOfLimit = 0;
    for (const std::int64_t t : newestFirst) {
        if (t <= now - window) break;
        oldestOfLimit = t;
        if (++recent == limit) break;
    }
    if (recent < limit) return 0;
    return std::max<std::int64_t>(oldestOfLimit + window - now, 1);
}

namespace {

std::string_view kindName(FailureKind kind) {
    switch (kind) {
    case FailureKind::address: return "address";
    case FailureKind::name: return "name";
    case FailureKind::pair: return "pair";
    }
    return "address";
}

std::string keyHash(std::string_view key) {
    const auto digest = crypto::sha256(key);
    return crypto::toHex(digest.data(), digest.size());
}

// The newest failures of a key within the window, at most `limit`, on a pool or a connection.
template <class Db>
Result<std::vector<std::int64_t>> recentFailures(const Ctx& ctx, Db& db, FailureKind kind, std::string_view key,
                                                 std::int64_t since, std::size_t limit) {
    auto rows = db.query(ctx,
                         "SELECT failed_at FROM ox_login_failures WHERE kind = ? AND key_hash = ? AND failed_at > ? "
                         "ORDER BY failed_at DESC LIMIT ?",
                         {kindName(kind), keyHash(key), since, static_cast<std::int64_t>(limit)});
    if (!rows) return rows.error();
    std::vector<std::int64_t> times;
    times.reserve(rows->size());
    for (const auto& r : *rows) times.push_back(r.int64(0));
    return times;
}

// `once` again while the server rolls it back as a deadlock, three times at most: writes of
// many logins at once to one key's rows may collide, and the loser is simply made again.
template <class F>
auto againOnDeadlock(F once) {
    for (int attempt = 1;; ++attempt) {
        auto done = once();
        if (done || attempt >= 3 || !done.error().is(Errc::deadlock)) return done;
    }
}

// `fn` in one READ COMMITTED transaction on one connection: its reads see every commit, and
// its statements take no gap locks, so counting on many hubs at once never deadlocks on the
// ranges around other keys. A deadlock the server reports anyway is tried again.
Result<void> readCommitted(const Ctx& ctx, Pool& db, const std::function<Result<void>(Conn&)>& fn) {
    return againOnDeadlock([&]() -> Result<void> {
        auto c = db.acquire(ctx);
        if (!c) return c.error();
        auto r = c->exec(ctx, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
        if (r) r = c->exec(ctx, "START TRANSACTION");
        Result<void> done = r ? fn(*c) : Result<void>(r.error());
        if (done) {
            auto committed = c->exec(ctx, "COMMIT");
            if (committed) return {};
            done = committed.error();
        }
        (void)c->exec(Ctx::background(), "ROLLBACK");
        return done;
    });
}

}  // namespace

Result<std::int64_t> FailureCounts::blockedFor(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key,
                                               std::int64_t now) const {
    const std::size_t limit = limitOf(kind);
    auto times = recentFailures(ctx, db, kind, key, now - window_, limit);
    if (!times) return times.error();
    return blockedSeconds(*times, limit, window_, now);
}

Result<Reservation> FailureCounts::reserve(const Ctx& ctx, Pool& db, std::string_view address, std::string_view name,
                                           std::int64_t now) const {
    // Best effort, as in recordFailure: what is left is out of every window anyway.
    (void)readCommitted(ctx, db, [&](Conn& c) -> Result<void> {
        auto r = c.exec(ctx, "DELETE FROM ox_login_failures WHERE expires_at <= ?", {now});
        if (r) r = c.exec(ctx, "DELETE FROM ox_login_keys WHERE expires_at <= ?", {now});
        if (!r) return r.error();
        return {};
    });
    const std::string pair = pairKey(name, address);
    const struct {
        FailureKind kind;
        std::string_view key;
    } keys[] = {{FailureKind::address, address}, {FailureKind::pair, pair}, {FailureKind::name, name}};
    // The lock rows, made or kept alive outside the transaction. The pair needs none: its
    // attempts all hold the address's lock.
    for (FailureKind k : {FailureKind::address, FailureKind::name}) {
        const std::string_view key = k == FailureKind::address ? address : name;
        auto made = againOnDeadlock([&] {
            return db.exec(ctx,
                           "INSERT INTO ox_login_keys (kind, key_hash, expires_at) VALUES (?, ?, ?) "
                           "ON DUPLICATE KEY UPDATE expires_at = GREATEST(expires_at, VALUES(expires_at))",
                           {kindName(k), keyHash(key), now + window_});
        });
        if (!made) return made.error();
    }
    Reservation out;
    bool nameReached = false;
    auto counted = readCommitted(ctx, db, [&](Conn& c) -> Result<void> {
        out = {};
        // Always the address before the name, so two attempts never wait on each other.
        for (FailureKind k : {FailureKind::address, FailureKind::name}) {
            const std::string_view key = k == FailureKind::address ? address : name;
            auto locked = c.query(ctx, "SELECT kind FROM ox_login_keys WHERE kind = ? AND key_hash = ? FOR UPDATE",
                                  {kindName(k), keyHash(key)});
            if (!locked) return locked.error();
        }
        std::size_t nameCount = 0;
        for (const auto& k : keys) {
            const std::size_t limit = limitOf(k.kind);
            auto times = recentFailures(ctx, c, k.kind, k.key, now - window_, limit);
            if (!times) return times.error();
            const std::int64_t wait = blockedSeconds(*times, limit, window_, now);
            if (wait > out.wait) out.wait = wait;
            if (wait > 0 && k.kind == FailureKind::name) out.nameBound = true;
            if (k.kind == FailureKind::name) nameCount = times->size();
        }
        if (out.wait > 0) return {};
        for (const auto& k : keys) {
            auto r = c.exec(ctx,
                            "INSERT INTO ox_login_failures (kind, key_hash, failed_at, expires_at) VALUES (?, ?, ?, ?)",
                            {kindName(k.kind), keyHash(k.key), now, now + window_});
            if (!r) return r.error();
            out.rows.push_back(static_cast<std::int64_t>(r->insertId));
        }
        nameReached = nameCount + 1 == nameLimit_;
        return {};
    });
    if (!counted) return counted.error();
    if (nameReached) {
        log::logLine(
            fmt::format("[WARN] 管理员账号 {} 在 {} 分钟内已有 {} 次失败登录（来自多个地址），暂停该账号的登录", name,
                        window_ / 60, nameLimit_));
    }
    return out;
}

Result<void> FailureCounts::release(const Ctx& ctx, Pool& db, const Reservation& r) const {
    if (r.rows.empty()) return {};
    return readCommitted(ctx, db, [&](Conn& c) -> Result<void> {
        for (const std::int64_t id : r.rows) {
            auto done = c.exec(ctx, "DELETE FROM ox_login_failures WHERE id = ?", {id});
            if (!done) return done.error();
        }
        return {};
    });
}


Result<void> FailureCounts::recordFailure(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key,
                                          std::int64_t now) const {
    // Best effort: two hubs sweeping at once on a cluster may see one refused, and the
    // rows left are out of every window anyway.
    (void)db.exec(ctx, "DELETE FROM ox_login_failures WHERE expires_at <= ?", {now});
    auto r = db.exec(ctx, "INSERT INTO ox_login_failures (kind, key_hash, failed_at, expires_at) VALUES (?, ?, ?, ?)",
                     {kindName(kind), keyHash(key), now, now + window_});
    if (!r) return r.error();
    return {};
}

Result<void> FailureCounts::clear(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key) const {
    return readCommitted(ctx, db, [&](Conn& c) -> Result<void> {
        auto r = c.exec(ctx, "DELETE FROM ox_login_failures WHERE kind = ? AND key_hash = ?",
                        {kindName(kind), keyHash(key)});
        if (!r) return r.error();
        return {};
    });
}

}  // namespace ombrix::hub
