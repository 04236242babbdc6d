// Publishing against a real MariaDB: the key pair, version numbers, what the document
// selects and in which order, the version rows, and the catalog route with its cache.
#include <algorithm>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "hub/handlers.hpp"
#include "hub/named_lock.hpp"
#include "hub/publish.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

constexpr std::int64_t kJune14Noon = 1749902400;  // 2025-06-14 12:00 UTC
constexpr std::int64_t kJune13Noon = 1749816000;

class Publish : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
    }
    void TearDown() override {
        clock::setNowForTesting({});
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    void exec(const std::string& sql) {
        auto r = db_->exec(Ctx::background(), sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    void setNow(std::int64_t t) {
        now_ = t;
        clock::setNowForTesting([this] { return now_; });
    }

    // A server with its keys and routes on this database, as the start-up makes it.
    void serve() {
        auto made = NewServer(db_, "");
        ASSERT_TRUE(made) << made.error().text;
        server_ = std::move(*made);
        routes_ = std::make_unique<net::Routes>();
        RegisterRoutes(*server_, *routes_, nullptr);
        token_ = openSession();
    }
    Reply admin(const std::string& method, const std::string& path) {
        return call(*routes_, method, path, {{"X-Ombrix-Admin", token_}});
    }

    // Rows that exercise every selection rule:
    //   providers b and aa share sort 1 (aa first by id), a has sort 2, off is disabled,
    //   idle has no endpoint; models by context window: wide (only at the disabled
    //   provider), main, hidden (disabled), bare (no endpoint), tail.
    void fixtureRows() {
        exec(R"(INSERT INTO ox_providers (id, name, kind, base_url, notes, sort, enabled) VALUES
            ('a', 'A', 'openai', 'https://a', 'na', 2, 1), ('b', 'B', 'gemini', 'https://b', '', 1, 1),
            ('aa', 'AA <&>', 'horde', '', '', 1, 1), ('off', 'Off', 'openai', '', '', 0, 0),
            ('idle', 'Idle', 'openai', '', '', 9, 1))");
        exec(R"(INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, context_window,
            max_output, notes, enabled) VALUES
            ('wide', 'wide', 'Wide', 'x', '["chat"]', '[]', 900000, 1, '', 1),
            ('main', 'main', 'Main', 'acme', '["chat","embeddings"]', '["tools"]', 128000, 8192, 'mn', 1),
            ('hidden', 'hidden', 'Hidden', '', '["chat"]', '[]', 64000, 0, '', 0),
            ('bare', 'bare', 'Bare', '', '["chat"]', '[]', 32000, 0, '', 1),
            ('tail', 'tail', 'Tail', '', '', 'oops', 1000, 0, '', 1))");
        exec(R"(INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm, free_budget, notes,
            enabled) VALUES
            ('wide', 'off', 'wide-off', 0, 0, 0, '', '', 1),
            ('main', 'a', 'main-a', 30, 1000, 60000, 'fb', 'en', 1),
            ('main', 'b', 'main-b', 0, 0, 0, '', '', 1),
            ('main', 'aa', 'main-aa', 0, 0, 0, '', '', 1),
            ('main', 'idle', 'main-idle', 0, 0, 0, '', '', 0),
            ('hidden', 'a', 'hidden-a', 0, 0, 0, '', '', 1),
            ('tail', 'a', 'tail-a', 1, 2, 3, '', '', 1),
            ('ghost', 'a', 'ghost-a', 0, 0, 0, '', '', 1))");
    }

    std::int64_t now_ = 0;
    std::unique_ptr<Server> server_;
    std::unique_ptr<net::Routes> routes_;
    std::string token_;
};

std::vector<std::string> ids(const catalog::Catalog& c) {
    std::vector<std::string> out;
    for (const auto& p : *c.Providers) out.push_back("p:" + p.ID);
    for (const auto& m : *c.Models) {
        out.push_back("m:" + m.ID);
        for (const auto& e : *m.Endpoints) out.push_back("e:" + e.ProviderID);
    }
    return out;
}

}  // namespace

