// The hub's central object, its route table, the administrator guard and the login.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "hub/db.hpp"
#include "hub/login_limits.hpp"
#include "net/exchange.hpp"
#include "net/routes.hpp"

namespace ombrix::hub {

// Page templates loaded at start; defined by the template unit.
struct Templates;
// The public pages' snapshot and the page-view queue; defined by the site and visit units.
class SiteCache;
class VisitQueue;

inline constexpr std::int64_t kSessionSeconds = 12 * 3600;
inline constexpr std::chrono::milliseconds kLoginFailurePause{500};
inline constexpr std::string_view kAdminHeader = "X-Ombrix-Admin";
inline constexpr std::string_view kNotLoggedIn = "未登录或会话过期";
inline constexpr std::string_view kBadLogin = "用户名或密码错误";
inline constexpr std::string_view kBadParams = "参数错误";
inline constexpr std::string_view kTooManyLogins = "登录失败次数过多，请稍后再试";
inline constexpr std::string_view kLoginBusy = "登录请求过多，请稍后再试";

// A session stays valid up to and including the second it expires.
inline bool sessionValid(std::int64_t expiry, std::int64_t now) { return now <= expiry; }

struct LoginRequest {
    std::string username;
    std::string password;
};

// The login body: a JSON object whose members `username` and `password` are matched in
// any letter case (a later spelling overrides an earlier one), other members ignored,
// a missing or null member read as "". nullopt when the body is not a JSON object or
// either member is not text.
std::optional<LoginRequest> parseLoginBody(std::string_view body);

// Lives for the whole process; handlers share it. `mux` guards `session`, `cache` and
// `cacheAt` only, and is never held across a store call or a reply.
struct Server {
    std::shared_ptr<Pool> db;
    std::string pub;   // catalog signer's public key, 64 hex digits
    std::string base;  // path prefix from -base; "" = root

    std::mutex mux;
    std::map<std::string, std::int64_t> session;  // token -> expiry, Unix seconds
    std::shared_ptr<const std::string> cache;  // the catalog route's document, as signed
    std::int64_t cacheAt = 0;                  // when `cache` was read, Unix seconds

    // Password checks and failed-login counts; they guard themselves.
    LoginLimits logins;

    // The public pages' snapshot and the page-view queue, made on first use (siteCacheOf,
    // visitQueueOf) unless set before; `partsMu` guards only these two pointers.
    std::mutex partsMu;
    std::shared_ptr<SiteCache> siteCache;
    std::shared_ptr<VisitQueue> visitQueue;

    // Wraps a handler with the administrator guard: without a header naming a session
    // that is still valid, answers 401 {"error":"未登录或会话过期"} and skips `next`.
    net::Handler auth(net::Handler next);

    // POST /admin/api/login. Refused with 429, a Retry-After header and
    // {"error":"登录失败次数过多，请稍后再试"} while the client's address (the connection's
    // peer; forwarded headers are not trusted) or the account name has kFailureLimit
    // failures within kFailureWindowSeconds; with {"error":"登录请求过多，请稍后再试"} and
    // Retry-After 1 when every password-check place is taken. Neither counts as a failure.
    net::awaitable<void> handleLogin(net::Exchange& ex);

    // Records a new session for a fresh token and drops expired ones.
    std::string newSession();
    bool sessionActive(std::string_view token);
};

// Creates the server: the catalog signing key pair is made sure of first when the
// publishing unit is present (its error returned unchanged).
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Pool> db, std::string base);

// Installs every route under s.base; `templates` may be null while no pages are built.
void RegisterRoutes(Server& s, net::Routes& routes, const Templates* templates);

}  // namespace ombrix::hub
