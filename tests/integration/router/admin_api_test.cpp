// The local admin API end to end on 127.0.0.1:0: replies and their member order, binding
// errors, key masking, unified-key reset, manual sync, request log, usage windows and the
// custom providers and models.
#include <SQLiteCpp/Statement.h>

#include <boost/json.hpp>
#include <regex>

#include "catalog/catalog.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "router_fixture.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

// The mask that the key list shows is four U+2022 bullets. Keys under 16 characters show only the
// mask. Longer ones keep their first and last four characters around it, so the 16-character key
// "abcdefghijklmnop" shows "abcd", then the mask, then "mnop".
const std::string kBullets = "\u2022\u2022\u2022\u2022";

// Runs the router against a MockUpstream that stands in for the hub, with a catalog key made fresh
// for each test. The helpers read and write the router's SQLite store directly, so each test can
// set up rows that the API then reports.
class AdminAPITest : public RouterFixture {
protected:
    // The base path "/base" is why a sync fetches "/base/api/catalog". SyncHours and Version come
    // back unchanged in /status as sync_hours and router_version.
    void configure(router::Options& o) override {
        o.HubURL = hub.baseURL();
        o.HubBase = "/base";
        o.PubKey = pubKeyHex;
        o.SyncHours = 6;
        o.Version = "v1.0.2";
    }
    // The router stops first, while fakeNow still exists for any clock read during shutdown. Only
    // then is the hook cleared, because its lambda points at this fixture and must not outlive it
    // into the next test.
    void TearDown() override {
        RouterFixture::TearDown();
        clock::setNowForTesting({});
    }

    // Handlers read the time through clock::now(); the value lives as long as the fixture.
    void fakeClock(std::int64_t t) {
        // Stored before the hook is installed, so the very first read already returns t.
        fakeNow = t;
        // The lambda loads the value on each call, so later fakeClock calls move the time without
        // reinstalling the hook.
        clock::setNowForTesting([this] { return fakeNow.load(); });
    }

    // Sends no Origin or Host override, so these calls pass the foreign-page check that
    // WritesFromAForeignPageAreRefused triggers on purpose.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall({method, url("/admin/api" + path), body, {"Content-Type: application/json"}});
    }
    // A non-200 reply is still parsed, so a failing status records the failed expectation and
    // returns whatever JSON the error body holds.
    boost::json::value getJSON(const std::string& path) {
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        return boost::json::parse(r.body);
    }
    // A single text or number read from the store, as SQLite gives it.
    std::string scalar(const std::string& sql) {
        // Reads the router's live store, the same database the handlers write, so the value shows
        // exactly what a handler committed.
        SQLite::Statement q(router->storeNow().db, sql);
        // No row and a NULL column both give the text "NULL". This lets a test tell a NULL
        // updated_at from an emptied api_key, which is "".
        if (!q.executeStep() || q.getColumn(0).isNull()) return "NULL";
        return q.getColumn(0).getString();
    }
    // Rows are positional, and the last column is the sort rank. Beta and zeta (rank 1) therefore
    // list before alpha (rank 2) whatever their ids. Zeta's notes hold an ampersand so that JSON
    // escaping gets checked.
    void seedProviders() {
        exec(
            "INSERT INTO rt_providers VALUES "
            "('zeta','Zeta AI','openai','https://z.example/v1','https://z.example/keys','https://z.example','免费 & "
            "快',1),"
            "('alpha','Alpha','gemini','https://a.example','https://a.example/signup','https://a.example','',2),"
            "('beta','Beta','horde','https://b.example','','','',1)");
    }
    // A catalog signed with the fixture's key, served by the mock hub.
    std::string signedCatalog(std::int64_t version) {
        catalog::Catalog doc;
        doc.Version = version;
        doc.GeneratedAt = 1700000000;
        doc.Providers = std::vector<catalog::Provider>{
            {"p1", "P One", "openai", "http://127.0.0.1:9/v1", "", "", "", 1}};
        catalog::Model m;
        m.ID = "m1";
        m.DisplayName = "Model One";
        m.Maker = "maker";
        m.Types = std::vector<std::string>{"chat"};
        m.ContextWindow = 8192;
        m.Endpoints = std::vector<catalog::Endpoint>{{"p1", "up-m1", 10, 100, 0, "", "", true}};
        doc.Models = std::vector<catalog::Model>{m};
        // Signing comes after every field is set, because any later change would no longer match
        // the signature. ToJSON then writes the signed document that the mock hub serves.
        doc.Sign(signingKey);
        return catalog::ToJSON(doc);
    }

    // A new key for each fixture instance, so no test can pass on another test's signature.
    catalog::PrivateKey signingKey = catalog::GenerateKey();
    // The public half is taken as bytes 32 to 63 of the private key, hex-encoded into 64
    // characters. configure hands it to the router, which refuses documents signed by any other
    // key.
    std::string pubKeyHex = crypto::toHex(signingKey.data() + 32, 32);
    // Replies are queued with push and served in order. requests() returns every request received,
    // which the sync test checks by count and by target.
    MockUpstream hub;
    // Atomic because the server reads it through the clock hook from its own threads while the
    // test thread writes it.
    std::atomic<std::int64_t> fakeNow{0};
};

