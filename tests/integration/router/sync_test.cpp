// Catalog sync against a mock hub on loopback, and the update checker.
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <mutex>

#include "catalog/catalog.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "router/sync/builtin_catalog.hpp"
#include "router/sync/catalog.hpp"
#include "router/sync/updates.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

// Builds one fixed catalog in which only the version changes. It has two providers (groq and g),
// model m1 with an endpoint on each provider, and model m2 with one endpoint on groq, so three
// endpoints in all. The 30 RPM on groq/up-1 is the largest rpm in the document, and later tests
// use MAX(rpm)=30 as a marker that no refused or altered document was applied.
catalog::Catalog sampleDoc(std::int64_t version) {
    catalog::Catalog c;
    c.Version = version;
    c.GeneratedAt = 1700000000;
    // Provider g carries the notes "<&>" so the first test can check that markup-like characters
    // are stored unchanged.
    c.Providers = std::vector<catalog::Provider>{{"groq", "Groq", "openai", "https://api.example/v1", "", "", "", 1},
                                                 {"g", "Google", "gemini", "https://g.example/v1beta", "", "", "<&>",
                                                  2}};
    // m1 has no types (nullopt) and empty capabilities; the first test expects these to be stored
    // as "null" and "[]" respectively.
    catalog::Model m1{"m1", "m1", "Model One", "maker", std::nullopt, std::vector<std::string>{}, 8192, 1024, "", {}};
    m1.Endpoints = std::vector<catalog::Endpoint>{{"groq", "up-1", 30, 1000, 0, "free", "", true},
                                                  {"g", "up-1g", 0, 0, 0, "", "", true}};
    catalog::Model m2{"m2",         "m2", "Model Two", "maker", std::vector<std::string>{"chat"},
                      std::nullopt, 4096, 512,         "",      {}};
    m2.Endpoints = std::vector<catalog::Endpoint>{{"groq", "up-2", 0, 0, 0, "", "", true}};
    c.Models = std::vector<catalog::Model>{m1, m2};
    return c;
}

// A mock hub stands in for the catalog server. Tests sign documents with `key`, serve them, run
// the router's sync or update coroutines on the fixture's io, and then read results back from the
// router's store and from captured log lines.
class SyncTest : public RouterFixture {
protected:
    void SetUp() override {
        // These are set before the base SetUp runs so that they are already in baseOpts when it
        // uses them.
        baseOpts.HubURL = hub.baseURL();
        baseOpts.HubBase = "/base";
        RouterFixture::SetUp();
        // Every log line is collected under mu, because the sink and the test's own reads of
        // `lines` can run on different threads.
        log::setSink([this](std::string_view l) {
            std::lock_guard lock(mu);
            lines.emplace_back(l);
        });
    }
    void TearDown() override {
        RouterFixture::TearDown();
        // The sink is reset because it captures `this`; leaving it installed would leave a
        // dangling capture once the fixture is gone.
        log::setSink({});
    }

    // Serves `doc` (or a raw reply) as the hub's /api/catalog.
    void serve(const catalog::Catalog& doc) {
        // The JSON is serialized once, when serve is called, and captured by value. Later edits to
        // `doc` therefore do not change what the hub returns.
        hub.setHandler([body = catalog::ToJSON(doc)](const Recorded&) { return Reply::json(200, body); });
    }

    // Runs a single SyncOnce against the hub URL plus "/base" and blocks on the future until the
    // coroutine ends. An empty pubKey means no key is configured, so trust comes from the
    // document's own key or from the pinned one.
    Result<void> sync(const std::string& pubKey = "") {
        auto run = [this, pubKey]() {
            return router::SyncOnce(*router, router->stop(), hub.baseURL() + "/base", pubKey);
        };
        return boost::asio::co_spawn(io, run, boost::asio::use_future).get();
    }
    // These read helpers take one value from the router's current store; they throw if the query
    // returns no row.
    long long scalar(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getString(); }
    std::string setting(const std::string& k) { return router::getSetting(router->storeNow(), k); }

    MockUpstream hub;
    catalog::PrivateKey key = catalog::GenerateKey();
    std::mutex mu;
    std::vector<std::string> lines;
};

