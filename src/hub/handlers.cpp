// The hub's route table, the administrator guard and the login handler.
#include "hub/handlers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "hub/accounts.hpp"
#include "hub/handlers_editing.hpp"
#include "hub/sessions.hpp"
#include "hub/site.hpp"
#include "hub/util.hpp"
#include "net/offload.hpp"

#include "hub/publish.hpp"
#include "hub/stats.hpp"
#include "hub/release.hpp"

namespace ombrix::hub {

namespace asio = boost::asio;

// ---------------------------------------------------------------- login body

using text::equalFold;

std::optional<LoginRequest> parseLoginBody(std::string_view body) {
    auto obj = json::parseObject(body);
    if (!obj) return std::nullopt;
    LoginRequest req;
    for (const auto& m : *obj) {
        std::string* field = nullptr;
        if (equalFold(m.key(), "username")) field = &req.username;
        else if (equalFold(m.key(), "password")) field = &req.password;
        if (!field || m.value().is_null()) continue;
        if (!m.value().is_string()) return std::nullopt;
        *field = std::string(m.value().get_string());
    }
    return req;
}

// ---------------------------------------------------------------- sessions and guard

namespace {
// Safe: `s` and `next` belong to the route table, which lives as long as the process.
net::awaitable<void> guarded(Server& s, const net::Handler& next, net::Exchange& ex) {
    auto check = [pool = s.db.get(), token = std::string(ex.header(kAdminHeader))]() -> Result<bool> {
        return CheckSession(Ctx::background(), *pool, token, clock::now());
    };
    Result<bool> active = co_await net::offload(s.db->workers(), check);
    if (!active) {
        co_await ex.replyJSON(503, errorBody(active.error().text));
        co_return;
    }
    if (!*active) {
        co_await ex.replyJSON(401, errorBody(kNotLoggedIn));
        co_return;
    }
    co_await next(ex);
}
}  // namespace

net::Handler Server::auth(net::Handler next) {
    return [this, next = std::move(next)](net::Exchange& ex) { return guarded(*this, next, ex); };
}

// ---------------------------------------------------------------- login

namespace {

// What the store says of a login before its password is checked.
struct LoginScreen {
    std::string error;    // the store could not be read or written
    Reservation counted;  // the attempt, counted as a failure until it proves right
    std::optional<AccountRow> account;
    std::string name;  // the name counted: the stored spelling when known
};

net::awaitable<void> refuseLogin(net::Exchange& ex, std::int64_t retryAfter, std::string_view message) {
    ex.setHeader("Retry-After", std::to_string(retryAfter));
    co_await ex.replyJSON(429, errorBody(message));
}

}  // namespace

net::awaitable<void> Server::handleLogin(net::Exchange& ex) {
    auto req = parseLoginBody(ex.body());
    // An overlong password is refused before it costs any hashing.
    if (!req || req->password.size() > kMaxPasswordBytes) {
        co_await ex.replyJSON(400, errorBody(kBadParams));
        co_return;
    }
    // The peer address: the hub has no setting that makes a proxy's forwarded header
    // trustworthy, and a client can write any header it likes.
    const std::string address = addressKey(ex.remoteIP());
    // The account, then the attempt counted as a failure ahead of its check, in one trip to
    // the store threads. A named local: GCC 12 destroys a capturing lambda twice inside a
    // co_await expression. Safe: the pool and the server live as long as the process; a
    // raw pointer also keeps the pool's last reference off its own threads.
    auto screen = [pool = db.get(), counts = &logins.failures, address, user = req->username]() -> LoginScreen {
        LoginScreen out;
        // An account that cannot be read counts as none; the failure count below says
        // whether the store answers at all.
        auto found = FindAccount(Ctx::background(), *pool, user);
        if (found) out.account = std::move(*found);
        out.name = out.account ? out.account->username : user;
        auto counted = counts->reserve(Ctx::background(), *pool, address, out.name, clock::now());
        if (!counted) out.error = counted.error().text;
        else out.counted = std::move(*counted);
        return out;
    };
    LoginScreen screened = co_await net::offload(db->workers(), screen);
    if (!screened.error.empty()) {
        co_await ex.replyJSON(503, errorBody(screened.error));
        co_return;
    }
    if (screened.counted.wait > 0) {
        co_await refuseLogin(ex, screened.counted.wait, kTooManyLogins);
        co_return;
    }
    const std::string name = screened.name;
    bool ok = false;
    if (screened.account) {
        // The hash passes run on the gate's own threads, a few at a time, never on the
        // store threads.
        auto check = [hash = screened.account->pwdHash, pass = req->password] { return checkPassword(hash, pass); };
        std::optional<bool> checked = co_await logins.hashes.run(check);
        if (!checked) {
            // Never checked, so not a failure: the count is taken back.
            auto release = [pool = db.get(), counts = &logins.failures, counted = screened.counted] {
                auto r = counts->release(Ctx::background(), *pool, counted);
                if (!r) log::logLine(fmt::format("[!] 登录失败记录写入失败: {}", r.error().text));
                return true;
            };
            (void)co_await net::offload(db->workers(), release);
            co_await refuseLogin(ex, kHashBusyRetrySeconds, kLoginBusy);
            co_return;
        }
        ok = *checked;
    }
    if (!ok) {
        // Already counted. Unknown name and wrong password look alike, after the same pause.
        asio::steady_timer pause(co_await asio::this_coro::executor, kLoginFailurePause);
        co_await pause.async_wait(asio::use_awaitable);
        co_await ex.replyJSON(401, errorBody(kBadLogin));
        co_return;
    }
    auto create = [pool = db.get(), counts = &logins.failures, address, name,
                   counted = screened.counted]() -> Result<std::string> {
        // Best effort: the password was right, and a count left over only ages out. The
        // address and the pair start afresh; the name keeps the failures from elsewhere.
        (void)counts->release(Ctx::background(), *pool, counted);
        (void)counts->clear(Ctx::background(), *pool, FailureKind::address, address);
        (void)counts->clear(Ctx::background(), *pool, FailureKind::pair, pairKey(name, address));
        return CreateSession(Ctx::background(), *pool, name, clock::now(), kSessionSeconds);
    };
    Result<std::string> token = co_await net::offload(db->workers(), create);
    if (!token) {
        co_await ex.replyJSON(503, errorBody(token.error().text));
        co_return;
    }
    json::Writer w;
    w.beginObject().key("token").value(*token).endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> Server::handleLogout(net::Exchange& ex) {
    auto end = [pool = db.get(), token = std::string(ex.header(kAdminHeader))]() -> Result<bool> {
        return EndSession(Ctx::background(), *pool, token);
    };
    Result<bool> ended = co_await net::offload(db->workers(), end);
    if (!ended) {
        co_await ex.replyJSON(503, errorBody(ended.error().text));
        co_return;
    }
    co_await ex.replyJSON(200, R"({"ok":true})");
}

// ---------------------------------------------------------------- server and routes

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Pool> db, std::string base) {
    auto s = std::make_unique<Server>();
    auto pub = EnsureKeys(*db);
    if (!pub) return pub.error();
    s->pub = std::move(*pub);
    s->db = std::move(db);
    s->base = std::move(base);
    return s;
}


namespace {
// Pages show a change made through this hub at once; other hubs' within the refresh time.
net::awaitable<void> thenRefreshPages(Server& s, const net::Handler& next, net::Exchange& ex) {
    co_await next(ex);
    siteCacheOf(s).invalidate();
}

net::Handler changesPages(Server& s, net::Handler next) {
    return [&s, next = std::move(next)](net::Exchange& ex) { return thenRefreshPages(s, next, ex); };
}
}  // namespace

void RegisterRoutes(Server& s, net::Routes& routes, const Templates* templates) {
    auto main = routes.group(s.base);
    main.use(trackVisit(s));

    main.staticDir("/assets", "web");
    main.staticFile("/favicon.ico", "web/img/favicon.svg");

    // Site pages and public JSON, rendered from `templates`.
    main.get("/", [&s, templates](net::Exchange& ex) { return handleHome(s, templates, ex); });
    main.get("/models", [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kModelsPage, ex); });
    main.get("/model/:slug", [&s, templates](net::Exchange& ex) { return handleModelPage(s, templates, ex); });
    main.get("/download", [&s, templates](net::Exchange& ex) { return handleDownloadPage(s, templates, ex); });
    main.get("/faq", [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kFaqPage, ex); });
    main.get("/about", [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kAboutPage, ex); });
    main.get("/terms", [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kTermsPage, ex); });
    main.get("/privacy",
             [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kPrivacyPage, ex); });
    main.get("/api/stats", [&s](net::Exchange& ex) { return handleSiteStats(s, ex); });
    main.get("/api/catalog", [&s](net::Exchange& ex) { return handleCatalog(s, ex); });
    main.get("/api/models", [&s](net::Exchange& ex) { return handleSiteModels(s, ex); });

    auto admin = main.group("/admin");
    admin.get("/", [&s, templates](net::Exchange& ex) { return handleSimplePage(s, templates, kAdminPage, ex); });
    admin.post("/api/login", [&s](net::Exchange& ex) { return s.handleLogin(ex); });
    admin.post("/api/logout", s.auth([&s](net::Exchange& ex) { return s.handleLogout(ex); }));
    // Catalog editing, publishing and traffic figures: administrators only.
    admin.get("/api/providers", s.auth([&s](net::Exchange& ex) { return handleListProviders(s, ex); }));
    admin.post("/api/providers",
               s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleSaveProvider(s, ex); })));
    admin.del("/api/providers/:id",
              s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleDeleteProvider(s, ex); })));
    admin.del("/api/providers/*id",
              s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleDeleteProvider(s, ex); })));
    admin.get("/api/models", s.auth([&s](net::Exchange& ex) { return handleListModels(s, ex); }));
    admin.post("/api/models", s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleSaveModel(s, ex); })));
    admin.del("/api/models/:id", s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleDeleteModel(s, ex); })));
    // Ids with "/" (as "qwen/qwen3-32b") span several path segments.
    admin.del("/api/models/*id", s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleDeleteModel(s, ex); })));
    admin.get("/api/endpoints", s.auth([&s](net::Exchange& ex) { return handleListEndpoints(s, ex); }));
    admin.post("/api/endpoints",
               s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleSaveEndpoint(s, ex); })));
    admin.del("/api/endpoints/:id",
              s.auth(changesPages(s, [&s](net::Exchange& ex) { return handleDeleteEndpoint(s, ex); })));
    admin.post("/api/publish", s.auth(changesPages(s, [&s](net::Exchange& ex) { return handlePublish(s, ex); })));
    admin.get("/api/versions", s.auth([&s](net::Exchange& ex) { return handleVersions(s, ex); }));
    admin.get("/api/publish-state", s.auth([&s](net::Exchange& ex) { return handlePublishState(s, ex); }));
    admin.get("/api/stats", s.auth([&s](net::Exchange& ex) { return handleGetStats(s, ex); }));

    // Releases and install scripts: same prefix, no visit tracking.
    RegisterReleaseRoutes(s, routes.group(s.base), "deploy/install");
}

}  // namespace ombrix::hub