// Before any sync, every count is 0 and both versions are empty. The exact body also pins the
// member order, which is alphabetical.
TEST_F(AdminAPITest, StatusBeforeFirstSyncAndAfter) {
    auto before = call("GET", "/status");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.body, R"({"catalog_builtin":false,"catalog_version":"","endpoints":0,"fetched_at":0,"hub":")" +
                               hub.baseURL() +
                               R"(","keyed_providers":0,"latest_version":"","models":0,"providers":0,)"
                               R"("router_version":"v1.0.2","sync_hours":6,"unified_key":")" +
                               key + R"(","update_notes":""})");

    seedProviders();
    exec("INSERT INTO rt_models (id, context_window) VALUES ('m1', 1), ('m2', 2)");
    exec("INSERT INTO rt_endpoints (model_id, provider_id) VALUES ('m1','zeta'),('m1','alpha'),('m2','zeta')");
    // Two stored keys, one of them empty: only the non-empty one makes its provider keyed.
    exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('zeta','sk-1'),('alpha','')");
    // rt_settings takes key/value pairs. latest_notes carries <, > and & so the escaping check
    // further down has something to escape.
    exec(
        "INSERT INTO rt_settings VALUES ('catalog_version','202401010003'),('latest_version','v2.0.0'),"
        "('latest_notes','修复 <bug> & 提速')");
    // Each case pairs a stored fetched_at text with the number /status must report. Only the
    // all-digit text converts; "soon", the trailing letter in "12x" and the empty text all give 0.
    struct Case {
        const char* stored;
        std::int64_t want;
    };
    for (const Case& c : {Case{"1700000123", 1700000123}, Case{"soon", 0}, Case{"12x", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.stored);
        // Only catalog_fetched_at changes between rounds, so every other field must stay the same
        // in each round.
        router::setSetting(router->storeNow(), "catalog_fetched_at", c.stored);
        auto v = getJSON("/status").as_object();
        EXPECT_EQ(v.at("fetched_at").as_int64(), c.want);
        EXPECT_EQ(v.at("catalog_version").as_string(), "202401010003");
        EXPECT_EQ(v.at("providers").as_int64(), 3);
        EXPECT_EQ(v.at("models").as_int64(), 2);
        EXPECT_EQ(v.at("endpoints").as_int64(), 3);
        EXPECT_EQ(v.at("keyed_providers").as_int64(), 1);
        EXPECT_EQ(v.at("latest_version").as_string(), "v2.0.0");
        EXPECT_EQ(v.at("update_notes").as_string(), "修复 <bug> & 提速");
    }
    EXPECT_NE(call("GET", "/status").body.find(R"("update_notes":"修复 \u003cbug\u003e \u0026 提速")"),
              std::string::npos);
    EXPECT_FALSE(getJSON("/status").at("catalog_builtin").as_bool());
    // The flag follows catalog_version: it is false for the numeric version above and true once
    // the value is a builtin- one.
    router::setSetting(router->storeNow(), "catalog_version", "builtin-2026-12-16");
    EXPECT_TRUE(getJSON("/status").at("catalog_builtin").as_bool());
}