TEST_F(Publish, KeysAreMadeOnceAndKept) {
    auto pub = EnsureKeys(Ctx::background(), *db_);
    ASSERT_TRUE(pub) << pub.error().text;
    EXPECT_EQ(pub->size(), 64u);
    EXPECT_EQ(*EnsureKeys(Ctx::background(), *db_), *pub);
    auto priv = GetPrivateKey(Ctx::background(), *db_);
    ASSERT_TRUE(priv) << priv.error().text;
    ASSERT_EQ(priv->size(), 64u);
    EXPECT_EQ(crypto::toHex(priv->data() + 32, 32), *pub) << "the private key's public half";
    EXPECT_EQ(*GetSetting(Ctx::background(), *db_, "catalog_privkey"), crypto::toHex(priv->data(), 64));

    // A server made on the same database reads the same key.
    serve();
    EXPECT_EQ(server_->pub, *pub);
}

TEST_F(Publish, BrokenPrivateKeysFailThePublishWithoutAVersionRow) {
    ASSERT_TRUE(EnsureKeys(Ctx::background(), *db_));
    struct Case {
        const char* name;
        std::string stored;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", "ombrix hub: 签名私钥不存在（先 EnsureKeys）"},
        {"not hex", "zz", "ombrix hub: 签名私钥不是合法的十六进制文本"},
        {"32 bytes", std::string(64, 'a'), "ombrix hub: 签名私钥长度错误：32 字节，应为 64 字节"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "catalog_privkey", c.stored));
        auto r = PublishCatalog(Ctx::background(), *db_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
    }
    exec("DELETE FROM ox_settings WHERE k = 'catalog_privkey'");
    auto missing = PublishCatalog(Ctx::background(), *db_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "ombrix hub: 签名私钥不存在（先 EnsureKeys）");
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_catalog_versions"), 0);
}

TEST_F(Publish, VersionNumbersOnlyGrow) {
    setNow(kJune14Noon);
    EXPECT_EQ(*NextCatalogVersion(Ctx::background(), *db_), 202506140001);
    auto first = PublishCatalog(Ctx::background(), *db_);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->Version, 202506140001);
    EXPECT_EQ(first->GeneratedAt, kJune14Noon);
    EXPECT_EQ(PublishCatalog(Ctx::background(), *db_)->Version, 202506140002);

    exec("INSERT INTO ox_catalog_versions (version, published_at) VALUES (202506149999, 0)");
    EXPECT_EQ(*NextCatalogVersion(Ctx::background(), *db_), 202506150000) << "past the day's 9999th";
    setNow(kJune13Noon);
    EXPECT_EQ(*NextCatalogVersion(Ctx::background(), *db_), 202506150000) << "a clock set back";
    EXPECT_EQ(PublishCatalog(Ctx::background(), *db_)->Version, 202506150000);

    // Publishes at the same moment never share a number.
    std::vector<std::int64_t> got(4);
    std::vector<std::thread> threads;
    for (auto& v : got) {
        threads.emplace_back([this, &v] {
            auto r = PublishCatalog(Ctx::background(), *db_);
            v = r ? r->Version : -1;
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::int64_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct, (std::set<std::int64_t>{202506150001, 202506150002, 202506150003, 202506150004}));
}

TEST_F(Publish, DocumentSelectsEnabledRowsInOrder) {
    fixtureRows();
    setNow(kJune14Noon);
    auto doc = PublishCatalog(Ctx::background(), *db_);
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_EQ(ids(*doc), (std::vector<std::string>{"p:aa", "p:b", "p:a", "p:idle", "m:main", "e:aa", "e:b", "e:a",
                                                   "m:tail", "e:a"}));

    const auto& main = doc->Models->front();
    EXPECT_EQ(main.Types, (catalog::List<std::string>{{"chat", "embeddings"}}));
    EXPECT_EQ(main.Capabilities, (catalog::List<std::string>{{"tools"}}));
    EXPECT_EQ(main.Notes, "mn");
    EXPECT_EQ(main.Endpoints->back(), (catalog::Endpoint{"a", "main-a", 30, 1000, 60000, "fb", "en", true}));
    const auto& tail = doc->Models->back();
    EXPECT_FALSE(tail.Types) << "an empty stored text gives no list";
    EXPECT_FALSE(tail.Capabilities) << "text that does not decode gives no list";
    EXPECT_EQ(doc->Providers->front().Name, "AA <&>");

    // Signed with the stored key; the version row carries the document's figures.
    auto pub = GetSetting(Ctx::background(), *db_, "catalog_pubkey");
    EXPECT_EQ(doc->PubKey, *pub);
    EXPECT_TRUE(doc->Verify(*pub));
    auto row = db_->queryRow(Ctx::background(),
                             "SELECT version, published_at, signature, model_count, endpoint_count, provider_count "
                             "FROM ox_catalog_versions");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->int64(0), doc->Version);
    EXPECT_EQ((*row)->int64(1), kJune14Noon);
    EXPECT_EQ((*row)->text(2), doc->Signature);
    EXPECT_EQ((*row)->int64(3), 2);
    EXPECT_EQ((*row)->int64(4), 4);
    EXPECT_EQ((*row)->int64(5), 4);

    // A rebuild from unchanged rows is the signed document.
    auto again = BuildCatalog(Ctx::background(), *db_, doc->Version, doc->GeneratedAt);
    ASSERT_TRUE(again);
    again->Signature = doc->Signature;
    EXPECT_TRUE(again->Verify(*pub));
}