// The setup has a provider key, a custom provider, and a custom model whose id 'old-custom' also
// appears in rt_models. It also has a catalog row 'gone' that the document does not list. After
// sync, 'gone' is removed, but 'old-custom' survives because a custom model shadows it.
TEST_F(SyncTest, AppliesSignedCatalogAndKeepsUserChoices) {
    exec("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('groq','k')");
    exec(
        "INSERT INTO rt_custom_providers(id,name,kind,base_url,api_key,enabled,created_at) "
        "VALUES('c','C','openai','http://x','ck',1,1)");
    exec(
        "INSERT INTO "
        "rt_custom_models(id,display_name,provider_id,upstream_model,types,context_window,enabled,created_at) "
        "VALUES('old-custom','x','c','u','chat',1,1,1)");
    exec(
        "INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) VALUES"
        "('old-custom','','','','[]','[]',0,0,''),('gone','','','','[]','[]',0,0,'')");
    auto doc = sampleDoc(2026121600001);
    doc.Sign(key);
    serve(doc);

    auto r = sync();
    ASSERT_TRUE(r) << r.error().text;
    // The request target is the hub base path "/base" followed by "/api/catalog".
    EXPECT_EQ(hub.requests().at(0).target, "/base/api/catalog");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_providers"), 2);
    EXPECT_EQ(text("SELECT types FROM rt_models WHERE id='m1'"), "null");
    EXPECT_EQ(text("SELECT capabilities FROM rt_models WHERE id='m1'"), "[]");
    EXPECT_EQ(text("SELECT notes FROM rt_providers WHERE id='g'"), "<&>");
    // The three endpoints are m1's two plus m2's one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_endpoints"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models WHERE id='gone'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models WHERE id='old-custom'"), 1);  // shadowed by a custom model
    EXPECT_EQ(setting("catalog_version"), "2026121600001");
    EXPECT_EQ(setting("catalog_pubkey"), doc.PubKey);
    EXPECT_FALSE(setting("catalog_fetched_at").empty());
    {
        std::lock_guard lock(mu);
        ASSERT_FALSE(lines.empty());
        // The last log line is the sync summary, which names the version and the counts 2
        // providers / 2 models / 3 endpoints.
        EXPECT_NE(lines.back().find("[SYNC]"), std::string::npos);
        EXPECT_NE(lines.back().find("v2026121600001"), std::string::npos);
        EXPECT_NE(lines.back().find("2 提供商 / 2 模型 / 3 端点"), std::string::npos);
    }

    // The user's switch survives a sync that keeps the model; cool-downs are cleared.
    exec("UPDATE rt_models SET user_enabled=0 WHERE id='m1'");
    // cooldown_until is set far in the future. The SUM of 0 expected after the next sync shows
    // that both streaks and cool-downs were reset.
    exec("UPDATE rt_endpoints SET error_streak=5, cooldown_until=9999999999");
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("SELECT user_enabled FROM rt_models WHERE id='m1'"), 0);
    EXPECT_EQ(scalar("SELECT SUM(error_streak) + SUM(cooldown_until) FROM rt_endpoints"), 0);

    // Dropped, then listed again: back on.
    auto without = sampleDoc(2026121600002);
    // Drops m1, the first model, so this version no longer lists it.
    without.Models->erase(without.Models->begin());
    without.Sign(key);
    serve(without);
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models WHERE id='m1'"), 0);
    serve(doc);
    ASSERT_TRUE(sync());
    // m1 comes back with user_enabled=1. The earlier switch was lost when its row was deleted, so
    // the user setting is not kept across removal.
    EXPECT_EQ(scalar("SELECT user_enabled FROM rt_models WHERE id='m1'"), 1);
    EXPECT_EQ(text("SELECT api_key FROM rt_provider_keys"), "k");

    // An empty document empties the catalog but nothing of the user's.
    catalog::Catalog empty;
    // Version 3 is lower than the versions applied before it, and the sync still succeeds, so a
    // lower version is not refused here.
    empty.Version = 3;
    empty.Providers = std::vector<catalog::Provider>{};
    empty.Models = std::vector<catalog::Model>{};
    empty.Sign(key);
    serve(empty);
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_providers") + scalar("SELECT COUNT(*) FROM rt_endpoints"), 0);
    // The one remaining row is 'old-custom'.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models"), 1);  // the one a custom model shadows
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_provider_keys"), 1);
}