// Only a JSON array of strings becomes a types list, and an empty column becomes []. JSON null, an
// object, an array of numbers and broken JSON all become null.
TEST_F(AdminAPITest, ModelsListDecodesTypesAndCountsEndpoints) {
    EXPECT_EQ(call("GET", "/models").body, "[]");
    seedProviders();
    exec(
        "INSERT INTO rt_models (id, display_name, maker, types, context_window, user_enabled) VALUES "
        "('big', 'Big', 'acme', '[\"chat\",\"embeddings\"]', 128000, 1),"
        "('b-null', 'N', 'acme', 'null', 4096, 0),"
        "('a-empty', 'E', 'acme', '', 4096, 1),"
        "('c-object', 'O', 'acme', '{\"chat\":1}', 4096, 1),"
        "('d-numbers', 'D', 'acme', '[1,2]', 4096, 1),"
        "('e-broken', 'B', 'acme', '[\"chat\"', 4096, 1),"
        "('lonely', 'L', 'acme', '[]', 10, 1)");
    // big gets three endpoints but counts keyed 1. Of its providers, only zeta has a non-empty
    // key; alpha's empty key does not count, and beta has none.
    exec("INSERT INTO rt_endpoints (model_id, provider_id) VALUES ('big','zeta'),('big','alpha'),('big','beta')");
    exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('zeta','sk-zeta'),('alpha','')");

    auto r = call("GET", "/models");
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body).as_array();
    std::vector<std::string> order;
    for (const auto& m : list) order.emplace_back(m.at("id").as_string());
    // This is not id order. big, with three endpoints and a 128000 window, leads. lonely, with a
    // window of 10, trails the 4096 rows, which follow in id order.
    EXPECT_EQ(order,
              (std::vector<std::string>{"big", "a-empty", "b-null", "c-object", "d-numbers", "e-broken", "lonely"}));
    // The first object verbatim, pinning the alphabetical member order and user_enabled 1 shown as
    // the boolean true.
    EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
              R"([{"context_window":128000,"display_name":"Big","enabled":true,"endpoints":3,"id":"big","keyed":1,)"
              R"("maker":"acme","types":["chat","embeddings"]})");
    std::map<std::string, std::string> types;
    for (const auto& m : list) types[std::string(m.at("id").as_string())] = boost::json::serialize(m.at("types"));
    EXPECT_EQ(types["a-empty"], "[]");
    EXPECT_EQ(types["b-null"], "null");
    EXPECT_EQ(types["c-object"], "null");
    EXPECT_EQ(types["d-numbers"], "null");
    EXPECT_EQ(types["e-broken"], "null");
    EXPECT_EQ(types["lonely"], "[]");
    // list[2] is b-null, stored with user_enabled 0.
    EXPECT_FALSE(list[2].at("enabled").as_bool());
    EXPECT_EQ(list[6].at("endpoints").as_int64(), 0);
    EXPECT_EQ(list[6].at("keyed").as_int64(), 0);
}

