// Start-up and shutdown of the router role.
#include "router/run.hpp"
#include "router/metrics.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <csignal>
#else
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <fcntl.h>
#endif
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "net/ca_store.hpp"
#include "net/server.hpp"
#include "router/sync/background.hpp"
#include "router/sync/builtin_catalog.hpp"
#include "router/service.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace ombrix::router {
namespace asio = boost::asio;

namespace {

std::string gProgramName = "ombrix";

#ifdef _WIN32
// Windows delivers Ctrl+C and Ctrl+Break on a thread of its own and asio's signal_set picks
// them up wherever they land: there are no signal masks to keep.
template <class F>
std::thread quietThread(F fn) {
    return std::thread(std::move(fn));
}
void holdStopSignals() {}
void letStopSignalsThrough() {}

// Opens `url` with the user's default browser; the URL is handed over as one argument,
// never through a command line.
Result<void> openBrowser(const std::string& url) {
    std::wstring wide(static_cast<std::size_t>(
                          MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0)),
                      L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(),
                        static_cast<int>(wide.size()));
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return makeError(fmt::format("ShellExecute: error {}", static_cast<long long>(rc)));
    return {};
}
#else
// The two signals that stop the router.
sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A thread that never takes a stop signal: those are for the io thread's signal_set alone
// (see Run), and a thread that is blocked on something else may sit on one for good.
template <class F>
std::thread quietThread(F fn) {
    const sigset_t stopSignals = stopSignalSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
    std::thread t(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

void holdStopSignals() {
    const sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void letStopSignalsThrough() {
    const sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

// Starts the system's browser on `url` without waiting; the argument vector never passes
// through a shell.
Result<void> openBrowser(const std::string& url) {
#if defined(__APPLE__)
    std::vector<std::string> argv{"open", url};
#else
    std::vector<std::string> argv{"xdg-open", url};
#endif
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return makeError(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
    // Reap the child so it does not linger as a zombie.
    quietThread([pid] {
        int st = 0;
        waitpid(pid, &st, 0);
    }).detach();
    return {};
}
#endif

asio::awaitable<void> openAdminLater(Router& router, std::string url) {
    asio::steady_timer t(router.io(), std::chrono::milliseconds(800));
    // A router told to stop before the page opens does not open it.
    net::StopSubscription onStop(router.stop(), [&t] { t.cancel(); });
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || router.stop().stopped()) co_return;
    if (auto r = openBrowser(url); !r) {
        log::logLine(fmt::format("[!] 未能自动打开浏览器（{}），请手动访问：{}", r.error().text, url));
        co_return;
    }
    log::logLine(fmt::format("[OK] 已在默认浏览器打开管理界面：{}", url));
}

asio::awaitable<void> waitForSignal(asio::signal_set& signals, Router& router, net::Server& server) {
    // Stopped another way (Enter at the port-failure pause, a fatal error), possibly before
    // this task first ran: no signal to wait for then.
    if (router.stop().stopped()) co_return;
    net::StopSubscription onStop(router.stop(), [&signals] { signals.cancel(); });
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || router.stop().stopped()) co_return;
    log::logLine("[EXIT] 收到退出信号，正在关闭…");
    router.stop().fire();
    server.close();
}

// Runs the io_context with the stop signals let through to its signal_set.
void runWithSignals(asio::io_context& io) {
    letStopSignalsThrough();
    io.run();
}

// Waits for Enter (or the end of standard input) while the io_context keeps the
// background tasks running. A stop signal ends the wait as well: its handler stops every
// task, the io_context runs out of work, and the reader, still blocked on its input, is
// left to end with the process.
void pauseBeforeExit(asio::io_context& io) {
    std::fputs("按回车键退出…", stdout);
    std::fflush(stdout);
    struct Pause {
        std::mutex m;
        asio::io_context* io = nullptr;  // guarded by m; null once the wait is over
        bool read = false;               // guarded by m
    };
    auto pause = std::make_shared<Pause>();
    pause->io = &io;
    std::thread reader = quietThread([pause] {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {}
        std::lock_guard lock(pause->m);
        pause->read = true;
        if (pause->io) pause->io->stop();
    });
    runWithSignals(io);
    bool read = false;
    {
        std::lock_guard lock(pause->m);
        pause->io = nullptr;
        read = pause->read;
    }
    if (read) {
        reader.join();
    } else {
        reader.detach();
    }
}

// Stops every task still on `io` and runs it until they have ended, so that none outlives
// the Router it borrows: a suspended task destroyed later with the io_context would drop its
// stop subscription into a Router that is gone.
void drain(asio::io_context& io, Router& router) {
    router.stop().fire();
    io.restart();
    io.run();
}

void logUncaught(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::logLine(fmt::format("[!] 后台任务异常: {}", ex.what()));
    } catch (...) {}
}

}  // namespace

void setProgramName(const char* argv0) {
    if (!argv0 || !*argv0) return;
    std::string p = argv0;
    auto slash = p.find_last_of("/\\");
    gProgramName = slash == std::string::npos ? p : p.substr(slash + 1);
    if (gProgramName.empty()) gProgramName = "ombrix";
}

int Run(const Options& opts) {
    // SIGINT and SIGTERM are held from here on: in every thread started below for good, and
    // in this one until it runs the io_context. One that arrives during start-up then waits
    // for the signal_set and stops the router as soon as it serves (or pauses on a port
    // failure), instead of ending the process half-way or landing on a helper thread that
    // never looks at it.
    holdStopSignals();
    net::raiseOpenFileLimit();
    auto store = OpenDB(opts.DBPath);
    if (!store) {
        log::logLine(fmt::format("[FATAL] {}", store.error().text));
        return 1;
    }
    asio::io_context io;
    Router router(io, *store, opts);
    asio::signal_set signals(io, SIGINT, SIGTERM);

    if (getSetting(router.storeNow(), "unified_key").empty()) {
        setSetting(router.storeNow(), "unified_key", "ombrix-" + crypto::randHex(24));
        log::logLine("[OK] 已生成统一 API 密钥（管理界面可查看/重置）");
    }
    log::logLine(fmt::format("[OK] 本地路由器 SQLite 就绪：{}", opts.DBPath));
#ifndef _WIN32
    // Windows' own TLS trusts what Windows trusts; elsewhere the certificates are files.
    if (!net::systemCaStore().found())
        log::logLine(
            "[!] 未找到系统 CA 证书（已查找 SSL_CERT_FILE、SSL_CERT_DIR 及常见发行版路径），HTTPS 上游将无法验证；"
            "请安装 ca-certificates，或用 SSL_CERT_FILE 指定证书文件");
#endif
    if (auto b = applyBuiltinCatalogIfNone(router.storeNow()); !b) log::logLine(fmt::format("[!] {}", b.error().text));

    startBackgroundTasks(router);

    net::Routes routes;
    router.installRoutes(routes);
    net::ServerOptions so;
    so.bodyLimit = 32ull * 1024 * 1024;
    so.maxInFlight = static_cast<std::size_t>(opts.MaxRequests);
    so.load = &routerMetrics().load;
    net::Server server(io, routes, so);
    asio::co_spawn(io, waitForSignal(signals, router, server), logUncaught);
    if (auto r = server.listen(opts.Addr); !r) {
        log::logLine(fmt::format("[FATAL] 端口 {} 无法监听：{}", opts.Addr, r.error().text));
        log::logLine(
            "       最常见原因：端口已被占用——可能已有一个 Ombrix Router 正在运行，可先打开 "
            "http://127.0.0.1:8301/admin 确认；也可能是其他程序占用了该端口。");
        log::logLine(
            fmt::format("       处理办法：结束占用端口的程序后重试；或换一个端口启动，例如：{} router -addr :8302",
                        gProgramName));
        pauseBeforeExit(io);
        drain(io, router);
        return 1;
    }

    const std::string display = displayAddress(opts.Addr, server.port());
    log::logLine(fmt::format("[OK] Ombrix Router 已启动：{}", display));
    log::logLine(fmt::format("     OpenAI 兼容端点    {}/v1/chat/completions", display));
    log::logLine(fmt::format("     Anthropic 兼容端点 {}/v1/messages", display));
    log::logLine(fmt::format("     Gemini 兼容端点    {}/v1beta/models/{{model}}:generateContent", display));
    log::logLine(fmt::format("     本地管理界面       {}/admin", display));

    if (opts.AutoOpen) asio::co_spawn(io, openAdminLater(router, display + "/admin"), logUncaught);

    asio::co_spawn(io, server.serve(), [&](std::exception_ptr e) {
        logUncaught(e);
        signals.cancel();
    });
    try {
        // Returns once a signal has stopped the server and every task has ended.
        runWithSignals(io);
    } catch (const std::exception& e) {
        log::logLine(fmt::format("[FATAL] {}", e.what()));
        server.close();
        drain(io, router);
        return 1;
    }
    return 0;
}

}  // namespace ombrix::router
