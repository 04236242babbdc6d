/*
 * Keeps the router's catalog tables in step with the hub. SyncOnce fetches the catalog document,
 * checks its size and JSON, verifies it against the deciding key and hands a copy to applyCatalog
 * on the store. applyCatalog replaces the providers, updates or inserts the models, rebuilds each
 * listed model's endpoints and drops models the document no longer lists, except custom ones. It
 * then writes the version, the fetch time and the pin before one commit. The pin in rt_settings
 * carries over from one run to the next: it is read when no key is configured and rewritten after
 * each successful apply.
 */
#include "router/sync/catalog.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "router/service.hpp"

namespace ombrix::router {
namespace asio = boost::asio;

namespace {

// The list as JSON text, the form stored in the types and capabilities columns.
std::string listText(const catalog::List<std::string>& list) {
    json::Writer w;
    w.value(list);
    return w.take();
}

// A model without an endpoint list counts zero, as does a document without models.
std::size_t endpointCount(const catalog::Catalog& doc) {
    std::size_t n = 0;
    if (doc.Models) {
        for (const auto& m : *doc.Models) n += m.Endpoints ? m.Endpoints->size() : 0;
    }
    return n;
}

// Stores the key the document itself names; the key that verified it goes to the separate pin
// setting.
void writeSettings(Store& store, const catalog::Catalog& doc) {
    setSetting(store, "catalog_version", std::to_string(doc.Version));
    setSetting(store, "catalog_fetched_at", std::to_string(clock::now()));
    setSetting(store, "catalog_pubkey", doc.PubKey);
}

// Unlike the other settings, a failed write of the pin throws and so undoes the apply: a
// catalog applied without its pin would leave the next sync trusting any key.
void writeTrustedKey(Store& store, std::string_view key) {
    // An upsert: the first pin inserts the row, and each later one overwrites its value.
    SQLite::Statement q(store.db,
                        "INSERT INTO rt_settings (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v");
    q.bind(1, std::string(kTrustedKeySetting));
    q.bind(2, std::string(key));
    q.exec();
}

// Absent reads as ""; a store that cannot be read is an error, never "nothing pinned".
Result<std::string> readTrustedKey(Store& store) {
    try {
        SQLite::Statement q(store.db, "SELECT v FROM rt_settings WHERE k = ?");
        q.bind(1, std::string(kTrustedKeySetting));
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::string();
        return q.getColumn(0).getString();
    } catch (const std::exception& e) {
        // SyncOnce turns this error into a refused sync, so nothing is applied when the pin cannot
        // be read.
        return makeError(e.what());
    }
}

// The key as 64 lower-case hex digits, so that the pin compares by value.
std::string normalKey(std::string_view hex) {
    auto bytes = crypto::fromHex(hex);
    // Text that is not valid hex comes back unchanged and is compared as written; hex in upper
    // case, such as "AB12…", becomes "ab12…".
    if (!bytes) return std::string(hex);
    return crypto::toHex(bytes->data(), bytes->size());
}

std::string keyPrefix(std::string_view key) {
    std::string out;
    for (char c : key.substr(0, 16)) out.push_back(std::isxdigit(static_cast<unsigned char>(c)) ? c : '?');
    return out;
}

}  // namespace

// A configured key always wins, even over a different pin. With "" configured and "ab…" pinned the
// result is "ab…", and with both empty it is "".
std::string decidingKey(std::string_view configured, std::string_view pinned) {
    return std::string(configured.empty() ? pinned : configured);
}

std::string pinMismatchLine(std::string_view pinned, std::string_view offered) {
    return fmt::format("[!] 目录密钥与已信任的不符（已信任 {}…，目录 {}…），已拒绝", keyPrefix(pinned),
                       keyPrefix(offered));
}

// Every step runs inside one SQLiteCpp transaction. Any exception leaves it uncommitted, so the
// transaction object rolls back when it is destroyed and the exception's text becomes the error
// result.
Result<void> applyCatalog(Store& store, const catalog::Catalog& doc, std::string_view trustedKey) {
    try {
        SQLite::Transaction tx(store.db);
        // The document's provider list becomes the whole table, and a document without providers
        // leaves the table empty.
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
        // The stored ids decide, for each model, between the UPDATE and the INSERT. The UPDATE
        // leaves user_enabled as the user set it, and only the INSERT enables a model.
        std::set<std::string> known;
        {
            SQLite::Statement q(store.db, "SELECT id FROM rt_models");
            while (q.executeStep()) {
                if (!q.getColumn(0).isNull()) known.insert(q.getColumn(0).getString());
            }
        }
        // A document without models reads as an empty list, so the removal step below deletes
        // every model that is not custom.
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
            // Each listed model's endpoints are deleted and rebuilt from the document, so an
            // endpoint the document dropped disappears and every endpoint that stays restarts with
            // cooldown_until and error_streak at 0.
            SQLite::Statement del(store.db, "DELETE FROM rt_endpoints WHERE model_id=?");
            SQLite::Statement put(store.db,
                                  "INSERT OR REPLACE INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,"
                                  "free_budget,notes,cooldown_until,error_streak) VALUES(?,?,?,?,?,?,?,?,0,0)");
            for (const auto& m : models) {
                // A model listed twice is cleared again at its second entry, so only the endpoints
                // of its last entry remain.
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
            // Models that are stored but absent from the document are removed together with their
            // endpoints; ids in rt_custom_models are never selected, so models the user added
            // survive any catalog.
            std::set<std::string> inDoc;
            for (const auto& m : models) inDoc.insert(m.ID);
            std::vector<std::string> gone;
            // The IS NOT NULL filter matters: a single NULL id in the subquery would make NOT IN
            // unknown for every row and select nothing.
            SQLite::Statement q(
                store.db,
                "SELECT id FROM rt_models WHERE id NOT IN (SELECT id FROM rt_custom_models WHERE id IS NOT NULL)");
            while (q.executeStep()) {
                if (q.getColumn(0).isNull()) continue;
                std::string id = q.getColumn(0).getString();
                if (!inDoc.count(id)) gone.push_back(std::move(id));
            }
            SQLite::Statement delModel(store.db, "DELETE FROM rt_models WHERE id=?");
            SQLite::Statement delEndpoints(store.db, "DELETE FROM rt_endpoints WHERE model_id=?");
            // Ids are gathered first and deleted only after the SELECT has stepped to its end, so
            // no row is deleted while the query is still reading.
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
        // The compiled-in catalog is applied without a key: it must pin none.
        if (!trustedKey.empty()) writeTrustedKey(store, trustedKey);
        tx.commit();
        return {};
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
}

// Runs in this order: fetch, size check, decode, key choice, verify, apply. Any failure before the
// apply returns an error and writes nothing to the store.
net::awaitable<Result<void>> SyncOnce(Router& router, net::StopSignal& stop, std::string hubAddress,
                                      std::string pubKey) {
    net::ClientRequest req;
    req.method = "GET";
    req.url = hubAddress + "/api/catalog";
    req.redirects = net::RedirectPolicy::guarded();
    auto sent = co_await router.client().send(std::move(req), &stop);
    if (!sent) co_return wrap("ombrix router: 拉取目录失败: %w", sent.error());
    auto answer = std::move(*sent);
    // A non-200 answer is refused with its status and at most 512 bytes of its body; a body that
    // cannot be read shows as empty text.
    if (answer->status() != 200) {
        auto head = co_await answer->readAll(512);
        answer->close();
        std::string text = head ? *head : std::string();
        if (text.size() > 512) text.resize(512);
        co_return makeError(Errc::upstream, fmt::format("ombrix router: 拉取目录 HTTP {}: {}", answer->status(), text));
    }
    const std::size_t limit = router.opts().CatalogBodyLimit;
    // One byte over the limit is enough to know the document is too large.
    auto body = co_await answer->readAll(limit + 1);
    answer->close();
    if (!body) co_return wrap("ombrix router: 拉取目录失败: %w", body.error());
    // With a limit of 1000, a read of 1001 bytes means the body is larger and is refused, while
    // exactly 1000 bytes pass.
    if (body->size() > limit) {
        co_return makeError(Errc::upstream, fmt::format("ombrix router: 拉取目录失败: 目录超过 {} 字节上限", limit));
    }
    auto doc = catalog::Decode(*body);
    if (!doc) co_return wrap("ombrix router: 目录 JSON 解析失败: %w", doc.error());

    std::string pinned;
    // The pin is read only when no key is configured, because a configured key decides without it.
    if (pubKey.empty()) {
        auto read = [](Store& s) { return readTrustedKey(s); };
        auto stored = co_await router.db(read);
        if (!stored) co_return wrap("ombrix router: 读取已信任的目录密钥失败: %w", stored.error());
        pinned = std::move(*stored);
    }
    const std::string deciding = decidingKey(pubKey, pinned);
    if (auto v = doc->Verify(deciding); !v) {
        // The mismatch line is written only when the pin decided and the document names a
        // different key, both normalised. Failures under a configured key, and bad signatures
        // under the pinned key, appear only in the returned error.
        if (pubKey.empty() && !pinned.empty() && normalKey(doc->PubKey) != normalKey(pinned)) {
            log::logLine(pinMismatchLine(pinned, doc->PubKey));
        }
        co_return wrap("ombrix router: %w（拒绝应用未签名目录）", v.error());
    }

    // The lambda holds its own copy of the document. The pin written is the deciding key, or, with
    // neither a configured nor a pinned key, the document's own key, normalised to lower-case hex
    // in either case.
    auto apply = [d = *doc, trusted = normalKey(deciding.empty() ? doc->PubKey : deciding)](Store& s) -> Result<void> {
        return applyCatalog(s, d, trusted);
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
    // Declared before link, so the signal already exists when link's callback can fire it.
    net::StopSignal signal;
    net::StopSubscription link;
    // Set to expire `limit` after construction; fireAfterDeadline waits on it.
    asio::steady_timer timer;
    BoundedStop(Router& r, std::chrono::seconds limit)
        : link(r.stop(), [this] { signal.fire(); }), timer(r.io(), limit) {}
};

// Fires only when the wait completes normally; the cancel in syncNow ends the wait with an error,
// so a sync that finished in time is not stopped afterwards. The shared_ptr keeps the timer and
// the signal alive until the wait ends, even after syncNow has returned.
asio::awaitable<void> fireAfterDeadline(std::shared_ptr<BoundedStop> b) {
    auto [ec] = co_await b->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) b->signal.fire();
}

std::string hubAddressOf(const Router& r) { return r.opts().HubURL + r.opts().HubBase; }

asio::awaitable<void> syncLoop(Router& router) {
    // SyncHours is clamped to 1 through 8760 hours, so 0 or a negative value gives hourly syncs
    // and 100000 gives one a year.
    const auto period = std::chrono::hours(
        std::max<std::int64_t>(1, std::min<std::int64_t>(router.opts().SyncHours, 24 * 365)));
    asio::steady_timer ticker(router.io());
    // Cancelling the ticker on stop ends a pending wait at once with an error, so shutdown does
    // not wait out the period.
    net::StopSubscription onStop(router.stop(), [&ticker] { ticker.cancel(); });
    for (;;) {
        if (router.stop().stopped()) co_return;
        auto r = co_await SyncOnce(router, router.stop(), hubAddressOf(router), router.opts().PubKey);
        // Errors are logged only while the service still runs, so a sync cut short by shutdown
        // writes nothing.
        if (!r && !router.stop().stopped()) log::logLine(fmt::format("[SYNC] {}", r.error().text));
        if (router.stop().stopped()) co_return;
        ticker.expires_after(period);
        auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || router.stop().stopped()) co_return;
    }
}

// An escaping std::exception is logged with its text, and any other exception is dropped without a
// line.
void logUncaught(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::logLine(fmt::format("[!] 目录同步任务异常: {}", ex.what()));
    } catch (...) {}
}

}  // namespace

// The BoundedStop is shared with the detached deadline coroutine, which may outlive this call.
net::awaitable<Result<void>> syncNow(Router& router, std::chrono::seconds limit) {
    auto bound = std::make_shared<BoundedStop>(router, limit);
    asio::co_spawn(router.io(), fireAfterDeadline(bound), asio::detached);
    auto r = co_await SyncOnce(router, bound->signal, hubAddressOf(router), router.opts().PubKey);
    bound->timer.cancel();
    co_return r;
}

void StartSyncer(Router& router) {
    // Safe: Run stops this task and runs it to its end before the Router goes.
    asio::co_spawn(router.io(), syncLoop(router), logUncaught);
}

}  // namespace ombrix::router