// toggle sets user_enabled from "enabled", where a missing or null member means false. All cases
// run on the same row in order, so each expected stored value follows from the one before. The
// rejected bodies leave the 0 that the null case wrote.
TEST_F(AdminAPITest, ToggleModel) {
    exec("INSERT INTO rt_models (id, user_enabled) VALUES ('m', 1)");
    struct Case {
        const char* name;
        std::string body;
        long status;
        std::string reply;
        std::string stored;
    };
    const Case cases[] = {
        {"off", R"({"enabled":false})", 200, R"({"ok":true})", "0"},
        {"on", R"({"enabled":true})", 200, R"({"ok":true})", "1"},
        {"absent enabled switches off", "{}", 200, R"({"ok":true})", "0"},
        {"on again, unknown members ignored", R"({"enabled":true,"x":[1]})", 200, R"({"ok":true})", "1"},
        {"null enabled counts as absent", R"({"enabled":null})", 200, R"({"ok":true})", "0"},
        {"no body", "", 400, R"({"error":"参数错误"})", "0"},
        {"not JSON", "enabled=true", 400, R"({"error":"参数错误"})", "0"},
        {"wrong type", R"({"enabled":"true"})", 400, R"({"error":"参数错误"})", "0"},
        {"number for a flag", R"({"enabled":1})", 400, R"({"error":"参数错误"})", "0"},
        {"a list", "[true]", 400, R"({"error":"参数错误"})", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("POST", "/models/m/toggle", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(scalar("SELECT user_enabled FROM rt_models WHERE id='m'"), c.stored);
    }
    // An unknown id updates no row, still answers ok, and creates nothing.
    auto unknown = call("POST", "/models/nobody/toggle", R"({"enabled":true})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_models"), "1");
}

// Each table also holds a row whose id is the part before the slash. A handler that cut the id at
// %2F would touch that decoy instead, and the checks below would catch it.
TEST_F(AdminAPITest, IdsWithSlashesReachTheirRows) {
    // Catalog ids such as "meta-llama/llama-4-scout" travel as %2F and arrive decoded.
    exec("INSERT INTO rt_models (id, user_enabled) VALUES ('meta-llama/llama-4-scout', 1), ('meta-llama', 1)");
    exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('org/p', 'k'), ('org', 'k')");
    exec("INSERT INTO rt_custom_providers (id, base_url) VALUES ('team/box', 'http://127.0.0.1:1'), ('team', 'x')");
    exec("INSERT INTO rt_custom_models (id, provider_id) VALUES ('qwen/qwen3-coder:free', 'other'), ('qwen', 'other')");

    auto toggled = call("POST", "/models/meta-llama%2Fllama-4-scout/toggle", R"({"enabled":false})");
    EXPECT_EQ(toggled.status, 200);
    EXPECT_EQ(toggled.body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(x) FROM (SELECT id || '=' || user_enabled AS x FROM rt_models ORDER BY id)"),
              "meta-llama=1,meta-llama/llama-4-scout=0");
    // An action other than toggle after the id, and an empty id before /toggle, both answer 404.
    EXPECT_EQ(call("POST", "/models/meta-llama%2Fllama-4-scout/toggled", "{}").status, 404);
    EXPECT_EQ(call("POST", "/models/%2Ftoggle", "{}").status, 404);

    EXPECT_EQ(call("DELETE", "/keys/org%2Fp").body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(provider_id) FROM rt_provider_keys"), "org");
    EXPECT_EQ(call("DELETE", "/custom-models/qwen%2Fqwen3-coder:free").body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM rt_custom_models"), "qwen");
    EXPECT_EQ(call("DELETE", "/custom-providers/team%2Fbox").body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM rt_custom_providers"), "team");
}

// The cases straddle the 16-character threshold: 6, 7 and 15 characters show the bare mask, while
// 16 and more keep four characters at each end. An empty key counts as no key.
TEST_F(AdminAPITest, KeysAreListedMaskedAndNeverWhole) {
    seedProviders();
    exec(
        "INSERT INTO rt_providers (id, name, sort) VALUES ('p6',  'six', 3), ('p7', 'seven', 3), ('p15', 'fifteen', 3),"
        "('p16', 'sixteen', 3), ('pempty', 'empty', 3)");
    struct Case {
        const char* provider;
        std::string key;
        bool hasKey;
        std::string tail;
    };
    const Case cases[] = {
        {"p6", "abcdef", true, kBullets},
        {"p7", "abcdefg", true, kBullets},
        {"p15", "abcdefghijklmno", true, kBullets},
        {"p16", "abcdefghijklmnop", true, "abcd" + kBullets + "mnop"},
        {"zeta", "sk-live-0123456789abcdefXYZ9", true, "sk-l" + kBullets + "XYZ9"},
        {"pempty", "", false, kBullets},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/keys",
                      boost::json::serialize(boost::json::object{{"provider", c.provider}, {"key", c.key}}));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
    }
    auto r = call("GET", "/keys");
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body).as_array();
    std::vector<std::string> order;
    for (const auto& p : list) order.emplace_back(p.at("id").as_string());
    // Ordered by sort rank, then by id as text: beta and zeta (rank 1), then alpha (rank 2), then
    // the rank-3 rows. Among those, "p15" < "p16" < "p6" < "p7" < "pempty" as strings.
    EXPECT_EQ(order, (std::vector<std::string>{"beta", "zeta", "alpha", "p15", "p16", "p6", "p7", "pempty"}));
    EXPECT_NE(r.body.find(R"({"has_key":false,"id":"beta","key_tail":"••••","kind":"horde","name":"Beta","notes":"",)"
                          R"("signup_url":""})"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("notes":"免费 \u0026 快","signup_url":"https://z.example/keys"})"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        for (const auto& p : list) {
            if (p.at("id").as_string() != c.provider) continue;
            EXPECT_EQ(p.at("has_key").as_bool(), c.hasKey);
            EXPECT_EQ(p.at("key_tail").as_string(), c.tail);
        }
        // No whole key may appear anywhere in the raw body. The empty key is skipped because
        // find("") always matches.
        if (!c.key.empty()) EXPECT_EQ(r.body.find(c.key), std::string::npos);
    }
}

// Posting a provider twice replaces its key in a single row. Posting an empty key stores "" rather
// than deleting the row.
TEST_F(AdminAPITest, SetAndDeleteKeys) {
    EXPECT_EQ(call("POST", "/keys", R"({"provider":"zeta","key":"first"})").status, 200);
    EXPECT_EQ(call("POST", "/keys", R"({"provider":"zeta","key":"second"})").status, 200);
    EXPECT_EQ(scalar("SELECT api_key FROM rt_provider_keys WHERE provider_id='zeta'"), "second");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_provider_keys"), "1");
    // The upsert leaves updated_at NULL rather than setting a time.
    EXPECT_EQ(scalar("SELECT updated_at FROM rt_provider_keys"), "NULL");

    EXPECT_EQ(call("POST", "/keys", R"({"provider":"zeta","key":""})").status, 200);
    EXPECT_EQ(scalar("SELECT api_key FROM rt_provider_keys WHERE provider_id='zeta'"), "");

    // Each body lacks a non-empty string provider or a string key, or is not a complete JSON
    // object. All of them get the same 400 body.
    for (const char* bad : {R"({"key":"k"})", R"({"provider":"","key":"k"})", R"({"provider":"zeta","key":7})",
                            R"({"provider":["zeta"],"key":"k"})", "", "{"}) {
        SCOPED_TRACE(bad);
        auto r = call("POST", "/keys", bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"参数错误"})");
    }

    auto del = call("DELETE", "/keys/zeta");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_provider_keys"), "0");
    // Deleting again when nothing is left still answers ok.
    EXPECT_EQ(call("DELETE", "/keys/zeta").body, R"({"ok":true})");
}

