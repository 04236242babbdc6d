// The seed import against a real MariaDB: rows written, convergence across restarts,
// what an administrator's changes keep, failures, and the built-in document.
#include <algorithm>
#include <string>

#include "hub/publish.hpp"
#include "hub/seed.hpp"
#include "hub/seed_catalog.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

// Two providers (one with blanket endpoints), five models covering the rules that decide
// rows: empty and absent lists, an override with numbers, one with only a budget, an
// unknown provider id, a too-small and a non-chat model.
const char* const kFixture = R"({
  "providers": [
    {"id": "alpha", "name": "Alpha", "kind": "openai", "base_url": "https://alpha.example/v1",
     "signup_url": "https://alpha.example/keys", "home_url": "https://alpha.example", "notes": "first",
     "sort": 1, "verified": 1, "default": {"rpm": 10, "rpd": 100, "tpm": 1000, "free_budget": "alpha free"}},
    {"id": "gate", "name": "Gate", "kind": "horde", "base_url": "https://gate.example/v1", "sort": 50,
     "verified": 0, "blanket": 2, "default": {"free_budget": "gate free"}}
  ],
  "models": [
    {"id": "Big Model/1", "display_name": "Big", "maker": "acme", "types": [], "capabilities": ["tools", "vision"],
     "context_window": 200000, "max_output": 8192, "providers": ["alpha", "ghost"],
     "limit_overrides": {"alpha": {"rpm": 30}}, "notes": "big notes"},
    {"id": "mid", "display_name": "Mid", "maker": "acme", "context_window": 32768, "providers": ["alpha", "gate"],
     "limit_overrides": {"gate": {"free_budget": "gate special"}}},
    {"id": "small", "display_name": "Small", "types": ["chat"], "capabilities": [], "context_window": 32767,
     "providers": ["alpha"]},
    {"id": "voice", "display_name": "Voice", "types": ["audio", "chat"], "capabilities": [],
     "context_window": 500000, "providers": ["alpha"]},
    {"id": "long", "display_name": "Long", "types": ["chat"], "capabilities": [], "context_window": 100000,
     "providers": []}
  ]
})";

// Listed: Big@alpha, mid@alpha, mid@gate, small@alpha, voice@alpha = 5.
// Blanket for gate (2): candidates by window are Big, long, mid; mid lists gate.
const SeedCounts kFixtureCounts{2, 5, 7};

// Fixture helpers for the seed tests: each import or statement runs on the test's own database
// with a background context, and every failure is reported with the SQL or the error text so a
// broken case says where it broke.
class Seed : public TestDatabase {
protected:
    // A failed import records a non-fatal failure and returns {-1, -1, -1}, so a comparison with
    // expected counts also fails instead of reading an empty result.
    SeedCounts import(std::string_view doc = kFixture) {
        auto r = importSeedDocument(Ctx::background(), *db_, doc);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : SeedCounts{-1, -1, -1};
    }
    // ASSERT_TRUE in a void helper leaves only this helper, not the calling test, so later checks
    // in the test still run against whatever the statement left.
    void exec(const std::string& sql) {
        auto r = db_->exec(Ctx::background(), sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    // The rows of a query as "a|b|c" lines, for whole-table comparisons.
    std::vector<std::string> rows(const std::string& sql) {
        // Query errors are non-fatal here; the empty vector returned below then fails the caller's
        // whole-table comparison with both sides shown.
        auto r = db_->query(Ctx::background(), sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text);
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& row : *r) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) line += "|";
                // NULL is spelled out so it differs from an empty string: the hand-inserted
                // provider "mine" reads "||||NULL|" (empty URLs, NULL notes).
                line += row.isNull(i) ? "NULL" : row.text(i);
            }
            out.push_back(line);
        }
        return out;
    }
    // Counts every row of the table; the table name is pasted into the SQL unescaped.
    std::int64_t count(const std::string& table) { return countQuery(*db_, "SELECT COUNT(*) FROM " + table); }

    // The column order here is the field order of the expected "a|b|c" lines, and ORDER BY keeps
    // the comparisons independent of insert order; the same holds for the two queries below.
    static constexpr const char* kProviders =
        "SELECT id, name, kind, base_url, signup_url, home_url, notes, sort, enabled, verified FROM ox_providers "
        "ORDER BY id";
    static constexpr const char* kModels =
        "SELECT id, slug, display_name, maker, types, capabilities, context_window, max_output, notes, enabled "
        "FROM ox_models ORDER BY id";
    static constexpr const char* kEndpoints =
        "SELECT model_id, provider_id, upstream_model, rpm, rpd, tpm, free_budget, notes, enabled FROM ox_endpoints "
        "ORDER BY model_id, provider_id";
};

