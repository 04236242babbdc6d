// Administrator accounts: the first account at start-up and the account a login names.
#include "hub/accounts.hpp"

#include "hub/login_limits.hpp"
#include "hub/util.hpp"

namespace ombrix::hub {

Result<void> EnsureAdmin(const Ctx& ctx, Pool& db, std::string_view username, std::string_view password) {
    auto row = db.queryRow(ctx, "SELECT COUNT(*) FROM ox_admin");
    if (!row) return row.error();
    if (*row && (*row)->int64(0) > 0) return {};
    if (password.empty()) {
        return makeError(Errc::badRequest,
                         "ombrix hub: 首个管理员需要密码（-admin-password 或环境变量 OMBRIX_ADMIN_PASSWORD）");
    }
    // A login refuses longer passwords, so such an account could never log in.
    if (password.size() > kMaxPasswordBytes) {
        return makeError(Errc::badRequest, "ombrix hub: 首个管理员密码过长（最多 1024 字节）");
    }
    auto hash = hashPassword(password);
    if (!hash) return hash.error();
    auto r = db.exec(ctx, "INSERT INTO ox_admin (username, pwd_hash, created_at) VALUES (?, ?, UNIX_TIMESTAMP())",
                     {username, *hash});
    if (!r) return r.error();
    return {};
}

Result<std::optional<AccountRow>> FindAccount(const Ctx& ctx, Pool& db, std::string_view username) {
    auto row = db.queryRow(ctx, "SELECT username, pwd_hash FROM ox_admin WHERE username = ?", {username});
    if (!row) return row.error();
    if (!*row) return std::optional<AccountRow>{};
    return std::optional<AccountRow>{AccountRow{(*row)->text(0), (*row)->text(1)}};
}

}  // namespace ombrix::hub