// A reset takes effect on the next request: the old key gets 401, the returned key works, and
// /status reports the new one.
TEST_F(AdminAPITest, ResetKeyReplacesTheKeyAtOnce) {
    ASSERT_EQ(authed("GET", "/v1/models").status, 200);
    auto r = call("POST", "/reset-key");
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body).as_object();
    const std::string fresh(v.at("unified_key").as_string());
    // The form is "ombrix-" followed by 48 lowercase hex characters.
    EXPECT_TRUE(std::regex_match(fresh, std::regex("ombrix-[0-9a-f]{48}"))) << fresh;
    EXPECT_EQ(r.body, R"({"ok":true,"unified_key":")" + fresh + R"("})");
    EXPECT_EQ(authed("GET", "/v1/models").status, 401);
    EXPECT_EQ(get("/v1/models", {"Authorization: Bearer " + fresh}).status, 200);
    EXPECT_EQ(getJSON("/status").at("unified_key").as_string(), fresh);
    // A second reset gives yet another key.
    EXPECT_NE(boost::json::parse(call("POST", "/reset-key").body).at("unified_key").as_string(), fresh);
}

// A trigger makes every UPDATE on rt_settings fail. The reply is 500 with SQLite's message, and
// the old key still authenticates, so a new key only takes effect once it is stored.
TEST_F(AdminAPITest, ResetKeyThatCannotBeStoredKeepsTheOldKey) {
    exec(
        "CREATE TRIGGER no_writes BEFORE UPDATE ON rt_settings BEGIN SELECT RAISE(ABORT, 'settings are read-only'); "
        "END");
    auto r = call("POST", "/reset-key");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"settings are read-only"})");
    EXPECT_EQ(authed("GET", "/v1/models").status, 200);
}

// A write whose Origin is another site gets 403, and the key stays valid. A Host header naming
// another site gets 403 even on a read, and the unified key does not appear in that body.
TEST_F(AdminAPITest, WritesFromAForeignPageAreRefused) {
    auto r = httpCall({"POST", url("/admin/api/reset-key"), "", {"Origin: http://evil.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(authed("GET", "/v1/models").status, 200);
    auto rebinding = httpCall({"GET", url("/admin/api/status"), "", {"Host: evil.example"}});
    EXPECT_EQ(rebinding.status, 403);
    EXPECT_EQ(rebinding.body.find(key), std::string::npos);
}

TEST_F(AdminAPITest, SyncNowAppliesTheCatalogOrReportsTheHubsError) {
    // The hub sends 600 characters of body. They come back cut to 512 inside the error, and the
    // reply status is 502.
    hub.push(Reply::text(503, std::string(600, 'x')));
    auto failed = call("POST", "/sync");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, R"({"error":"ombrix router: 拉取目录 HTTP 503: )" + std::string(512, 'x') + R"("})");
    // A failed fetch leaves fetched_at at 0.
    EXPECT_EQ(getJSON("/status").at("fetched_at").as_int64(), 0);

    hub.push(Reply::json(200, signedCatalog(202401010007)));
    auto ok = call("POST", "/sync");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"version":"202401010007"})");
    auto reqs = hub.requests();
    // Both fetches reached the hub, and the second asked for the catalog under the configured base
    // path.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/base/api/catalog");
    auto status = getJSON("/status").as_object();
    EXPECT_EQ(status.at("catalog_version").as_string(), "202401010007");
    EXPECT_GT(status.at("fetched_at").as_int64(), 0);
    EXPECT_EQ(status.at("models").as_int64(), 1);

    // A document signed by another key is refused and changes nothing.
    catalog::Catalog forged = catalog::Decode(signedCatalog(202401010008)).value();
    forged.Sign(catalog::GenerateKey());
    hub.push(Reply::json(200, catalog::ToJSON(forged)));
    auto refused = call("POST", "/sync");
    EXPECT_EQ(refused.status, 502);
    EXPECT_NE(refused.body.find("（拒绝应用未签名目录）"), std::string::npos) << refused.body;
    EXPECT_EQ(getJSON("/status").at("catalog_version").as_string(), "202401010007");
}

