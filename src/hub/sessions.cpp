// Administrator sessions in the database.
#include "hub/sessions.hpp"

#include "common/crypto.hpp"
#include "hub/handlers.hpp"

namespace ombrix::hub {

Result<void> MigrateSessions(const Ctx& ctx, Pool& db) {
    auto r = db.exec(ctx, R"(CREATE TABLE IF NOT EXISTS ox_admin_sessions (
  token_hash CHAR(64) NOT NULL,
  username VARCHAR(64) NOT NULL,
  created_at BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (token_hash),
  KEY idx_ox_admin_sessions_expiry (expires_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)");
    if (!r) return wrap("ombrix hub: 迁移失败: %w", r.error());
    return {};
}

std::string sessionTokenHash(std::string_view token) {
    const auto digest = crypto::sha256(token);
    return crypto::toHex(digest.data(), digest.size());
}

Result<std::string> CreateSession(const Ctx& ctx, Pool& db, std::string_view username, std::int64_t now,
                                  std::int64_t seconds) {
    if (auto swept = db.exec(ctx, "DELETE FROM ox_admin_sessions WHERE expires_at < ?", {now}); !swept) {
        return swept.error();
    }
    std::string token = crypto::randHex(24);
    auto r = db.exec(ctx,
                     "INSERT INTO ox_admin_sessions (token_hash, username, created_at, last_seen, expires_at) "
                     "VALUES (?, ?, ?, ?, ?)",
                     {sessionTokenHash(token), username, now, now, now + seconds});
    if (!r) return r.error();
    return token;
}

Result<bool> CheckSession(const Ctx& ctx, Pool& db, std::string_view token, std::int64_t now) {
    if (token.empty()) return false;
    const std::string hash = sessionTokenHash(token);
    auto row = db.queryRow(ctx, "SELECT expires_at, last_seen FROM ox_admin_sessions WHERE token_hash = ?", {hash});
    if (!row) return row.error();
    if (!*row) return false;
    // The clean-up and the seen time are best effort: the answer is already known, and on
    // a cluster two hubs touching one row at once may see one write refused (a deadlock
    // report from the certification); the row is then cleaned or touched by the other.
    if (!sessionValid((*row)->int64(0), now)) {
        // The expiry is checked again in the statement: a row renewed meanwhile is kept.
        (void)db.exec(ctx, "DELETE FROM ox_admin_sessions WHERE token_hash = ? AND expires_at < ?", {hash, now});
        return false;
    }
    // Once a second at most, so that a page's burst of calls writes one row once.
    if ((*row)->int64(1) < now) {
        (void)db.exec(ctx, "UPDATE ox_admin_sessions SET last_seen = ? WHERE token_hash = ? AND last_seen < ?",
                      {now, hash, now});
    }
    return true;
}

Result<bool> EndSession(const Ctx& ctx, Pool& db, std::string_view token) {
    if (token.empty()) return false;
    auto r = db.exec(ctx, "DELETE FROM ox_admin_sessions WHERE token_hash = ?", {sessionTokenHash(token)});
    if (!r) return r.error();
    return r->affectedRows > 0;
}

}  // namespace ombrix::hub
