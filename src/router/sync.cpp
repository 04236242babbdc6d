/*
 * Keeps the local catalog tables in step with a hub. SyncOnce fetches the catalog document, checks
 * its signature against the configured public key and hands applyCatalog to the store thread,
 * which rewrites providers, models, endpoints and catalog settings in one transaction. syncLoop
 * repeats this on a fixed period until the router stops, and StartSyncer launches it on the I/O
 * context. syncNow runs a single sync whose BoundedStop signal fires either on the router's stop
 * or when its time limit passes.
 */
#include "router/sync.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "router/service.hpp"

namespace ombrix::router {
namespace asio = boost::asio;

namespace {

// Serializes a catalog list as JSON text, the form in which the types and capabilities columns are
// stored.
std::string listText(const catalog::List<std::string>& list) {
    json::Writer w;
    w.value(list);
    return w.take();
}

// Counts endpoints over all models for the sync log line; a missing list counts as zero.
std::size_t endpointCount(const catalog::Catalog& doc) {
    std::size_t n = 0;
    if (doc.Models) {
        for (const auto& m : *doc.Models) n += m.Endpoints ? m.Endpoints->size() : 0;
    }
    return n;
}

// The fetched-at value is the clock at apply time, since this runs inside applyCatalog.
void writeSettings(Store& store, const catalog::Catalog& doc) {
    setSetting(store, "catalog_version", std::to_string(doc.Version));
    setSetting(store, "catalog_fetched_at", std::to_string(clock::now()));
    setSetting(store, "catalog_pubkey", doc.PubKey);
}

}  // namespace

// Model rows are updated in place rather than deleted, so user_enabled survives a resync, and new
// models arrive enabled. Each document model gets its endpoints rebuilt with cooldown and error
// streak reset to zero. Models missing from the document lose their rows and endpoints unless
// rt_custom_models lists them. Any exception leaves the transaction uncommitted, so
// SQLite::Transaction rolls it back, and the message is returned as an error.
Result<void> applyCatalog(Store& store, const catalog::Catalog& doc) {
    try {
        SQLite::Transaction tx(store.db);
        // Providers are replaced wholesale; a document without Providers leaves the table empty.
        store.db.exec("DELETE FROM rt_providers");
        {
            SQLite::Statement ins(store.db,
                                  "INSERT INTO rt_providers(id,name,kind,base_url,signup_url,home_url,notes,sort) "
                                  "VALUES(?,?,?,?,?,?,?,?)");
            for (const auto& p : doc.Providers.value_or(std::vector<catalog::Provider>{})) {
                ins.bind(1, p.ID);
                ins.bind(2, p.Name);
                ins.bind(3, p.Kind);
                ins.bind(4, p.BaseURL);
                ins.bind(5, p.SignupURL);
                ins.bind(6, p.HomeURL);
                ins.bind(7, p.Notes);
                ins.bind(8, static_cast<int64_t>(p.Sort));
                ins.exec();
                ins.reset();
            }
        }
        std::set<std::string> known;
        {
            SQLite::Statement q(store.db, "SELECT id FROM rt_models");
            while (q.executeStep()) {
                if (!q.getColumn(0).isNull()) known.insert(q.getColumn(0).getString());
            }
        }
        // An absent Models list reads as empty, so the last step then deletes every non-custom
        // model.
        const auto& models = doc.Models ? *doc.Models : std::vector<catalog::Model>{};
        {
            SQLite::Statement upd(store.db,
                                  "UPDATE rt_models SET slug=?,display_name=?,maker=?,types=?,capabilities=?,"
                                  "context_window=?,max_output=?,notes=? WHERE id=?");
            SQLite::Statement ins(store.db,
                                  "INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,"
                                  "max_output,notes,user_enabled) VALUES(?,?,?,?,?,?,?,?,?,1)");
            for (const auto& m : models) {
                const std::string types = listText(m.Types), caps = listText(m.Capabilities);
                if (known.count(m.ID)) {
                    upd.bind(1, m.Slug);
                    upd.bind(2, m.DisplayName);
                    upd.bind(3, m.Maker);
                    upd.bind(4, types);
                    upd.bind(5, caps);
                    upd.bind(6, static_cast<int64_t>(m.ContextWindow));
                    upd.bind(7, static_cast<int64_t>(m.MaxOutput));
                    upd.bind(8, m.Notes);
                    upd.bind(9, m.ID);
                    upd.exec();
                    upd.reset();
                } else {
                    ins.bind(1, m.ID);
                    ins.bind(2, m.Slug);
                    ins.bind(3, m.DisplayName);
                    ins.bind(4, m.Maker);
                    ins.bind(5, types);
                    ins.bind(6, caps);
                    ins.bind(7, static_cast<int64_t>(m.ContextWindow));
                    ins.bind(8, static_cast<int64_t>(m.MaxOutput));
                    ins.bind(9, m.Notes);
                    ins.exec();
                    ins.reset();
                    known.insert(m.ID);  // a repeated id later in the document updates this row
                }
            }
        }
        {
            // Clearing a model's endpoints first drops any endpoint the new document no longer
            // lists for it.
            SQLite::Statement del(store.db, "DELETE FROM rt_endpoints WHERE model_id=?");
            SQLite::Statement put(store.db,
                                  "INSERT OR REPLACE INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,"
                                  "free_budget,notes,cooldown_until,error_streak) VALUES(?,?,?,?,?,?,?,?,0,0)");
            for (const auto& m : models) {
                del.bind(1, m.ID);
                del.exec();
                del.reset();
                for (const auto& e : m.Endpoints.value_or(std::vector<catalog::Endpoint>{})) {
                    put.bind(1, m.ID);
                    put.bind(2, e.ProviderID);
                    put.bind(3, e.UpstreamModel);
                    put.bind(4, static_cast<int64_t>(e.RPM));
                    put.bind(5, static_cast<int64_t>(e.RPD));
                    put.bind(6, static_cast<int64_t>(e.TPM));
                    put.bind(7, e.FreeBudget);
                    put.bind(8, e.Notes);
                    put.exec();
                    put.reset();
                }
            }
        }
        {
            // Only non-custom ids are candidates for removal; the inner query's IS NOT NULL keeps
            // NOT IN from matching nothing when a custom id is NULL.
            std::set<std::string> inDoc;
            for (const auto& m : models) inDoc.insert(m.ID);
            std::vector<std::string> gone;
            SQLite::Statement q(store.db,
                                "SELECT id FROM rt_models WHERE id NOT IN (SELECT id FROM rt_custom_models WHERE id IS NOT NULL)");
            while (q.executeStep()) {
                if (q.getColumn(0).isNull()) continue;
                std::string id = q.getColumn(0).getString();
                if (!inDoc.count(id)) gone.push_back(std::move(id));
            }
            SQLite::Statement delModel(store.db, "DELETE FROM rt_models WHERE id=?");
            SQLite::Statement delEndpoints(store.db, "DELETE FROM rt_endpoints WHERE model_id=?");
            for (const auto& id : gone) {
                delModel.bind(1, id);
                delModel.exec();
                delModel.reset();
                delEndpoints.bind(1, id);
                delEndpoints.exec();
                delEndpoints.reset();
            }
        }
        // In the same transaction, so that a crash can never leave new tables under the old
        // version (or the reverse).
        writeSettings(store, doc);
        tx.commit();
        return {};
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

// A non-200 answer is reported with at most 512 bytes of its body. A body that fails to decode or
// verify is rejected before the store is touched. The document is copied into the store job, and
// only a successful apply is logged.
net::awaitable<Result<void>> SyncOnce(Router& router, net::StopSignal& stop, std::string hubAddress,
                                      std::string pubKey) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = hubAddress + "/api/catalog";
    auto sent = co_await router.client().send(std::move(req), &stop);
    if (!sent) co_return wrap("ombrix router: 拉取目录失败: %w", sent.error());
    auto answer = std::move(*sent);
    if (answer->status() != 200) {
        auto head = co_await answer->readAll(512);
        answer->close();
        std::string text = head ? *head : std::string();
        // The text is cut to 512 bytes, whatever readAll returned.
        if (text.size() > 512) text.resize(512);
        co_return makeError(Errc::upstream, fmt::format("ombrix router: 拉取目录 HTTP {}: {}", answer->status(), text));
    }
    auto body = co_await answer->readAll();
    answer->close();
    if (!body) co_return wrap("ombrix router: 拉取目录失败: %w", body.error());
    auto doc = catalog::Decode(*body);
    if (!doc) co_return wrap("ombrix router: 目录 JSON 解析失败: %w", doc.error());
    if (auto v = doc->Verify(pubKey); !v) co_return wrap("ombrix router: %w（拒绝应用未签名目录）", v.error());

    auto apply = [d = *doc](Store& s) -> Result<void> {
        return applyCatalog(s, d);
    };
    auto applied = co_await router.db(apply);
    if (!applied) co_return applied.error();
    log::logLine(fmt::format("[SYNC] 已应用目录 v{}：{} 提供商 / {} 模型 / {} 端点", doc->Version,
                             doc->Providers ? doc->Providers->size() : 0, doc->Models ? doc->Models->size() : 0,
                             endpointCount(*doc)));
    co_return Result<void>{};
}

namespace {

// A stop signal that fires with the service's own or after `limit`, whichever comes first.
struct BoundedStop {
    net::StopSignal signal;
    net::StopSubscription link;
    asio::steady_timer timer;
    // The lambda captures this, so the object must stay at one address; syncNow keeps it behind a
    // shared_ptr.
    BoundedStop(Router& r, std::chrono::seconds limit)
        : link(r.stop(), [this] { signal.fire(); }), timer(r.io(), limit) {}
};

// The shared_ptr keeps the BoundedStop alive while this wait is pending. A cancelled wait returns
// an error code and does not fire the signal.
asio::awaitable<void> fireAfterDeadline(std::shared_ptr<BoundedStop> b) {
    auto [ec] = co_await b->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) b->signal.fire();
}

std::string hubAddressOf(const Router& r) { return r.opts().HubURL + r.opts().HubBase; }

asio::awaitable<void> syncLoop(Router& router) {
    // The period is clamped to 1..8760 hours: a SyncHours of 0 gives 1 hour, and 100000 gives
    // 8760.
    const auto period = std::chrono::hours(std::max<std::int64_t>(1, std::min<std::int64_t>(router.opts().SyncHours, 24 * 365)));
    asio::steady_timer ticker(router.io());
    // Cancelling on stop ends a pending wait at once; the stopped() checks cover a stop that came
    // before the wait began.
    net::StopSubscription onStop(router.stop(), [&ticker] { ticker.cancel(); });
    for (;;) {
        if (router.stop().stopped()) co_return;
        auto r = co_await SyncOnce(router, router.stop(), hubAddressOf(router), router.opts().PubKey);
        // Failures caused by stopping are not logged. Other failures wait a full period before the
        // next try.
        if (!r && !router.stop().stopped()) log::logLine(fmt::format("[SYNC] {}", r.error().text));
        if (router.stop().stopped()) co_return;
        ticker.expires_after(period);
        auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || router.stop().stopped()) co_return;
    }
}

// Completion handler of the detached loop: it logs a std::exception's message and swallows
// anything else.
void logUncaught(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::logLine(fmt::format("[!] 目录同步任务异常: {}", ex.what()));
    } catch (...) {
    }
}

}  // namespace

// Cancelling the timer after the sync keeps the deadline task from firing a signal that is no
// longer used.
net::awaitable<Result<void>> syncNow(Router& router, std::chrono::seconds limit) {
    auto bound = std::make_shared<BoundedStop>(router, limit);
    asio::co_spawn(router.io(), fireAfterDeadline(bound), asio::detached);
    auto r = co_await SyncOnce(router, bound->signal, hubAddressOf(router), router.opts().PubKey);
    bound->timer.cancel();
    co_return r;
}

// The first sync runs as soon as the I/O context runs this task, not after one period.
void StartSyncer(Router& router) {
    // Safe: Run stops this task and runs it to its end before the Router goes.
    asio::co_spawn(router.io(), syncLoop(router), logUncaught);
}

}  // namespace ombrix::router