// With no rows the list is []. The 600 rows are then inserted inside one transaction.
TEST_F(AdminAPITest, LogsListTheNewestHundred) {
    EXPECT_EQ(call("GET", "/logs").body, "[]");
    exec("BEGIN");
    // Odd i are successful streamed calls with no error. Even i are 502s, not streamed, and carry
    // an error text with < and >.
    for (int i = 1; i <= 600; ++i) {
        exec("INSERT INTO rt_logs (ts, model, provider, upstream_model, status, latency_ms, stream, error) VALUES (" +
             std::to_string(1700000000 + i) + ", 'm" + std::to_string(i) + "', 'p', 'up', " + (i % 2 ? "200" : "502") +
             ", " + std::to_string(i) + ", " + (i % 2 ? "1" : "0") + ", " + (i % 2 ? "''" : "'上游 <超时>'") + ")");
    }
    exec("COMMIT");
    auto r = call("GET", "/logs");
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body).as_array();
    // Only the newest 100 by ts come back, newest first: m600 down to m501. m600 is even, so the
    // first object is a 502 with an error text, while list[1] (m599) is streamed with an empty
    // error.
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().at("model").as_string(), "m600");
    EXPECT_EQ(list.back().at("model").as_string(), "m501");
    EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
              R"([{"error":"上游 \u003c超时\u003e","latency_ms":600,"model":"m600","provider":"p","status":502,)"
              R"("stream":false,"ts":1700000600,"upstream":"up"})");
    EXPECT_TRUE(list[1].at("stream").as_bool());
    EXPECT_EQ(list[1].at("error").as_string(), "");
}

// Rows written by another program with huge texts are listed cut, and the whole list stays
// within its byte bound: older rows past it are left out.
TEST_F(AdminAPITest, LogsAreBoundedInBytes) {
    exec("BEGIN");
    for (int i = 1; i <= 100; ++i) {
        // hex(zeroblob(n)) yields 2n '0' characters. Each model is therefore "m" plus i plus
        // 200000 zeros, each upstream is 10000 characters, and each error is 100000.
        exec("INSERT INTO rt_logs (ts, model, provider, upstream_model, status, latency_ms, stream, error) VALUES (" +
             std::to_string(1700000000 + i) + ", 'm" + std::to_string(i) +
             "' || hex(zeroblob(100000)), 'p', hex(zeroblob(5000)), 502, 1, 0, hex(zeroblob(50000)))");
    }
    exec("COMMIT");
    auto r = call("GET", "/logs");
    ASSERT_EQ(r.status, 200);
    auto list = boost::json::parse(r.body).as_array();
    ASSERT_FALSE(list.empty());
    // Even cut, each row is about 2.6 KB of text, so a hundred rows would pass the 160 KiB bound.
    EXPECT_LT(list.size(), 100u) << "a hundred rows of cut texts are more than the bound";
    EXPECT_LE(r.body.size(), 160u * 1024);
    // Model and upstream are cut to 256 characters and error to 2048. The newest row, m100, starts
    // "m1000" because the zeros follow its number.
    EXPECT_EQ(list.front().at("model").as_string().size(), 256u);
    EXPECT_EQ(std::string(list.front().at("model").as_string()).substr(0, 5), "m1000");
    EXPECT_EQ(list.front().at("upstream").as_string().size(), 256u);
    EXPECT_EQ(list.front().at("error").as_string().size(), 2048u);
}

TEST_F(AdminAPITest, UsageOfTheCurrentMinuteAndDay) {
    // 1700000000 is 20 seconds past a minute, so start falls 30 seconds into that minute. start −
    // 60 then lies in the previous minute and start + 60 in the next one.
    const std::int64_t start = 1700000000 - 1700000000 % 60 + 30;
    fakeClock(start);
    seedProviders();
    exec("INSERT INTO rt_endpoints (model_id, provider_id) VALUES ('m1','zeta'),('m2','zeta'),('m1','alpha')");
    const std::string minute = clock::minuteKey(start), day = clock::dayKey(start);
    // Zeta has 3 requests this minute and 100 + 20 = 120 tokens. The 9,9,9 row from the previous
    // minute is ignored. Alpha's NULL adds as 0, giving 5 tokens.
    exec("INSERT INTO rt_usage VALUES ('zeta','" + minute + "',3,100,20),('zeta','" + clock::minuteKey(start - 60) +
         "',9,9,9),('alpha','" + minute + "',1,NULL,5)");
    // Only today's daily row counts: zeta shows 12, and alpha's old row gives 0.
    exec("INSERT INTO rt_daily_usage VALUES ('zeta','" + day + "',12),('alpha','2000-01-01',4)");
    // A custom provider is not listed.
    exec("INSERT INTO rt_custom_providers (id, name, base_url) VALUES ('mine', 'Mine', 'http://127.0.0.1:9')");

    auto r = call("GET", "/usage");
    ASSERT_EQ(r.status, 200);
    // Ordered by sort rank as in the key list. endpoints counts catalog endpoints per provider,
    // and beta, with no usage rows, still appears with zeros.
    EXPECT_EQ(
        r.body,
        R"([{"day_requests":0,"endpoints":0,"minute_requests":0,"minute_tokens":0,"name":"Beta","provider":"beta"},)"
        R"({"day_requests":12,"endpoints":2,"minute_requests":3,"minute_tokens":120,"name":"Zeta AI","provider":"zeta"},)"
        R"({"day_requests":0,"endpoints":1,"minute_requests":1,"minute_tokens":5,"name":"Alpha","provider":"alpha"}])");

    // The minute counters fall to 0 while the day count stays.
    fakeClock(start + 60);  // the next minute of the same day
    ASSERT_EQ(clock::dayKey(start + 60), day);
    auto next = boost::json::parse(call("GET", "/usage").body).as_array();
    EXPECT_EQ(next[1].at("minute_requests").as_int64(), 0);
    EXPECT_EQ(next[1].at("minute_tokens").as_int64(), 0);
    EXPECT_EQ(next[1].at("day_requests").as_int64(), 12);
}

