// Signing keys, version numbers, the document build, publishing and the catalog route.
#include "hub/publish.hpp"

#include <sodium.h>

#include <boost/json.hpp>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "hub/catalog_versions.hpp"
#include "hub/util.hpp"
#include "hub/metrics.hpp"
#include "hub/named_lock.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- pure pieces

std::int64_t localDateDigits(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return (static_cast<std::int64_t>(tm.tm_year) + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::int64_t nextVersionAfter(std::int64_t dateDigits, std::optional<std::int64_t> highestFromDate) {
    if (highestFromDate) return *highestFromDate + 1;
    return dateDigits * 10000 + 1;
}

std::optional<std::vector<std::string>> decodeStoredList(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto v = json::parse(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->get_array().size());
    for (const auto& e : v->get_array()) {
        if (e.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!e.is_string()) return std::nullopt;
        out.emplace_back(e.get_string());
    }
    return out;
}

catalog::Catalog assembleCatalog(std::int64_t version, std::int64_t generatedAt,
                                 std::vector<catalog::Provider> providers, std::vector<catalog::Model> models,
                                 std::vector<EndpointRow> endpoints) {
    catalog::Catalog c;
    c.Version = version;
    c.GeneratedAt = generatedAt;
    c.Providers = std::move(providers);

    std::map<std::string, std::size_t, std::less<>> byId;
    for (std::size_t i = 0; i < models.size(); ++i) byId.emplace(models[i].ID, i);
    for (auto& row : endpoints) {
        auto it = byId.find(row.modelId);
        if (it == byId.end()) continue;
        auto& list = models[it->second].Endpoints;
        if (!list) list.emplace();
        list->push_back(std::move(row.endpoint));
    }
    c.Models.emplace();
    for (auto& m : models) {
        if (m.Endpoints && !m.Endpoints->empty()) c.Models->push_back(std::move(m));
    }
    return c;
}

CatalogCounts countCatalog(const catalog::Catalog& c) {
    CatalogCounts n;
    n.providers = c.Providers ? static_cast<std::int64_t>(c.Providers->size()) : 0;
    if (!c.Models) return n;
    n.models = static_cast<std::int64_t>(c.Models->size());
    for (const auto& m : *c.Models) n.endpoints += m.Endpoints ? static_cast<std::int64_t>(m.Endpoints->size()) : 0;
    return n;
}

// ---------------------------------------------------------------- keys

Result<std::string> EnsureKeys(const Ctx& ctx, Pool& db) {
    auto stored = GetSetting(ctx, db, kPubKeySetting);
    if (!stored) return stored.error();
    if (!stored->empty()) return *stored;

    catalog::PrivateKey key{};
    try {
        key = catalog::GenerateKey();
    } catch (const std::exception& e) {
        return makeError(fmt::format("ombrix hub: 生成签名密钥失败: {}", e.what()));
    }
    std::string pub = crypto::toHex(key.data() + 32, 32);
    std::string priv = crypto::toHex(key.data(), key.size());
    sodium_memzero(key.data(), key.size());
    // Both halves in one transaction: a public key stored without its private half would be
    // taken as "keys exist" by every later start, and no publish could ever sign.
    auto put = [&](Conn& c) -> Result<void> {
        constexpr std::string_view sql =
            "INSERT INTO ox_settings (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)";
        if (auto r = c.exec(ctx, sql, {kPubKeySetting, pub}); !r) return r.error();
        if (auto r = c.exec(ctx, sql, {kPrivKeySetting, priv}); !r) return r.error();
        return {};
    };
    auto r = db.transaction(ctx, put);
    sodium_memzero(priv.data(), priv.size());
    if (!r) return r.error();
    return pub;
}

Result<std::vector<unsigned char>> GetPrivateKey(const Ctx& ctx, Pool& db) {
    auto stored = GetSetting(ctx, db, kPrivKeySetting);
    if (!stored || stored->empty()) return makeError(std::string(kNoPrivateKey));
    auto bytes = crypto::fromHex(*stored);
    sodium_memzero(stored->data(), stored->size());
    if (!bytes) return makeError("ombrix hub: 签名私钥不是合法的十六进制文本");
    return std::move(*bytes);
}

// ---------------------------------------------------------------- versions

Result<std::int64_t> NextCatalogVersion(const Ctx& ctx, Pool& db) {
    const std::int64_t date = localDateDigits(clock::now());
    auto row = db.queryRow(ctx, "SELECT MAX(version) FROM ox_catalog_versions WHERE version >= ?", {date * 10000});
    if (!row) return row.error();
    std::optional<std::int64_t> highest;
    if (*row && !(*row)->isNull(0)) highest = (*row)->int64(0);
    return nextVersionAfter(date, highest);
}

// ---------------------------------------------------------------- build

namespace {

// Text columns that may hold NULL fail the build, as any unreadable row does.
Result<std::string> notNullText(const Row& r, std::size_t i, std::string_view table, std::string_view column) {
    if (r.isNull(i)) {
        return makeError(fmt::format("ombrix hub: 读取 {} 失败: {} 为 NULL（{}）", table, column, r.text(0)));
    }
    return r.text(i);
}

// The document from the rows as `db` (one connection inside one snapshot) sees them.
Result<catalog::Catalog> buildFrom(const Ctx& ctx, Conn& db, std::int64_t version, std::int64_t generatedAt) {
    auto prow = db.query(ctx,
                         "SELECT id, name, kind, base_url, signup_url, home_url, notes, sort FROM ox_providers "
                         "WHERE enabled = 1 ORDER BY sort ASC, id ASC");
    if (!prow) return prow.error();
    std::vector<catalog::Provider> providers;
    providers.reserve(prow->size());
    for (const auto& r : *prow) {
        auto notes = notNullText(r, 6, "ox_providers", "notes");
        if (!notes) return notes.error();
        providers.push_back(catalog::Provider{
            .ID = r.text(0),
            .Name = r.text(1),
            .Kind = r.text(2),
            .BaseURL = r.text(3),
            .SignupURL = r.text(4),
            .HomeURL = r.text(5),
            .Notes = std::move(*notes),
            .Sort = r.int64(7),
        });
    }

    auto mrow = db.query(ctx,
                         "SELECT id, slug, display_name, maker, types, capabilities, context_window, max_output, notes "
                         "FROM ox_models WHERE enabled = 1 ORDER BY context_window DESC, id ASC");
    if (!mrow) return mrow.error();
    std::vector<catalog::Model> models;
    models.reserve(mrow->size());
    for (const auto& r : *mrow) {
        auto notes = notNullText(r, 8, "ox_models", "notes");
        if (!notes) return notes.error();
        models.push_back(catalog::Model{
            .ID = r.text(0),
            .Slug = r.text(1),
            .DisplayName = r.text(2),
            .Maker = r.text(3),
            .Types = decodeStoredList(r.text(4)),
            .Capabilities = decodeStoredList(r.text(5)),
            .ContextWindow = r.int64(6),
            .MaxOutput = r.int64(7),
            .Notes = std::move(*notes),
            .Endpoints = std::nullopt,
        });
    }

    // Providers sharing a sort are ordered by id, here and in every rebuild alike, so the
    // served document keeps the order that was signed.
    auto erow = db.query(ctx,
                         "SELECT e.model_id, e.provider_id, e.upstream_model, e.rpm, e.rpd, e.tpm, e.free_budget, "
                         "e.notes FROM ox_endpoints e "
                         "JOIN ox_models m ON m.id = e.model_id AND m.enabled = 1 "
                         "JOIN ox_providers p ON p.id = e.provider_id AND p.enabled = 1 "
                         "WHERE e.enabled = 1 ORDER BY e.model_id ASC, p.sort ASC, p.id ASC");
    if (!erow) return erow.error();
    std::vector<EndpointRow> endpoints;
    endpoints.reserve(erow->size());
    for (const auto& r : *erow) {
        auto notes = notNullText(r, 7, "ox_endpoints", "notes");
        if (!notes) return notes.error();
        endpoints.push_back(EndpointRow{
            .modelId = r.text(0),
            .endpoint =
                catalog::Endpoint{
                    .ProviderID = r.text(1),
                    .UpstreamModel = r.text(2),
                    .RPM = r.int64(3),
                    .RPD = r.int64(4),
                    .TPM = r.int64(5),
                    .FreeBudget = r.text(6),
                    .Notes = std::move(*notes),
                    .Enabled = true,
                },
        });
    }
    return assembleCatalog(version, generatedAt, std::move(providers), std::move(models), std::move(endpoints));
}

}  // namespace

Result<catalog::Catalog> BuildCatalog(const Ctx& ctx, Pool& db, std::int64_t version, std::int64_t generatedAt) {
    // The three tables are read on one connection inside one consistent snapshot: an edit
    // committed between the reads can never give a signed document a model whose provider
    // it lacks, or an endpoint of a model it never lists.
    auto conn = db.acquire(ctx);
    if (!conn) return conn.error();
    if (auto r = conn->exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !r) return r.error();
    if (auto r = conn->exec(ctx, "START TRANSACTION WITH CONSISTENT SNAPSHOT"); !r) return r.error();
    auto doc = buildFrom(ctx, *conn, version, generatedAt);
    // Nothing was written: the end of the snapshot cannot change what was read.
    (void)conn->exec(Ctx::background(), doc ? "COMMIT" : "ROLLBACK");
    return doc;
}

// ---------------------------------------------------------------- publish

namespace {
// Publishes of this process queue here first, so that at most one of its connections waits
// on the database lock and the pool keeps connections for the publish's own statements.
std::timed_mutex publishMutex;

Result<void> signWithStoredKey(const Ctx& ctx, Pool& db, catalog::Catalog& doc) {
    auto key = GetPrivateKey(ctx, db);
    if (!key) return key.error();
    if (key->size() != crypto_sign_SECRETKEYBYTES) {
        const auto size = key->size();
        sodium_memzero(key->data(), key->size());
        return makeError(fmt::format("ombrix hub: 签名私钥长度错误：{} 字节，应为 {} 字节", size,
                                     static_cast<int>(crypto_sign_SECRETKEYBYTES)));
    }
    doc.Sign(std::span<const unsigned char, 64>(key->data(), 64));
    sodium_memzero(key->data(), key->size());
    return {};
}

// A store refusal that another publish caused: its row took the number (1062), or, on a
// Galera cluster, its write won the certification (1213).
bool lostTheNumber(const Error& e) { return e.is(Errc::duplicateKey) || e.is(Errc::deadlock); }

// The turn of this process, then of this database: both waits together end after
// kPublishLockWaitSeconds.
struct PublishTurn {
    std::unique_lock<std::timed_mutex> local;
    std::optional<NamedLock> shared;
};

Result<PublishTurn> takePublishTurn(const Ctx& ctx, Pool& db) {
    const auto start = std::chrono::steady_clock::now();
    PublishTurn turn{std::unique_lock(publishMutex, std::defer_lock), std::nullopt};
    if (!turn.local.try_lock_for(std::chrono::seconds(kPublishLockWaitSeconds))) {
        return makeError(Errc::busy, std::string(kPublishBusy));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::int64_t left = std::max<std::int64_t>(1, kPublishLockWaitSeconds - waited.count());
    auto lock = NamedLock::take(ctx, db, kPublishLockName, left);
    if (!lock) {
        if (lock.error().is(Errc::busy)) return makeError(Errc::busy, std::string(kPublishBusy));
        return lock.error();
    }
    turn.shared.emplace(std::move(*lock));
    return turn;
}
}  // namespace

Result<catalog::Catalog> PublishCatalog(const Ctx& ctx, Pool& db) {
    if (auto keys = EnsureKeys(ctx, db); !keys) return keys.error();

    auto turn = takePublishTurn(ctx, db);
    if (!turn) return turn.error();
    for (int attempt = 1;; ++attempt) {
        auto version = NextCatalogVersion(ctx, db);
        if (!version) return version.error();
        const std::int64_t now = clock::now();
        auto doc = BuildCatalog(ctx, db, *version, now);
        if (!doc) return doc.error();

        if (auto signedDoc = signWithStoredKey(ctx, db, *doc); !signedDoc) return signedDoc.error();

        // One statement, so a process that dies mid-publish leaves the version whole or
        // absent; a number already stored is never overwritten.
        const CatalogCounts n = countCatalog(*doc);
        auto stored =
            db.exec(ctx,
                    "INSERT INTO ox_catalog_versions "
                    "(version, published_at, signature, model_count, endpoint_count, provider_count, document) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {doc->Version, doc->GeneratedAt, doc->Signature, n.models, n.endpoints, n.providers,
                     catalog::ToJSON(*doc)});
        if (stored) return std::move(*doc);
        if (!lostTheNumber(stored.error())) return stored.error();
        // Another publish holding no lock shared with ours (a hub on another node of a
        // cluster) took the number: choose again, a few times.
        if (attempt >= kPublishAttempts) {
            return makeError(Errc::conflict, fmt::format("{}（{}）", kVersionTaken, stored.error().text));
        }
    }
}

Result<catalog::Catalog> PublishCatalog(const Ctx& ctx, Server& s) {
    auto doc = PublishCatalog(ctx, *s.db);
    hubMetrics().publishes.add({doc ? "ok" : "error"});
    if (!doc) return doc;
    // The new version is served from the next request on, as the bytes just stored; the
    // route never answers from nothing meanwhile.
    auto text = std::make_shared<const std::string>(catalog::ToJSON(*doc));
    std::lock_guard lk(s.mux);
    if (!s.cache || s.cacheVersion <= doc->Version) {
        s.cache = std::move(text);
        s.cacheAt = clock::now();
        s.cacheVersion = doc->Version;
    }
    return doc;
}

Result<std::optional<std::int64_t>> FillLatestDocument(const Ctx& ctx, Pool& db) {
    auto turn = takePublishTurn(ctx, db);
    if (!turn) return turn.error();
    auto latest = db.queryRow(ctx,
                              "SELECT version, published_at, document IS NULL FROM ox_catalog_versions "
                              "ORDER BY version DESC LIMIT 1");
    if (!latest) return latest.error();
    if (!*latest || (*latest)->int64(2) == 0) return std::optional<std::int64_t>{};
    const std::int64_t version = (*latest)->int64(0);
    auto doc = BuildCatalog(ctx, db, version, (*latest)->int64(1));
    if (!doc) return doc.error();
    if (auto signedDoc = signWithStoredKey(ctx, db, *doc); !signedDoc) return signedDoc.error();
    const CatalogCounts n = countCatalog(*doc);
    // Only a row still without its document: a publish that got there first stands.
    auto stored = db.exec(ctx,
                          "UPDATE ox_catalog_versions SET signature = ?, model_count = ?, endpoint_count = ?, "
                          "provider_count = ?, document = ? WHERE version = ? AND document IS NULL",
                          {doc->Signature, n.models, n.endpoints, n.providers, catalog::ToJSON(*doc), version});
    if (!stored) return stored.error();
    return std::optional<std::int64_t>{version};
}

// ---------------------------------------------------------------- cache

CatalogPick pickCatalog(Server& s) {
    if (s.catalogCheck.claim(std::chrono::steady_clock::now())) return {nullptr, true};
    if (!s.catalogCheck.settled()) return {nullptr, false};
    std::lock_guard lk(s.mux);
    return {s.cache, false};
}

std::shared_ptr<const std::string> refreshCatalog(const Ctx& ctx, Server& s, bool claimed) {
    bool ok = false;
    struct Finish {
        Server& s;
        bool claimed;
        bool& ok;
        ~Finish() {
            if (claimed) s.catalogCheck.finish(ok);
        }
    } finish{s, claimed, ok};

    std::shared_ptr<const std::string> current;
    std::int64_t currentVersion = 0;
    {
        std::lock_guard lk(s.mux);
        current = s.cache;
        currentVersion = s.cacheVersion;
    }
    auto latest = LatestVersion(ctx, *s.db);
    // While the store cannot be read, what was served stays served.
    if (!latest) return current;
    ok = true;
    if (!*latest) return nullptr;
    const std::int64_t version = **latest;
    if (current && version == currentVersion) return current;

    // The bytes signed at publish, never a rebuild: edits made since are not signed, and
    // reach the route only through the next publish.
    auto stored = StoredDocument(ctx, *s.db, version);
    if (!stored) {
        ok = false;
        return current;
    }
    if (!*stored) return nullptr;
    auto text = std::make_shared<const std::string>(std::move(**stored));
    std::lock_guard lk(s.mux);
    // A newer version stored by a concurrent read stays.
    if (!s.cache || s.cacheVersion <= version) {
        s.cache = text;
        s.cacheAt = clock::now();
        s.cacheVersion = version;
    }
    return text;
}

Result<PublishState> ReadPublishState(const Ctx& ctx, Pool& db) {
    auto latest = db.queryRow(ctx,
                              "SELECT version, published_at, document FROM ox_catalog_versions "
                              "ORDER BY version DESC LIMIT 1");
    if (!latest) return latest.error();
    PublishState st;
    if (!*latest) return st;
    const Row& row = **latest;
    st.version = row.int64(0);
    if (row.isNull(2)) return st;
    auto stored = catalog::Decode(row.text(2));
    if (!stored) return st;
    // What a publish would sign now, against what was signed: both with the same number and
    // time, so only the content counts.
    auto now = BuildCatalog(ctx, db, stored->Version, stored->GeneratedAt);
    if (!now) return now.error();
    st.unpublished = catalog::CanonicalJSON(*now) != catalog::CanonicalJSON(*stored);
    return st;
}

// ---------------------------------------------------------------- handlers

net::awaitable<void> handlePublish(Server& s, net::Exchange& ex) {
    // Safe: the server lives as long as the process.
    auto publish = [server = &s]() -> Result<catalog::Catalog> { return PublishCatalog(Ctx::background(), *server); };
    auto doc = co_await net::offload(s.db->workers(), publish);
    if (!doc) {
        // Nothing was written in either refusal: the caller may simply publish again.
        const Error& e = doc.error();
        if (e.is(Errc::busy)) {
            ex.setHeader("Retry-After", "1");
            co_await ex.replyJSON(503, errorBody(e.text));
        } else if (e.is(Errc::conflict)) {
            co_await ex.replyJSON(409, errorBody(e.text));
        } else {
            co_await ex.replyJSON(500, errorBody(e.text));
        }
        co_return;
    }
    const CatalogCounts n = countCatalog(*doc);
    json::Writer w;
    w.beginObject()
        .key("endpoints")
        .value(n.endpoints)
        .key("models")
        .value(n.models)
        .key("ok")
        .value(true)
        .key("providers")
        .value(n.providers)
        .key("pubkey")
        .value(s.pub)
        .key("version")
        .value(doc->Version)
        .endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handleVersions(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] { return ListVersions(Ctx::background(), *pool, kVersionListLimit); };
    auto versions = co_await net::offload(s.db->workers(), read);
    if (!versions) {
        co_await ex.replyJSON(500, errorBody(versions.error().text));
        co_return;
    }
    json::Writer w;
    w.beginArray();
    for (const auto& v : *versions) {
        w.beginObject()
            .key("endpoints")
            .value(v.endpoints)
            .key("models")
            .value(v.models)
            .key("providers")
            .value(v.providers)
            .key("published_at")
            .value(v.publishedAt)
            .key("version")
            .value(v.version)
            .endObject();
    }
    w.endArray();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handlePublishState(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] { return ReadPublishState(Ctx::background(), *pool); };
    auto st = co_await net::offload(s.db->workers(), read);
    if (!st) {
        co_await ex.replyJSON(500, errorBody(st.error().text));
        co_return;
    }
    json::Writer w;
    w.beginObject().key("unpublished").value(st->unpublished).key("version").value(st->version).endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handleCatalog(Server& s, net::Exchange& ex) {
    // Most requests are answered from memory; one a second looks for a newer version.
    auto pick = pickCatalog(s);
    auto text = pick.text;
    if (pick.read || (!text && !s.catalogCheck.settled())) {
        // Safe: the server lives as long as the process.
        auto read = [server = &s, claimed = pick.read] { return refreshCatalog(Ctx::background(), *server, claimed); };
        text = co_await net::offload(s.db->workers(), read);
    }
    if (!text) {
        co_await ex.replyJSON(503, errorBody(kNotPublished));
        co_return;
    }
    ex.setHeader("Cache-Control", std::string(kCatalogCacheControl));
    co_await ex.replyJSON(200, std::move(text));
}

}  // namespace ombrix::hub
