// Named database locks.
#include "hub/named_lock.hpp"

#include <fmt/format.h>

namespace ombrix::hub {
namespace {

// GET_LOCK names are the server's, not a database's: hubs on other databases of the same
// server (a second hub, a test) must not wait on each other, so the name carries the
// database, as a short digest that keeps it within the server's 64 characters.
constexpr std::string_view kScopedName = "CONCAT(?, '.', LEFT(SHA1(COALESCE(DATABASE(), '')), 16))";

}  // namespace

NamedLock::~NamedLock() {
    if (!conn_) return;
    (void)conn_->queryRow(Ctx::withTimeout(std::chrono::seconds(5)),
                          fmt::format("SELECT RELEASE_LOCK({})", kScopedName), {name_});
}

Result<NamedLock> NamedLock::take(const Ctx& ctx, Pool& db, std::string_view name, std::int64_t waitSeconds) {
    auto conn = db.acquire(ctx);
    if (!conn) return conn.error();
    auto got = conn->queryRow(ctx, fmt::format("SELECT GET_LOCK({}, ?)", kScopedName), {name, waitSeconds});
    if (!got) return got.error();
    // 1: held; 0: the wait ran out; NULL: the server failed to take it.
    if (!*got || (*got)->isNull(0)) return makeError(fmt::format("ombrix hub: 数据库锁 {} 获取失败", name));
    if ((*got)->int64(0) != 1) {
        return makeError(Errc::busy, fmt::format("ombrix hub: 等待数据库锁 {} 超过 {} 秒", name, waitSeconds));
    }
    return NamedLock(std::move(*conn), std::string(name));
}

}  // namespace ombrix::hub