// The list never includes api_key. A missing or empty kind becomes openai, a missing enabled
// becomes false, and created_at comes from the fake clock.
TEST_F(AdminAPITest, CustomProviders) {
    fakeClock(1700000100);
    EXPECT_EQ(call("GET", "/custom-providers").body, "[]");

    auto first = call("POST", "/custom-providers",
                      R"({"id":"local","name":"Local","base_url":"http://127.0.0.1:1/v1","api_key":"sk-one"})");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true})");
    EXPECT_EQ(
        call("GET", "/custom-providers").body,
        R"([{"base_url":"http://127.0.0.1:1/v1","created_at":1700000100,"enabled":false,"id":"local","kind":"openai","name":"Local"}])");

    // Posting an existing id updates it in place. Name, kind, key and enabled change, but
    // created_at keeps the first insert's time.
    fakeClock(1700000200);
    call(
        "POST", "/custom-providers",
        R"({"id":"local","name":"Renamed","kind":"gemini","base_url":"http://127.0.0.1:2","api_key":"sk-two","enabled":true})");
    call("POST", "/custom-providers", R"({"id":"another","base_url":"http://127.0.0.1:3","kind":""})");
    auto list = call("GET", "/custom-providers");
    EXPECT_EQ(
        list.body,
        R"([{"base_url":"http://127.0.0.1:3","created_at":1700000200,"enabled":false,"id":"another","kind":"openai","name":""},)"
        R"({"base_url":"http://127.0.0.1:2","created_at":1700000100,"enabled":true,"id":"local","kind":"gemini","name":"Renamed"}])");
    EXPECT_EQ(list.body.find("sk-"), std::string::npos);
    EXPECT_EQ(scalar("SELECT api_key FROM rt_custom_providers WHERE id='local'"), "sk-two");

    // The list never shows the key, so an edit without one keeps it; an explicit "" clears it.
    call("POST", "/custom-providers", R"({"id":"local","name":"Kept","base_url":"http://127.0.0.1:2","enabled":true})");
    EXPECT_EQ(scalar("SELECT api_key FROM rt_custom_providers WHERE id='local'"), "sk-two");
    EXPECT_EQ(scalar("SELECT name FROM rt_custom_providers WHERE id='local'"), "Kept");
    call("POST", "/custom-providers", R"({"id":"local","base_url":"http://127.0.0.1:2","api_key":""})");
    EXPECT_EQ(scalar("SELECT api_key FROM rt_custom_providers WHERE id='local'"), "");

    // These all get the same 400 and add no row: a missing id or base_url, an empty base_url, a
    // non-boolean enabled, a numeric id, an empty body, and non-JSON.
    for (const char* bad :
         {R"({"base_url":"http://x"})", R"({"id":"x"})", R"({"id":"x","base_url":""})",
          R"({"id":"x","base_url":"http://x","enabled":"yes"})", R"({"id":1,"base_url":"http://x"})", "", "nonsense"}) {
        SCOPED_TRACE(bad);
        auto r = call("POST", "/custom-providers", bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"id 与 base_url 必填"})");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_providers"), "2");
}

// types is a plain string stored as sent. An empty one becomes the default text ["chat"], while a
// JSON array value is refused.
TEST_F(AdminAPITest, CustomModels) {
    fakeClock(1700000100);
    EXPECT_EQ(call("GET", "/custom-models").body, "[]");

    EXPECT_EQ(call("POST", "/custom-models",
                   R"({"id":"my-b","provider_id":"local","upstream_model":"up-b","types":""})")
                  .body,
              R"({"ok":true})");
    EXPECT_EQ(call("POST", "/custom-models",
                   R"({"id":"my-a","display_name":"Mine","provider_id":"local","upstream_model":"up-a",)"
                   R"("types":"[\"chat\",\"vision\"]","context_window":32000,"enabled":true})")
                  .status,
              200);
    EXPECT_EQ(call("GET", "/custom-models").body,
              R"([{"context_window":32000,"display_name":"Mine","enabled":true,"id":"my-a","provider_id":"local",)"
              R"("types":"[\"chat\",\"vision\"]","upstream_model":"up-a"},)"
              R"({"context_window":0,"display_name":"","enabled":false,"id":"my-b","provider_id":"local",)"
              R"("types":"[\"chat\"]","upstream_model":"up-b"}])");

    // Re-posting my-a keeps its created_at from the earlier clock. enabled resets to 0 because the
    // body omits it, and types "chat" is stored verbatim without being checked as JSON.
    fakeClock(1700000900);
    call("POST", "/custom-models", R"({"id":"my-a","provider_id":"other","upstream_model":"up-a2","types":"chat"})");
    EXPECT_EQ(scalar(
                  "SELECT created_at || ' ' || provider_id || ' ' || upstream_model || ' ' || types || ' ' || enabled "
                  "FROM rt_custom_models WHERE id='my-a'"),
              "1700000100 other up-a2 chat 0");

    // These are all refused with one message: an array types, a missing or empty required field, a
    // non-integer or text context_window, and an empty body.
    for (const char* bad : {R"({"id":"x","provider_id":"p","upstream_model":"u","types":["chat"]})",
                            R"({"provider_id":"p","upstream_model":"u"})", R"({"id":"x","upstream_model":"u"})",
                            R"({"id":"x","provider_id":"p","upstream_model":""})",
                            R"({"id":"x","provider_id":"p","upstream_model":"u","context_window":1.5})",
                            R"({"id":"x","provider_id":"p","upstream_model":"u","context_window":"8k"})", ""}) {
        SCOPED_TRACE(bad);
        auto r = call("POST", "/custom-models", bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"id / provider_id / upstream_model 必填"})");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_models"), "2");

    // Deleting again after the row is gone still answers ok.
    EXPECT_EQ(call("DELETE", "/custom-models/my-b").body, R"({"ok":true})");
    EXPECT_EQ(call("DELETE", "/custom-models/my-b").body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM rt_custom_models"), "my-a");
}

// Provider a owns a1 and a2, while b1 belongs to b and must survive the deletion of a.
TEST_F(AdminAPITest, DeletingACustomProviderDeletesItsModels) {
    exec(
        "INSERT INTO rt_custom_providers (id, base_url) VALUES ('a', 'http://127.0.0.1:1'), ('b', "
        "'http://127.0.0.1:2')");
    exec("INSERT INTO rt_custom_models (id, provider_id) VALUES ('a1','a'),('a2','a'),('b1','b')");

    // Either delete failing is reported, and leaves the provider and its models as they were.
    for (const char* table : {"rt_custom_providers", "rt_custom_models"}) {
        SCOPED_TRACE(table);
        // The trigger stays until the DROP below, so the final delete after the loop runs with no
        // trigger and succeeds.
        exec(std::string("CREATE TRIGGER keep_a BEFORE DELETE ON ") + table +
             " BEGIN SELECT RAISE(ABORT, 'locked'); END");
        auto failed = call("DELETE", "/custom-providers/a");
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, R"({"error":"locked"})");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_models"), "3");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_providers"), "2");
        exec("DROP TRIGGER keep_a");
    }
    auto r = call("DELETE", "/custom-providers/a");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM rt_custom_providers"), "b");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM rt_custom_models"), "b1");
}