TEST_F(SyncTest, FirstSyncReplacesTheBuiltInCatalog) {
    // With no catalog present, the built-in one is applied and the call reports true. More than
    // two providers shows that it is not the sample document.
    auto builtin = router::applyBuiltinCatalogIfNone(router->storeNow());
    ASSERT_TRUE(builtin && *builtin);
    ASSERT_GT(scalar("SELECT COUNT(*) FROM rt_providers"), 2);
    exec("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('groq','k')");
    auto doc = sampleDoc(2026121700001);
    doc.Sign(key);
    serve(doc);

    ASSERT_TRUE(sync());
    EXPECT_EQ(setting("catalog_version"), "2026121700001");
    EXPECT_EQ(setting("catalog_pubkey"), doc.PubKey);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_providers"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_endpoints"), 3);
    EXPECT_EQ(text("SELECT api_key FROM rt_provider_keys"), "k");
    // Once synced, a restart never brings the built-in document back.
    auto again = router::applyBuiltinCatalogIfNone(router->storeNow());
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(setting("catalog_version"), "2026121700001");
}

// Each refusal runs after one good sync of version 7. It must then leave catalog_version,
// catalog_fetched_at and MAX(rpm)=30 exactly as they were.
TEST_F(SyncTest, RefusalsLeaveEverythingAsItWas) {
    auto good = sampleDoc(7);
    good.Sign(key);
    serve(good);
    ASSERT_TRUE(sync());
    const std::string before = setting("catalog_fetched_at");

    auto other = catalog::GenerateKey();
    const std::string ourPub = good.PubKey;
    auto forged = sampleDoc(8);
    forged.Sign(other);
    auto tampered = sampleDoc(9);
    tampered.Sign(key);
    // The document is changed after signing, so its signature no longer matches its content.
    tampered.Models->at(0).Endpoints->at(0).RPM = 99999;
    // This document is never signed.
    auto unsigned_ = sampleDoc(10);

    struct Case {
        const char* name;
        std::function<Reply(const Recorded&)> reply;
        std::string pubKey;
        std::string wantPrefix;
    };
    const std::string longBody(2000, 'z');
    const Case cases[] = {
        {"hub 503 with a long body", [&](const Recorded&) { return Reply::text(503, longBody); }, "",
         "ombrix router: 拉取目录 HTTP 503: " + std::string(512, 'z')},
        {"not json", [](const Recorded&) { return Reply::text(200, "<html>"); }, "",
         "ombrix router: 目录 JSON 解析失败: "},
        {"unsigned", [&](const Recorded&) { return Reply::json(200, catalog::ToJSON(unsigned_)); }, "",
         "ombrix router: ombrix: 目录缺少签名（拒绝应用未签名目录）"},
        {"signed by another key than configured",
         [&](const Recorded&) { return Reply::json(200, catalog::ToJSON(forged)); }, ourPub,
         "ombrix router: ombrix: 目录签名验证失败（拒绝应用未签名目录）"},
        {"altered after signing", [&](const Recorded&) { return Reply::json(200, catalog::ToJSON(tampered)); }, "",
         "ombrix router: ombrix: 目录签名验证失败（拒绝应用未签名目录）"},
        {"connection reset", [](const Recorded&) { return Reply::resetNow(); }, "", "ombrix router: 拉取目录失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.setHandler(c.reply);
        auto r = sync(c.pubKey);
        ASSERT_FALSE(r);
        // rfind with position 0 returning 0 is a starts-with check on the error text.
        EXPECT_EQ(r.error().text.rfind(c.wantPrefix, 0), 0u) << r.error().text;
        if (std::string(c.name) == "hub 503 with a long body") {
            EXPECT_EQ(r.error().text, c.wantPrefix);
        }
        EXPECT_EQ(setting("catalog_version"), "7");
        EXPECT_EQ(setting("catalog_fetched_at"), before);
        EXPECT_EQ(scalar("SELECT MAX(rpm) FROM rt_endpoints"), 30);
    }

    // A configured key overrides the document's own pubkey member.
    auto relabeled = sampleDoc(11);
    relabeled.Sign(key);
    // The document is signed with `key`, then its PubKey member is overwritten with 64 'a'
    // characters. With ourPub configured, verification still passes, and catalog_pubkey stores the
    // member as it stands.
    relabeled.PubKey = std::string(64, 'a');
    serve(relabeled);
    ASSERT_TRUE(sync(ourPub));
    EXPECT_EQ(setting("catalog_pubkey"), std::string(64, 'a'));
}

TEST_F(SyncTest, PinsTheKeyOfTheAppliedCatalog) {
    const auto other = catalog::GenerateKey();
    // keyA and keyB are the hex of bytes 32..63 of each private key, the form compared against
    // catalog_trusted_key. upperB checks that a configured key in upper case is accepted and
    // stored in lower case.
    const std::string keyA = crypto::toHex(key.data() + 32, 32), keyB = crypto::toHex(other.data() + 32, 32);
    std::string upperB = keyB;
    for (auto& c : upperB) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string refused = "ombrix router: ombrix: 目录签名验证失败（拒绝应用未签名目录）";

    // One router through a sequence of syncs: each row starts from where the last one left.
    struct Step {
        const char* name;
        std::string configured;  // -pubkey
        const catalog::PrivateKey* signer;
        bool tamper;
        bool applied;
        std::string pinAfter;
        bool keyLine;  // the "[!]" line naming both keys
    };
    // The rows trace trust on first use. A different signer is refused with a "[!]" line.
    // Tampering under the pinned key is refused without that line. An explicit key decides and
    // re-pins. An explicit key that does not match the signer is refused even when the signer is
    // pinned.
    const Step steps[] = {
        {"first use: taken on its own key", "", &key, false, true, keyA, false},
        {"same key", "", &key, false, true, keyA, false},
        {"other key: refused, pin kept", "", &other, false, false, keyA, true},
        {"altered under the pinned key: refused, not a key change", "", &key, true, false, keyA, false},
        {"explicit -pubkey decides and re-pins (stored in lower case)", upperB, &other, false, true, keyB, false},
        {"the old key is no longer trusted", "", &key, false, false, keyB, true},
        {"the new pin", "", &other, false, true, keyB, false},
        {"explicit -pubkey refuses a document of the pinned key", keyA, &other, false, false, keyB, false},
        {"explicit -pubkey back to the first key", keyA, &key, false, true, keyA, false},
    };
    // version increases on every step so each served document is distinct. appliedVersion tracks
    // the last accepted version, which catalog_version must still show after a refusal.
    std::int64_t version = 100, appliedVersion = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto doc = sampleDoc(++version);
        doc.Sign(*st.signer);
        if (st.tamper) doc.Models->at(0).Endpoints->at(0).RPM = 77777;
        serve(doc);
        {
            std::lock_guard lock(mu);
            // The log is cleared so that only this step's lines are searched for the "[!]"
            // key-change line.
            lines.clear();
        }
        auto r = sync(st.configured);
        EXPECT_EQ(bool(r), st.applied) << (r ? "" : r.error().text);
        if (st.applied) appliedVersion = version;
        if (!r) EXPECT_EQ(r.error().text, refused);
        EXPECT_EQ(setting("catalog_version"), std::to_string(appliedVersion));
        EXPECT_EQ(setting("catalog_trusted_key"), st.pinAfter);
        EXPECT_EQ(scalar("SELECT MAX(rpm) FROM rt_endpoints"), 30) << "nothing of a refused document is applied";

        std::lock_guard lock(mu);
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [](const auto& l) { return l.find("[!]") != std::string::npos; });
        ASSERT_EQ(line != lines.end(), st.keyLine);
        if (st.keyLine) {
            const std::string offered = st.signer == &key ? keyA : keyB;
            EXPECT_NE(line->find(st.pinAfter.substr(0, 16)), std::string::npos) << *line;
            EXPECT_NE(line->find(offered.substr(0, 16)), std::string::npos) << *line;
            // The key line shows the first 16 hex digits of each key. Finding no 17-character
            // prefix of the pin proves that no further digits are printed.
            EXPECT_EQ(line->find(st.pinAfter.substr(0, 17)), std::string::npos) << "only 16 digits: " << *line;
        }
    }
}

