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
#include "hub/version_check.hpp"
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

// Lives for the whole process; handlers share it. `mux` guards the catalog cache only, and
// is never held across a store call or a reply. Administrator sessions live in the store
// (hub/sessions.hpp), so that every hub on one database knows them.
struct Server {
    std::shared_ptr<Pool> db;
    std::string pub;   // catalog signer's public key, 64 hex digits
    std::string base;  // path prefix from -base; "" = root

    std::mutex mux;
    std::shared_ptr<const std::string> cache;  // the catalog route's document, as signed
    std::int64_t cacheAt = 0;                  // when `cache` was read, Unix seconds
    std::int64_t cacheVersion = 0;             // the version `cache` holds
    // When the catalog route next looks for a version published by any hub.
    VersionCheck catalogCheck;

    // Password checks on threads of their own, and the limits of the failed-login counts,
    // which live in the store so that every hub on it counts alike.
    LoginLimits logins;

    // The public pages' snapshot and the page-view queue, made on first use (siteCacheOf,
    // visitQueueOf) unless set before; `partsMu` guards only these two pointers.
    std::mutex partsMu;
    std::shared_ptr<SiteCache> siteCache;
    std::shared_ptr<VisitQueue> visitQueue;

    // Wraps a handler with the administrator guard: without a header naming a stored session
    // that is still valid, answers 401 {"error":"未登录或会话过期"} and skips `next`; when the
    // store cannot be read, 503 {"error"}.
    net::Handler auth(net::Handler next);

    // POST /admin/api/login. Each attempt counts as a failure before its password is checked
    // (taken back when it is right). Refused with 429, a Retry-After header and
    // {"error":"登录失败次数过多，请稍后再试"} while the client's address (the connection's
    // peer; forwarded headers are not trusted; IPv6 by /64) or the account name from that
    // address has kFailureLimit failures within kFailureWindowSeconds, or the account name
    // from all addresses has kNameFailureLimit; with {"error":"登录请求过多，请稍后再试"} and
    // Retry-After 1 when every password-check place is taken. Neither counts as a failure.
    // A password over kMaxPasswordBytes is refused with 400 before any hashing.
    net::awaitable<void> handleLogin(net::Exchange& ex);

    // POST /admin/api/logout (guarded): removes the caller's session; 200 {"ok":true}.
    net::awaitable<void> handleLogout(net::Exchange& ex);
};

// Creates the server: the catalog signing key pair is made sure of first when the
// publishing unit is present (its error returned unchanged).
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Pool> db, std::string base);

// Installs every route under s.base; `templates` may be null while no pages are built.
void RegisterRoutes(Server& s, net::Routes& routes, const Templates* templates);

}  // namespace ombrix::hub