// The fixture yields {2, 5, 7}: five listed endpoints plus two blanket ones for gate. Rows show
// the derived values: "Big Model/1" gets slug "big-model-1", absent or empty types become
// ["chat"], absent capabilities become null, absent max_output becomes 0, and upstream_model is
// the model id.
TEST_F(Seed, WritesProvidersModelsListedAndBlanketEndpoints) {
    migrate();
    EXPECT_EQ(import(), kFixtureCounts);

    EXPECT_EQ(rows(kProviders), (std::vector<std::string>{
                                    "alpha|Alpha|openai|https://alpha.example/v1|https://alpha.example/keys|"
                                    "https://alpha.example|first|1|1|1",
                                    "gate|Gate|horde|https://gate.example/v1||||50|1|0",
                                }));
    EXPECT_EQ(rows(kModels),
              (std::vector<std::string>{
                  R"(Big Model/1|big-model-1|Big|acme|["chat"]|["tools","vision"]|200000|8192|big notes|1)",
                  R"(long|long|Long||["chat"]|[]|100000|0||1)",
                  R"(mid|mid|Mid|acme|["chat"]|null|32768|0||1)",
                  R"(small|small|Small||["chat"]|[]|32767|0||1)",
                  R"(voice|voice|Voice||["audio","chat"]|[]|500000|0||1)",
              }));
    // An override replaces only the fields it gives, and the missing numeric limits come out as 0
    // rather than the provider default. Big@alpha has rpm 30 and 0 for rpd and tpm but keeps
    // "alpha free". The unknown provider "ghost" produces no row.
    EXPECT_EQ(rows(kEndpoints), (std::vector<std::string>{
                                    "Big Model/1|alpha|Big Model/1|30|0|0|alpha free||1",  // rpm-only override
                                    "Big Model/1|gate|Big Model/1|0|0|0|gate free||1",     // blanket
                                    "long|gate|long|0|0|0|gate free||1",                   // blanket
                                    "mid|alpha|mid|10|100|1000|alpha free||1",
                                    "mid|gate|mid|0|0|0|gate special||1",  // budget-only override
                                    "small|alpha|small|10|100|1000|alpha free||1",
                                    "voice|alpha|voice|10|100|1000|alpha free||1",
                                }));
}