// The build reads one snapshot: a provider, a model and its endpoint committed by another
// connection while the build is between its reads are in none of the document's lists; the
// next build has all three.
TEST_F(Publish, BuildReadsOneSnapshot) {
    fixtureRows();
    auto other = OpenDB(dsn_);
    ASSERT_TRUE(other) << other.error().text;
    int statements = 0;
    bool wrote = false;
    db_->setAfterStatementForTesting([&] {
        // After the providers were read: the transaction's start, then the first query.
        if (++statements != 3 || wrote) return;
        wrote = true;
        auto r = (*other)->transaction(Ctx::background(), [](Conn& c) -> Result<void> {
            for (const char* sql :
                 {"INSERT INTO ox_providers (id, name, kind, notes, sort, enabled) VALUES ('late', 'Late', 'openai', "
                  "'', 0, 1)",
                  "INSERT INTO ox_models (id, slug, display_name, types, capabilities, context_window, notes, enabled) "
                  "VALUES ('late-m', 'late-m', 'Late', '[\"chat\"]', '[]', 5000, '', 1)",
                  "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, notes, enabled) "
                  "VALUES ('late-m', 'late', 'up', '', 1)"}) {
                if (auto x = c.exec(Ctx::background(), sql); !x) return x.error();
            }
            return {};
        });
        EXPECT_TRUE(r) << r.error().text;
    });
    auto doc = BuildCatalog(Ctx::withTimeout(std::chrono::seconds(30)), *db_, 1, 1700000000);
    db_->setAfterStatementForTesting({});
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(doc) << doc.error().text;
    const auto seen = ids(*doc);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "p:late"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "m:late-m"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "e:late"), 0);
    auto next = BuildCatalog(Ctx::background(), *db_, 2, 1700000000);
    ASSERT_TRUE(next) << next.error().text;
    const auto now = ids(*next);
    EXPECT_EQ(std::count(now.begin(), now.end(), "p:late"), 1);
    EXPECT_EQ(std::count(now.begin(), now.end(), "m:late-m"), 1);
    EXPECT_EQ(std::count(now.begin(), now.end(), "e:late"), 1);
}

TEST_F(Publish, EmptyAndUnreadableSelections) {
    fixtureRows();
    exec("UPDATE ox_endpoints SET enabled = 0");
    auto none = PublishCatalog(Ctx::background(), *db_);
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_EQ(none->Providers->size(), 4u);
    EXPECT_TRUE(none->Models->empty());
    EXPECT_NE(catalog::ToJSON(*none).find(R"("models":[])"), std::string::npos);

    // A text column without a value fails the whole build, and nothing is recorded.
    exec("UPDATE ox_endpoints SET enabled = 1");
    exec("UPDATE ox_endpoints SET notes = NULL WHERE model_id = 'tail'");
    auto failed = PublishCatalog(Ctx::background(), *db_);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find("notes"), std::string::npos) << failed.error().text;
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_catalog_versions"), 1);
}

