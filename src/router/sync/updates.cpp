/*
 * Asks the hub which router release is the newest and records the answer. checkUpdateOnce fetches
 * the version document and parseRouterRelease reads it; a readable answer is written to the
 * latest_version, latest_notes and update_checked_at settings. updateLoop runs one check at start
 * and then one every 24 hours until the router's stop signal. StartUpdateChecker spawns updateLoop
 * with a handler that logs any escaping std::exception.
 */
#include "router/sync/updates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "router/service.hpp"

namespace ombrix::router {
namespace asio = boost::asio;

namespace {
// 1 MiB; the parser and the fetch both refuse anything larger.
constexpr std::size_t kMaxVersionDocument = 1024 * 1024;
}

std::optional<RouterRelease> parseRouterRelease(std::string_view body) {
    if (body.size() > kMaxVersionDocument) return std::nullopt;
    // Only the first JSON value counts; anything after it is ignored.
    boost::json::stream_parser p;
    boost::system::error_code ec;
    std::size_t used = p.write_some(body.data(), body.size(), ec);
    (void)used;
    if (ec || !p.done()) {
        // When the input ends before the parser is done, finish either completes the value, as for
        // a bare number, or sets an error, as for "{\"latest\":".
        if (!p.done()) p.finish(ec);
        if (ec) return std::nullopt;
    }
    auto v = p.release();
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    // A missing or null member reads as empty text, and any other non-string makes the whole
    // document unreadable: {"latest":"2.0"} gives empty notes, while {"latest":2} gives nullopt.
    auto field = [&](std::string_view k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || it->value().is_null()) return std::string();
        if (!it->value().is_string()) return std::nullopt;
        return std::string(it->value().get_string());
    };
    auto latest = field("latest"), notes = field("notes");
    if (!latest || !notes || latest->empty()) return std::nullopt;
    return RouterRelease{*latest, *notes};
}

net::awaitable<void> checkUpdateOnce(Router& router, std::string hubAddress, std::string version,
                                     std::chrono::milliseconds limit) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = hubAddress + "/api/router/version";
    req.timeout = limit;
    req.redirects = net::RedirectPolicy::guarded();
    // Every early return below leaves the settings unchanged, so the record of the last successful
    // check stays.
    auto sent = co_await router.client().send(std::move(req), &router.stop());
    if (!sent) co_return;
    auto answer = std::move(*sent);
    if (answer->status() != 200) {
        answer->close();
        co_return;
    }
    // One byte over the limit is enough to know the document is too large.
    auto body = co_await answer->readAll(kMaxVersionDocument + 1);
    answer->close();
    if (!body) co_return;
    auto release = parseRouterRelease(*body);
    if (!release) co_return;
    auto store = [r = *release](Store& s) {
        setSetting(s, "latest_version", r.Latest);
        setSetting(s, "latest_notes", r.Notes);
        setSetting(s, "update_checked_at", std::to_string(clock::now()));
    };
    co_await router.db(store);
    // Any difference is announced, an older hub release included; the settings were written either
    // way.
    if (release->Latest != version) {
        log::logLine(fmt::format("[UPDATE] 发现新版本 {}（当前 {}）：请到 Hub 下载页升级", release->Latest, version));
    }
}

namespace {

asio::awaitable<void> updateLoop(Router& router) {
    asio::steady_timer ticker(router.io());
    net::StopSubscription onStop(router.stop(), [&ticker] { ticker.cancel(); });
    // The hub address is read once, when the loop starts, whereas the syncer reads it again on
    // each round.
    const std::string hub = router.opts().HubURL + router.opts().HubBase;
    for (;;) {
        if (router.stop().stopped()) co_return;
        co_await checkUpdateOnce(router, hub, router.opts().Version);
        if (router.stop().stopped()) co_return;
        ticker.expires_after(std::chrono::hours(24));
        auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || router.stop().stopped()) co_return;
    }
}

}  // namespace

void StartUpdateChecker(Router& router) {
    // Safe: Run stops this task and runs it to its end before the Router goes.
    asio::co_spawn(router.io(), updateLoop(router), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::logLine(fmt::format("[!] 更新检查任务异常: {}", ex.what()));
        } catch (...) {}
    });
}

}  // namespace ombrix::router