// The hub and the release check may move (same origin, or https), but never send the router
// to another plain-http origin such as its own admin API, and not for more than three hops.
TEST_F(SyncTest, RedirectsFollowedOnlyWhereThePolicyAllows) {
    auto doc = sampleDoc(5);
    doc.Sign(key);
    const std::string catalogBody = catalog::ToJSON(doc);
    const std::string versionBody = R"({"latest":"v9.9.9","notes":"n"})";
    MockUpstream other([&](const Recorded& r) {
        return Reply::json(200, r.target.find("version") != std::string::npos ? versionBody : catalogBody);
    });
    const std::string resetKey = url("/admin/api/reset-key");
    struct Case {
        const char* name;
        bool update;                         // the release check, else the catalog sync
        std::vector<std::string> locations;  // one redirect per entry, then the document
        bool applied;
        std::size_t wantHubRequests;
        std::string wantError = "";
    };
    // In "four hops", four redirects are answered and the fourth is refused, so no fifth request
    // reaches the hub. A cross-origin http redirect is refused after one request.
    const Case cases[] = {
        {"catalog moved on the same origin, three hops", false, {"/h1", "/h2", "/base/api/catalog?v=2"}, true, 4},
        {"catalog, four hops",
         false,
         {"/h1", "/h2", "/h3", "/h4"},
         false,
         4,
         "ombrix router: 拉取目录失败: 拒绝跟随重定向（超过 3 次）: "},
        {"catalog sent to the router's admin API",
         false,
         {resetKey},
         false,
         1,
         "ombrix router: 拉取目录失败: 拒绝跟随重定向（跨源重定向只允许 https）: "},
        {"catalog sent to another http origin",
         false,
         {other.baseURL() + "/api/catalog"},
         false,
         1,
         "ombrix router: 拉取目录失败: 拒绝跟随重定向（跨源重定向只允许 https）: "},
        {"release moved on the same origin", true, {"/v2/router/version"}, true, 2},
        {"release sent to another http origin", true, {other.baseURL() + "/api/router/version"}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing both settings lets each case see whether it stored anything, with an empty
        // string meaning nothing was applied.
        exec("DELETE FROM rt_settings WHERE k IN ('catalog_version','latest_version')");
        // The redirect codes cycle through 301, 302, 307 and 308 by n%4, so a four-hop chain uses
        // each kind once.
        const int codes[] = {301, 302, 307, 308};
        // A shared atomic counter numbers the hub's replies. The first locations.size() replies
        // are redirects, and the next one is the document. For example, three locations give three
        // redirects plus one body, which is 4 hub requests.
        auto answered = std::make_shared<std::atomic<std::size_t>>(0);
        hub.setHandler([&c, &codes, &catalogBody, &versionBody, answered](const Recorded&) {
            const std::size_t n = (*answered)++;
            if (n < c.locations.size()) return Reply::redirect(codes[n % 4], c.locations[n]);
            return Reply::json(200, c.update ? versionBody : catalogBody);
        });
        // Counts are taken before the case runs because both mocks keep requests from earlier
        // cases.
        const std::size_t otherBefore = other.requests().size();
        const std::size_t hubBefore = hub.requests().size();
        if (c.update) {
            auto run = [this]() { return router::checkUpdateOnce(*router, hub.baseURL(), "v1.0.2"); };
            boost::asio::co_spawn(io, run, boost::asio::use_future).get();
            EXPECT_EQ(setting("latest_version"), c.applied ? "v9.9.9" : "");
        } else {
            auto r = sync();
            EXPECT_EQ(r.has_value(), c.applied) << (r ? "" : r.error().text);
            if (!r) {
                EXPECT_EQ(r.error().text.rfind(c.wantError, 0), 0u) << r.error().text;
            }
            EXPECT_EQ(setting("catalog_version"), c.applied ? "5" : "");
        }
        EXPECT_EQ(hub.requests().size() - hubBefore, c.wantHubRequests);
        // A refused target must never receive a request, not even a first one.
        EXPECT_EQ(other.requests().size(), otherBefore) << "a refused target was contacted";
        // The unified key is unchanged, which shows that the redirect to /admin/api/reset-key was
        // not followed.
        EXPECT_EQ(router::getSetting(router->storeNow(), "unified_key"), RouterFixture::key);
    }
}

// The catalog is read up to a bound (small here); a larger document is refused unread.
class SmallCatalogLimitTest : public SyncTest {
protected:
    // Shrinks the catalog body limit to 4096 bytes so that a document just over the bound is easy
    // to build.
    void configure(router::Options& o) override { o.CatalogBodyLimit = 4096; }
};

TEST_F(SmallCatalogLimitTest, CatalogPastItsLimitIsRefused) {
    auto fits = sampleDoc(3);
    fits.Sign(key);
    ASSERT_LT(catalog::ToJSON(fits).size(), 4096u);
    serve(fits);
    ASSERT_TRUE(sync());

    auto large = sampleDoc(4);
    // A 5000-byte notes field pushes the JSON past 4096 bytes. The test expects the size error,
    // and catalog_version stays 3.
    large.Providers->at(0).Notes = std::string(5000, 'n');
    large.Sign(key);
    serve(large);
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ombrix router: 拉取目录失败: 目录超过 4096 字节上限");
    EXPECT_EQ(setting("catalog_version"), "3");
}

TEST_F(SyncTest, ManualSyncIsBoundedByItsDeadline) {
    // The hub never answers. syncNow with a one-second deadline must fail with the fetch-failed
    // prefix well within the 30-second bound below.
    hub.setHandler([](const Recorded&) { return Reply::stallForever(); });
    auto run = [this]() { return router::syncNow(*router, std::chrono::seconds(1)); };
    const auto start = std::chrono::steady_clock::now();
    auto r = boost::asio::co_spawn(io, run, boost::asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("ombrix router: 拉取目录失败: ", 0), 0u) << r.error().text;
    EXPECT_EQ(hub.requests().at(0).target, "/base/api/catalog");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SyncTest, UpdateChecker) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool stored;
        bool logged;
    };
    // A latest equal to the current version is stored but not logged. Any different version, even
    // an older one, is stored and logged. A 404, an empty latest, or a body over 1 MiB stores
    // neither latest_version nor update_checked_at.
    const Case cases[] = {
        {"same version", 200, R"({"latest":"v1.0.2","notes":"n","download":"x"})", true, false},
        {"older version still differs", 200, R"({"latest":"v0.9.0","notes":"old"})", true, true},
        {"404", 404, R"({"latest":"v9"})", false, false},
        {"empty latest", 200, R"({"latest":"","notes":"n"})", false, false},
        {"over 1 MiB", 200, R"({"latest":"v9","notes":")" + std::string(1024 * 1024, 'x') + "\"}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These settings are deleted so that each case's stored/not-stored check starts from
        // empty.
        exec("DELETE FROM rt_settings WHERE k IN ('latest_version','latest_notes','update_checked_at')");
        {
            std::lock_guard lock(mu);
            lines.clear();
        }
        hub.setHandler([status = c.status, body = c.body](const Recorded&) { return Reply::json(status, body); });
        auto run = [this]() { return router::checkUpdateOnce(*router, hub.baseURL(), "v1.0.2"); };
        boost::asio::co_spawn(io, run, boost::asio::use_future).get();
        EXPECT_EQ(!setting("latest_version").empty(), c.stored);
        EXPECT_EQ(!setting("update_checked_at").empty(), c.stored);
        std::lock_guard lock(mu);
        // Only the v0.9.0 message counts, so the "same version" case must log nothing matching it.
        bool logged = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
            return l.find("[UPDATE] 发现新版本 v0.9.0（当前 v1.0.2）") != std::string::npos;
        });
        EXPECT_EQ(logged, c.logged);
    }
}

TEST_F(SyncTest, UpdateCheckEndsWhenTheHubNeverAnswers) {
    // The second body chunk is tied to `never`, a Gate the test never opens, so the reply stops
    // after its first chunk.
    auto never = std::make_shared<Gate>();
    Reply cutShort = Reply::json(200, "");
    cutShort.body = {{R"({"latest":"v9",)", {}, {}}, {R"("notes":""})", {}, never}};
    for (const Reply& reply : {Reply::stallForever(), cutShort}) {
        SCOPED_TRACE(reply.kind == Reply::Kind::stall ? "no answer" : "body held back");
        hub.setHandler([reply](const Recorded&) { return reply; });
        auto run = [this]() {
            // The check gets a 300 ms limit. The 20-second wait below only guards the test against
            // hanging.
            return router::checkUpdateOnce(*router, hub.baseURL(), "v1.0.2", std::chrono::milliseconds(300));
        };
        auto done = boost::asio::co_spawn(io, run, boost::asio::use_future);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // A timed-out check must leave latest_version unset in both the stalled and the cut-short
        // case.
        EXPECT_EQ(setting("latest_version"), "") << "a check that ran out of time changes nothing";
    }
}

}  // namespace
}  // namespace ombrix::testing