// A second import restores every column the document gives but leaves each row's enabled flag and
// the endpoint notes as the administrator set them. Seeded rows that were deleted are written
// again, and rows the document does not name stay untouched.
TEST_F(Seed, ConvergesAtEveryStartAndKeepsWhatTheAdministratorOwns) {
    migrate();
    ASSERT_EQ(import(), kFixtureCounts);
    // Row ids are captured before any edit so the end of the test can prove that refreshed
    // endpoints were updated in place, not deleted and reinserted.
    const auto endpointIds = rows("SELECT id, model_id, provider_id FROM ox_endpoints ORDER BY id");

    // An administrator edits owned columns, switches rows off, writes endpoint notes,
    // deletes seeded rows and adds rows of their own.
    exec("UPDATE ox_providers SET name = 'Renamed', sort = 7, verified = 0, enabled = 0 WHERE id = 'alpha'");
    exec("UPDATE ox_models SET notes = 'edited', slug = 'x', types = '[]', enabled = 0 WHERE id = 'Big Model/1'");
    exec(
        "UPDATE ox_endpoints SET rpm = 999, free_budget = 'edited', notes = 'keep me', enabled = 0 "
        "WHERE model_id = 'mid' AND provider_id = 'alpha'");
    exec("UPDATE ox_endpoints SET notes = 'blanket note' WHERE model_id = 'long' AND provider_id = 'gate'");
    exec("DELETE FROM ox_endpoints WHERE model_id = 'small'");
    exec("DELETE FROM ox_models WHERE id = 'voice'");
    exec("DELETE FROM ox_providers WHERE id = 'gate'");
    exec("INSERT INTO ox_providers (id, name, sort, enabled) VALUES ('mine', 'Mine', 5, 0)");
    exec("INSERT INTO ox_models (id, slug, display_name, notes) VALUES ('own', 'own', 'Own', 'by hand')");
    exec(
        "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, notes) "
        "VALUES ('own', 'mine', 'up', 3, 'hand')");

    // The counts describe the document, not the changes: they equal the first run's even though
    // some rows were deleted, added or edited in between.
    EXPECT_EQ(import(), kFixtureCounts);

    EXPECT_EQ(rows(kProviders), (std::vector<std::string>{
                                    "alpha|Alpha|openai|https://alpha.example/v1|https://alpha.example/keys|"
                                    "https://alpha.example|first|1|0|1",                  // enabled stays 0
                                    "gate|Gate|horde|https://gate.example/v1||||50|1|0",  // written again
                                    "mine|Mine|openai||||NULL|5|0|0",
                                }));
    EXPECT_EQ(rows(kModels),
              (std::vector<std::string>{
                  R"(Big Model/1|big-model-1|Big|acme|["chat"]|["tools","vision"]|200000|8192|big notes|0)",
                  R"(long|long|Long||["chat"]|[]|100000|0||1)",
                  R"(mid|mid|Mid|acme|["chat"]|null|32768|0||1)",
                  R"(own|own|Own||["chat"]|[]|0|0|by hand|1)",
                  R"(small|small|Small||["chat"]|[]|32767|0||1)",
                  R"(voice|voice|Voice||["audio","chat"]|[]|500000|0||1)",
              }));
    EXPECT_EQ(rows(kEndpoints), (std::vector<std::string>{
                                    "Big Model/1|alpha|Big Model/1|30|0|0|alpha free||1",
                                    "Big Model/1|gate|Big Model/1|0|0|0|gate free||1",
                                    "long|gate|long|0|0|0|gate free|blanket note|1",
                                    "mid|alpha|mid|10|100|1000|alpha free|keep me|0",
                                    "mid|gate|mid|0|0|0|gate special||1",
                                    "own|mine|up|3|0|0||hand|1",
                                    "small|alpha|small|10|100|1000|alpha free||1",
                                    "voice|alpha|voice|10|100|1000|alpha free||1",
                                }));
    // Refreshed endpoints keep their row ids.
    auto after = rows("SELECT id, model_id, provider_id FROM ox_endpoints ORDER BY id");
    // Every (id, model, provider) triple from before the edits is found again, including gate's
    // two blanket endpoints, although their provider was deleted and written anew.
    for (const auto& line : endpointIds) {
        // The small@alpha row was deleted by hand, so its re-import gets a new id and cannot
        // match.
        if (line.find("|small|") != std::string::npos) continue;  // deleted and written anew
        EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
    }
}

// Each failing case leaves the rows written before the bad one in place. For example, "model name
// too long" keeps provider ok, model m1 and endpoint m1@ok, so a model's endpoints are written
// before the next model is imported. The error starts with a prefix naming the stage and row, and
// the inner error text follows it.
TEST_F(Seed, FailuresNameTheRowAndKeepEarlierWrites) {
    const std::string longText(200, 'x');
    const std::string longId(65, 'p');
    struct Case {
        const char* name;
        std::string doc;
        std::string wantPrefix;
        std::int64_t providersLeft, modelsLeft, endpointsLeft;
    };
    const Case cases[] = {
        {"not JSON", R"({"providers": [)", "ombrix hub: 种子 JSON 解析失败: ", 0, 0, 0},
        {"wrong member type", R"({"providers": [{"id": "a", "sort": "1"}]})", "ombrix hub: 种子 JSON 解析失败: ", 0, 0,
         0},
        {"provider id too long for its column",
         R"({"providers": [{"id": "ok", "name": "Ok"}, {"id": ")" + longId + R"(", "name": "Long"}]})",
         "导入提供商 " + longId + ": ", 1, 0, 0},
        {"model name too long for its column",
         R"({"providers": [{"id": "ok"}], "models": [{"id": "m1", "providers": ["ok"]},
            {"id": "m2", "display_name": ")" +
             std::string(191, 'd') + R"("}]})",
         "导入模型 m2: ", 1, 1, 1},
        {"budget too long for its column",
         R"({"providers": [{"id": "ok", "default": {"free_budget": ")" + longText +
             R"("}}], "models": [{"id": "m1", "providers": ["ok"]}]})",
         "导入端点 m1@ok: ", 1, 1, 0},
    };
    // Each case starts from migrated tables and empties them at the end, so the counts of rows
    // left belong to that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        migrate();
        auto r = importSeedDocument(Ctx::background(), *db_, c.doc);
        ASSERT_FALSE(r);
        // rfind with position 0 only matches at the start, so this is a starts-with check: 0 means
        // the text begins with the prefix.
        EXPECT_EQ(r.error().text.rfind(c.wantPrefix, 0), 0u) << r.error().text;
        EXPECT_GT(r.error().text.size(), c.wantPrefix.size()) << "the inner error is kept";
        EXPECT_EQ(count("ox_providers"), c.providersLeft);
        EXPECT_EQ(count("ox_models"), c.modelsLeft);
        EXPECT_EQ(count("ox_endpoints"), c.endpointsLeft);
        exec("DELETE FROM ox_providers");
        exec("DELETE FROM ox_models");
        exec("DELETE FROM ox_endpoints");
    }
}