TEST_F(Publish, PublishAndVersionRoutesAgree) {
    fixtureRows();
    serve();
    setNow(kJune14Noon);
    auto r = admin("POST", "/admin/api/publish");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"endpoints":4,"models":2,"ok":true,"providers":4,"pubkey":")" + server_->pub +
                          R"(","version":202506140001})");
    auto versions = admin("GET", "/admin/api/versions");
    ASSERT_EQ(versions.status, 200);
    EXPECT_EQ(versions.body,
              R"([{"endpoints":4,"models":2,"providers":4,"published_at":1749902400,"version":202506140001}])");

    for (int i = 0; i < 24; ++i)
        exec("INSERT INTO ox_catalog_versions (version, published_at) VALUES (" + std::to_string(202506130001 + i) +
             ", 0)");
    auto list = boost::json::parse(admin("GET", "/admin/api/versions").body).as_array();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().at("version").as_int64(), 202506140001);
    EXPECT_EQ(list.back().at("version").as_int64(), 202506130001 + 5);

    exec("DROP TABLE ox_catalog_versions");
    EXPECT_EQ(admin("GET", "/admin/api/versions").status, 500);
    auto failed = admin("POST", "/admin/api/publish");
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("ox_catalog_versions"), std::string::npos) << failed.body;
}

TEST_F(Publish, CatalogRouteServesTheLatestThroughItsCache) {
    fixtureRows();
    serve();
    setNow(kJune14Noon);
    auto before = call(*routes_, "GET", "/api/catalog");
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(before.body, R"({"error":"目录尚未发布"})");
    EXPECT_EQ(before.headers.count("cache-control"), 0u);
    EXPECT_FALSE(server_->cache) << "nothing is cached while nothing is published";

    ASSERT_EQ(admin("POST", "/admin/api/publish").status, 200);
    auto first = call(*routes_, "GET", "/api/catalog");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers["cache-control"], "public, max-age=300");
    EXPECT_EQ(first.headers["content-type"].rfind("application/json", 0), 0u);
    auto doc = catalog::Decode(first.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Version, 202506140001);
    EXPECT_EQ(doc->PubKey, server_->pub);
    EXPECT_TRUE(doc->Verify(server_->pub));

    // An edit without a publish changes nothing that is served: not while cached, not after
    // the cache has expired, not from a fresh server (a restart) with nothing cached.
    exec("UPDATE ox_endpoints SET rpm = 99 WHERE upstream_model = 'main-a'");
    for (std::int64_t later : {3599, 3600, 7200}) {
        SCOPED_TRACE(later);
        setNow(kJune14Noon + later);
        auto again = call(*routes_, "GET", "/api/catalog");
        ASSERT_EQ(again.status, 200);
        EXPECT_EQ(again.body, first.body);
    }
    serve();
    EXPECT_EQ(call(*routes_, "GET", "/api/catalog").body, first.body) << "after a restart";
    EXPECT_TRUE(catalog::Decode(first.body)->Verify(server_->pub));

    // After a publish the very next request serves the new, verifying version, exactly the
    // document the publish signed.
    exec("UPDATE ox_endpoints SET rpm = 7 WHERE upstream_model = 'main-a'");
    ASSERT_EQ(admin("POST", "/admin/api/publish").status, 200);
    auto nextText = call(*routes_, "GET", "/api/catalog").body;
    EXPECT_NE(nextText, first.body);
    auto next = catalog::Decode(nextText);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Version, 202506140002);
    EXPECT_TRUE(next->Verify(server_->pub));
    EXPECT_EQ(next->Models->front().Endpoints->back().RPM, 7);
    auto stored = db_->queryRow(Ctx::background(),
                                "SELECT document FROM ox_catalog_versions WHERE version = 202506140002");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->text(0), nextText);

    // A publish through the server serves its document at once, without a store read.
    auto cached = server_->cache;
    ASSERT_TRUE(cached);
    auto third = PublishCatalog(Ctx::background(), *server_);
    ASSERT_TRUE(third);
    ASSERT_TRUE(server_->cache);
    EXPECT_EQ(server_->cacheVersion, third->Version);
    auto thirdStored = db_->queryRow(Ctx::background(), "SELECT document FROM ox_catalog_versions WHERE version = ?",
                                     {third->Version});
    ASSERT_TRUE(thirdStored && *thirdStored);
    EXPECT_EQ(*server_->cache, (*thirdStored)->text(0));
}

namespace {
std::atomic<int> statementsRun{0};
void countStatement(double) { statementsRun.fetch_add(1); }
}  // namespace