// Each listing or write whose table is gone answers 500 with SQLite's own message. Both /keys and
// /usage name rt_providers.
TEST_F(AdminAPITest, FailingQueriesAnswerWithTheDatabaseMessage) {
    for (const char* table : {"rt_models", "rt_providers", "rt_logs", "rt_custom_providers", "rt_custom_models"}) {
        exec(std::string("DROP TABLE ") + table);
    }
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"GET", "/models", "", "no such table: rt_models"},
        {"GET", "/keys", "", "no such table: rt_providers"},
        {"GET", "/logs", "", "no such table: rt_logs"},
        {"GET", "/usage", "", "no such table: rt_providers"},
        {"GET", "/custom-providers", "", "no such table: rt_custom_providers"},
        {"GET", "/custom-models", "", "no such table: rt_custom_models"},
        {"POST", "/models/m/toggle", R"({"enabled":true})", "no such table: rt_models"},
        {"POST", "/custom-models", R"({"id":"x","provider_id":"p","upstream_model":"u"})",
         "no such table: rt_custom_models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + R"("})");
    }
    // Counts that cannot be read are 0; the status still answers.
    auto status = getJSON("/status").as_object();
    EXPECT_EQ(status.at("models").as_int64(), 0);
    // The unified key still comes back even though the catalog tables are gone.
    EXPECT_EQ(status.at("unified_key").as_string(), key);
}

}  // namespace
}  // namespace ombrix::testing
