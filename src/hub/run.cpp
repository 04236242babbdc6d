// The hub role's start-up, in a fixed order, and serving until the process ends.
#include "hub/run.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "hub/accounts.hpp"
#include "hub/catalog_versions.hpp"
#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "hub/metrics.hpp"
#include "hub/named_lock.hpp"
#include "hub/sessions.hpp"
#include "hub/stats.hpp"
#include "net/routes.hpp"
#include "net/server.hpp"

// Start-up steps owned by other units run when those units are part of the build.
#include "hub/seed.hpp"
#include "hub/publish.hpp"
#include "hub/templates.hpp"

namespace ombrix::hub {

namespace {
// Store work of start-up (migration, seed, first administrator, first publish) must be
// done within this time; connecting and the signing keys are not bound by it.
constexpr auto kStartupDeadline = std::chrono::seconds(60);
constexpr std::int64_t kStartupLockWaitSeconds = 50;
constexpr int kStartupAttempts = 3;

int fatal(std::string_view text) {
    log::logLine(fmt::format("[FATAL] {}", text));
    return 1;
}

// SIGTERM or SIGINT: no new connections or requests; the io_context then runs dry.
boost::asio::awaitable<void> stopOnSignal(boost::asio::signal_set& signals, net::Server& http) {
    auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    log::logLine("[EXIT] 收到退出信号，正在关闭…");
    http.close();
}

// A refusal caused by another hub's concurrent write (duplicate key, or a Galera
// certification failure reported as a deadlock).
bool collided(const Error& e) { return e.is(Errc::deadlock) || e.is(Errc::duplicateKey); }

// Migration, the seed import, the first administrator, the keys and the first publish, run
// while the start-up lock is held. Every failure but that of the first publish ends the start.
Result<std::unique_ptr<Server>> prepareStore(const Ctx& startup, const std::shared_ptr<Pool>& db,
                                             const RunOptions& opts) {
    if (auto r = Migrate(startup, *db); !r) return r.error();
    if (auto r = MigrateSessions(startup, *db); !r) return r.error();
    if (auto r = MigrateLoginFailures(startup, *db); !r) return r.error();
    log::logLine("[OK] 数据库迁移完成");

    // Before the seed import, so that the document kept for the latest version is made of
    // the rows as they were when the hub stopped.
    if (auto filled = FillLatestDocument(startup, *db); !filled) {
        log::logLine(fmt::format("[WARN] 补存目录签名文档失败: {}", filled.error().text));
    } else if (*filled) {
        log::logLine(fmt::format("[OK] 已补存目录 v{} 的签名文档", **filled));
    }

    auto seeded = ImportSeed(startup, *db);
    if (!seeded) return wrap("种子导入失败: %w", seeded.error());
    log::logLine(fmt::format("[OK] 种子目录就绪：providers={} models={} endpoints={}", seeded->providers,
                             seeded->models, seeded->endpoints));

    if (auto r = EnsureAdmin(startup, *db, opts.adminUser, opts.adminPassword); !r) {
        return wrap("管理员初始化失败: %w", r.error());
    }
    log::logLine(fmt::format("[OK] 管理员账号就绪：{}", opts.adminUser));

    auto made = NewServer(db, opts.base);
    if (!made) return made.error();
    std::unique_ptr<Server> server = std::move(*made);

    auto counted = CountVersions(startup, *db);
    const std::int64_t versions = counted ? *counted : 0;
    if (versions == 0) {
        auto published = PublishCatalog(startup, *server);
        if (!published) {
            log::logLine(fmt::format("[WARN] 首次目录发布失败: {}", published.error().text));
        } else {
            const auto& c = *published;
            log::logLine(fmt::format("[OK] 已发布目录 v{}（{} 提供商 / {} 模型）", c.Version,
                                     c.Providers ? c.Providers->size() : 0, c.Models ? c.Models->size() : 0));
        }
    }
    return server;
}
}  // namespace

int Run(const RunOptions& opts) {
    net::raiseOpenFileLimit();
    // The engine: the access line per request comes from net::Server, and a handler that
    // throws is answered 500 with an empty body by the route table (the default).
    net::Routes routes;
    routes.setRecoveryBody("", "");

    const Ctx startup = Ctx::withTimeout(kStartupDeadline);

    const auto fallbacks = splitDsnList(opts.dsnFallback);
    auto opened = OpenDB(opts.dsn, fallbacks);
    if (!opened) return fatal(opened.error().text);
    std::shared_ptr<Pool> db = std::move(*opened);
    log::logLine("[OK] MySQL 已连接");

    // Hubs starting together on one database take turns: the first migrates, imports the
    // seed and makes the keys, the others find it done. Hubs on different nodes of a cluster
    // do not share the lock; a write of theirs that collides is tried again.
    std::unique_ptr<Server> server;
    for (int attempt = 1;; ++attempt) {
        auto lock = NamedLock::take(startup, *db, kStartupLockName, kStartupLockWaitSeconds);
        if (!lock) return fatal(fmt::format("等待启动锁失败: {}", lock.error().text));
        auto ready = prepareStore(startup, db, opts);
        if (ready) {
            server = std::move(*ready);
            break;
        }
        if (attempt >= kStartupAttempts || !collided(ready.error())) return fatal(ready.error().text);
        log::logLine(fmt::format("[WARN] 启动时与其他 Hub 的写入冲突，重试: {}", ready.error().text));
    }

    const Templates* templates = nullptr;
    auto loaded = LoadTemplates("web/templates");
    if (!loaded) return fatal(fmt::format("模板加载失败: {}", loaded.error().text));
    auto keepTemplates = std::move(*loaded);
    templates = keepTemplates.get();

    RegisterRoutes(*server, routes, templates);
    RegisterMetrics(*server, routes, opts.metricsToken);

    log::logLine(fmt::format("[OK] Ombrix Hub 已启动：{}（官网 / · 后台 /admin · 目录 /api/catalog · 下载 /download）",
                             opts.addr));

    boost::asio::io_context io;
    // Taken over before listening, so a stop asked for from now on is an orderly one.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    net::ServerOptions so;
    so.maxInFlight = static_cast<std::size_t>(opts.maxRequests);
    so.load = &hubMetrics().load;
    net::Server http(io, routes, so);
    if (auto r = http.listen(opts.addr); !r) return fatal(fmt::format("Hub 退出: {}", r.error().text));
    boost::asio::co_spawn(io, http.serve(), boost::asio::detached);
    boost::asio::co_spawn(io, stopOnSignal(signals, http), boost::asio::detached);
    io.run();

    // Every answered view is queued by now: written before the store closes, so the
    // visit counts stay exact across a restart.
    visitQueueOf(*server).stop();
    server.reset();
    db.reset();
    return 0;
}

}  // namespace ombrix::hub