// Two servers on one database stand for two hub processes: a version published through
// one is served by the other after its next look at the store, which comes at most a
// second later and is one read for all the requests of that second.
TEST_F(Publish, EveryServerFollowsTheLatestVersionWithinASecond) {
    fixtureRows();
    serve();
    auto made = NewServer(db_, "");
    ASSERT_TRUE(made) << made.error().text;
    std::unique_ptr<Server> other = std::move(*made);
    net::Routes otherRoutes;
    RegisterRoutes(*other, otherRoutes, nullptr);
    auto servedBy = [](net::Routes& r) {
        auto reply = call(r, "GET", "/api/catalog");
        if (reply.status != 200) return std::int64_t{-reply.status};
        auto doc = catalog::Decode(reply.body);
        return doc ? doc->Version : std::int64_t{-1};
    };

    EXPECT_EQ(servedBy(otherRoutes), -503);
    auto first = PublishCatalog(Ctx::background(), *server_);
    ASSERT_TRUE(first) << first.error().text;
    // The other server looked less than a second ago: it follows within the second.
    const auto start = std::chrono::steady_clock::now();
    while (servedBy(otherRoutes) != first->Version &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(servedBy(otherRoutes), first->Version);
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

    auto second = PublishCatalog(Ctx::background(), *server_);
    ASSERT_TRUE(second);
    EXPECT_EQ(servedBy(*routes_), second->Version) << "the publishing server serves it at once";
    const auto again = std::chrono::steady_clock::now();
    while (servedBy(otherRoutes) != second->Version &&
           std::chrono::steady_clock::now() - again < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(servedBy(otherRoutes), second->Version);
    EXPECT_LE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1500));

    // Right after a look, a burst of requests is answered from memory: the next second
    // brings at most one more look (the version number, no document, as it is unchanged).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(servedBy(otherRoutes), second->Version);
    statementsRun = 0;
    setStatementObserver(&countStatement);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(servedBy(otherRoutes), second->Version);
    setStatementObserver(nullptr);
    EXPECT_LE(statementsRun.load(), 1);
}

// A publish that cannot have its turn in time (another process holds the lock) is refused
// with 503 and writes nothing; a number stored by a publish outside the lock (a hub on
// another node of a cluster) stays as that publish wrote it.
TEST_F(Publish, BusyLockRefusesAndTakenNumbersStay) {
    fixtureRows();
    serve();
    setNow(kJune14Noon);
    ASSERT_EQ(admin("POST", "/admin/api/publish").status, 200);

    auto holder = OpenDB(dsn_);
    ASSERT_TRUE(holder);
    auto taken = NamedLock::take(Ctx::background(), **holder, kPublishLockName, 0);
    ASSERT_TRUE(taken) << taken.error().text;
    std::optional<NamedLock> held(std::move(*taken));
    {
        // The lock is this database's: a hub on another database of the server (or another
        // test running beside this one) does not wait on it.
        auto other = OpenDB(testDsn());
        ASSERT_TRUE(other) << other.error().text;
        auto elsewhere = NamedLock::take(Ctx::background(), **other, kPublishLockName, 0);
        EXPECT_TRUE(elsewhere) << elsewhere.error().text;
    }
    const auto start = std::chrono::steady_clock::now();
    auto refused = admin("POST", "/admin/api/publish");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"另一个目录发布正在进行，请稍后再试"})");
    EXPECT_EQ(refused.headers["retry-after"], "1");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kPublishLockWaitSeconds - 1));
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_catalog_versions"), 1) << "nothing written";
    held.reset();  // gives the lock back

    // A number that another node stored without our lock: never reused or overwritten.
    exec(
        "INSERT INTO ox_catalog_versions (version, published_at, signature, document) "
        "VALUES (202506140002, 1, 'theirs', '{}')");
    auto next = admin("POST", "/admin/api/publish");
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_NE(next.body.find("\"version\":202506140003"), std::string::npos) << next.body;
    auto kept = db_->queryRow(Ctx::background(),
                              "SELECT signature FROM ox_catalog_versions WHERE version = 202506140002");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->text(0), "theirs");
}