// A context whose deadline passed one second ago makes the built-in import fail on its first
// write, the provider "google". The error is classed as a timeout and nothing is stored.
TEST_F(Seed, PassedDeadlineStopsAtTheFirstWrite) {
    migrate();
    Ctx past{std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    auto r = ImportSeed(past, *db_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::timeout)) << r.error().text;
    EXPECT_EQ(r.error().text, std::string("导入提供商 google: ") + std::string(kDeadlineExceeded));
    EXPECT_EQ(count("ox_providers"), 0);
}

// Builds the built-in seed twice. The first run must report 34 providers, 109 models and 124 + 400
// + 10 = 534 endpoints, and all 17 verified providers sort within 1..17. The second run must
// report the same counts and leave every endpoint row byte-for-byte unchanged.
TEST_F(Seed, BuiltinDocumentImportsWholeAndTwiceTheSame) {
    migrate();
    // The 60-second deadline leaves room for the full document's writes against a real server.
    auto first = ImportSeed(Ctx::withTimeout(std::chrono::seconds(60)), *db_);
    ASSERT_TRUE(first) << first.error().text;
    const SeedCounts want{34, 109, 124 + 16 * 25 + 10};
    EXPECT_EQ(*first, want);
    EXPECT_EQ(count("ox_providers"), 34);
    EXPECT_EQ(count("ox_models"), 109);
    EXPECT_EQ(count("ox_endpoints"), want.endpoints);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_providers WHERE verified = 1"), 17);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_providers WHERE verified = 1 AND sort BETWEEN 1 AND 17"), 17);
    // Every endpoint names a seeded provider and model, and sends the model's own id.
    EXPECT_EQ(countQuery(*db_,
                         "SELECT COUNT(*) FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id "
                         "JOIN ox_models m ON m.id = e.model_id WHERE e.upstream_model = m.id"),
              want.endpoints);
    // Stored text reads back unchanged (utf8mb4 end to end).
    auto name = db_->queryRow(Ctx::background(), "SELECT name FROM ox_providers WHERE id = 'siliconflow'");
    // The outer check is the query's success, the inner one that a row exists.
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->text(0), "硅基流动 SiliconFlow");

    auto before = rows(kEndpoints);
    auto second = ImportSeed(Ctx::withTimeout(std::chrono::seconds(60)), *db_);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(*second, want);
    EXPECT_EQ(count("ox_endpoints"), want.endpoints);
    // The full endpoint table, limits and notes included, is compared with the snapshot taken
    // before the second import.
    EXPECT_EQ(rows(kEndpoints), before);
}

// The document built without a store (the router's built-in catalog) is exactly the one the
// hub publishes after importing the same seed into an empty store.
TEST_F(Seed, DocumentWithoutStoreEqualsThePublishedOne) {
    // The check runs on both the fixture and the built-in document, each starting from empty
    // tables.
    migrate();
    const std::string_view docs[] = {kFixture, kSeedJson};
    for (std::string_view doc : docs) {
        exec("DELETE FROM ox_endpoints");
        exec("DELETE FROM ox_models");
        exec("DELETE FROM ox_providers");
        auto imported = importSeedDocument(Ctx::withTimeout(std::chrono::seconds(60)), *db_, doc);
        ASSERT_TRUE(imported) << imported.error().text;
        // The same version 7 and time 1700000000 are passed to both builders, so only the catalog
        // content can make the JSON differ.
        auto built = BuildCatalog(Ctx::background(), *db_, 7, 1700000000);
        ASSERT_TRUE(built) << built.error().text;
        auto seed = parseSeed(doc);
        ASSERT_TRUE(seed) << seed.error().text;
        const auto pure = seedCatalog(*seed, 7, 1700000000);
        EXPECT_EQ(catalog::ToJSON(pure), catalog::ToJSON(*built));
        // The endpoint count of the catalog built without a store also equals what the import
        // reported writing.
        EXPECT_EQ(countCatalog(pure).endpoints, imported->endpoints);
    }
}

}  // namespace
