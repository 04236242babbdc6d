// Failed-login windows per client address and per account name, kept in the store.
#include "hub/login_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "common/crypto.hpp"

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
    return {};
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

std::string_view kindName(FailureKind kind) { return kind == FailureKind::address ? "address" : "name"; }

std::string keyHash(std::string_view key) {
    const auto digest = crypto::sha256(key);
    return crypto::toHex(digest.data(), digest.size());
}

}  // namespace

Result<std::int64_t> FailureCounts::blockedFor(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key,
                                               std::int64_t now) const {
    auto rows = db.query(ctx,
                         "SELECT failed_at FROM ox_login_failures WHERE kind = ? AND key_hash = ? AND failed_at > ? "
                         "ORDER BY failed_at DESC LIMIT ?",
                         {kindName(kind), keyHash(key), now - window_, static_cast<std::int64_t>(limit_)});
    if (!rows) return rows.error();
    std::vector<std::int64_t> times;
    times.reserve(rows->size());
    for (const auto& r : *rows) times.push_back(r.int64(0));
    return blockedSeconds(times, limit_, window_, now);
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
    auto r = db.exec(ctx, "DELETE FROM ox_login_failures WHERE kind = ? AND key_hash = ?", {kindName(kind), keyHash(key)});
    if (!r) return r.error();
    return {};
}

}  // namespace ombrix::hub