TEST_F(Publish, TheAdminConsoleSeesUnpublishedChanges) {
    fixtureRows();
    serve();
    setNow(kJune14Noon);
    const auto state = [&] {
        auto r = admin("GET", "/admin/api/publish-state");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    EXPECT_EQ(state(), R"({"unpublished":true,"version":0})") << "nothing published yet";
    ASSERT_EQ(admin("POST", "/admin/api/publish").status, 200);
    const std::string clean = R"({"unpublished":false,"version":202506140001})";
    const std::string dirty = R"({"unpublished":true,"version":202506140001})";
    EXPECT_EQ(state(), clean);

    struct Case {
        const char* name;
        const char* edit;
        const char* undo;
        bool unpublished;
    };
    const Case cases[] = {
        {"an endpoint's limit", "UPDATE ox_endpoints SET rpm = 31 WHERE upstream_model = 'main-a'",
         "UPDATE ox_endpoints SET rpm = 30 WHERE upstream_model = 'main-a'", true},
        {"a provider switched off", "UPDATE ox_providers SET enabled = 0 WHERE id = 'b'",
         "UPDATE ox_providers SET enabled = 1 WHERE id = 'b'", true},
        {"a new model with an endpoint",
         "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, notes) VALUES ('bare', 'a', 'bare-a', '')",
         "DELETE FROM ox_endpoints WHERE model_id = 'bare'", true},
        {"a row that is not published (disabled provider)",
         "UPDATE ox_providers SET name = 'Still off' WHERE id = 'off'",
         "UPDATE ox_providers SET name = 'Off' WHERE id = 'off'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(c.edit);
        EXPECT_EQ(state(), c.unpublished ? dirty : clean);
        exec(c.undo);
        EXPECT_EQ(state(), clean) << "back to what was signed";
    }

    exec("UPDATE ox_models SET max_output = 1 WHERE id = 'main'");
    EXPECT_EQ(state(), dirty);
    ASSERT_EQ(admin("POST", "/admin/api/publish").status, 200);
    EXPECT_EQ(state(), R"({"unpublished":false,"version":202506140002})");
    EXPECT_EQ(call(*routes_, "GET", "/admin/api/publish-state").status, 401);
}

TEST_F(Publish, MigrationKeepsTheSignedDocumentOfTheLatestVersion) {
    fixtureRows();
    setNow(kJune14Noon);
    ASSERT_TRUE(PublishCatalog(Ctx::background(), *db_));
    ASSERT_TRUE(PublishCatalog(Ctx::background(), *db_));
    // A store from before documents were kept; its rows edited since the last publish.
    exec("ALTER TABLE ox_catalog_versions DROP COLUMN document");
    exec("UPDATE ox_endpoints SET rpm = 5 WHERE upstream_model = 'main-a'");

    migrate();
    auto filled = FillLatestDocument(Ctx::background(), *db_);
    ASSERT_TRUE(filled) << filled.error().text;
    EXPECT_EQ(*filled, std::optional<std::int64_t>(202506140002));
    auto again = FillLatestDocument(Ctx::background(), *db_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "a document once kept is never rebuilt";
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_catalog_versions WHERE document IS NULL"), 1)
        << "only the latest version is filled";

    // The kept document is signed, carries the version's number and time and the rows as
    // they are, and the row's signature and counts follow it.
    auto row = db_->queryRow(Ctx::background(),
                             "SELECT document, signature, published_at, endpoint_count FROM ox_catalog_versions "
                             "WHERE version = 202506140002");
    ASSERT_TRUE(row && *row);
    auto doc = catalog::Decode((*row)->text(0));
    ASSERT_TRUE(doc);
    serve();
    EXPECT_TRUE(doc->Verify(server_->pub));
    EXPECT_EQ(doc->Signature, (*row)->text(1));
    EXPECT_EQ(doc->GeneratedAt, (*row)->int64(2));
    EXPECT_EQ((*row)->int64(3), 4);
    EXPECT_EQ(doc->Models->front().Endpoints->back().RPM, 5);
    EXPECT_EQ(call(*routes_, "GET", "/api/catalog").body, (*row)->text(0));
    EXPECT_EQ(admin("GET", "/admin/api/publish-state").body, R"({"unpublished":false,"version":202506140002})");

    // Without a key to sign with, nothing is filled and nothing is served; the next
    // publish mends it.
    exec("UPDATE ox_catalog_versions SET document = NULL");
    exec("DELETE FROM ox_settings WHERE k = 'catalog_privkey'");
    auto unsignable = FillLatestDocument(Ctx::background(), *db_);
    ASSERT_FALSE(unsignable);
    EXPECT_EQ(unsignable.error().text, "ombrix hub: 签名私钥不存在（先 EnsureKeys）");
    serve();
    EXPECT_EQ(call(*routes_, "GET", "/api/catalog").status, 503);
}
