// The catalog compiled into the router: made from the hub's seed by the build, applied to a
// store that never had a catalog and to no other.
#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "common/log.hpp"
#include "router/sync/builtin_catalog.hpp"
#include "router/sync/catalog.hpp"
#include "store_fixture.hpp"

namespace ombrix::router::testing {
namespace {

// Figures read straight from the seed file, against which the applied catalog is checked.
struct SeedFigures {
    std::string date;
    std::int64_t providers = 0;
    std::int64_t models = 0;  // models naming at least one provider of the document
};

// Providers are counted as distinct ids; a model counts once however many of its providers the
// document lists, and only if it names at least one of them, matching the rt_models count after
// applying. Missing keys or wrong JSON types throw from boost.json and fail the test.
SeedFigures readSeedFile() {
    std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/src/hub/seed/seed.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = boost::json::parse(text.str()).as_object();
    SeedFigures f;
    f.date = doc.at("date").as_string().c_str();
    std::set<std::string> providers;
    for (const auto& p : doc.at("providers").as_array()) providers.insert(p.at("id").as_string().c_str());
    f.providers = static_cast<std::int64_t>(providers.size());
    std::set<std::string> models;
    for (const auto& m : doc.at("models").as_array()) {
        for (const auto& p : m.at("providers").as_array()) {
            if (providers.count(p.as_string().c_str())) models.insert(m.at("id").as_string().c_str());
        }
    }
    f.models = static_cast<std::int64_t>(models.size());
    return f;
}

// Collects every log line in lines; TearDown clears the sink first, so no line reaches lines after
// the test ends.
class BuiltinCatalog : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        log::setSink([this](std::string_view l) { lines.emplace_back(l); });
    }
    void TearDown() override {
        log::setSink({});
        StoreTest::TearDown();
    }
    std::vector<std::string> lines;
};

TEST_F(BuiltinCatalog, IsMadeFromTheSeedAndFillsAFreshStore) {
    const SeedFigures seed = readSeedFile();
    ASSERT_GT(seed.providers, 0);
    ASSERT_GT(seed.models, 0);
    EXPECT_EQ(std::string(kBuiltinCatalogDate), seed.date);

    // Returns an expected whose value says whether the compiled-in catalog was applied.
    auto applied = applyBuiltinCatalogIfNone(*store);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_TRUE(*applied);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_providers"), seed.providers);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_models"), seed.models);
    // Greater than models - 1 means at least one endpoint per model.
    EXPECT_GT(count("SELECT COUNT(*) FROM rt_endpoints"), seed.models - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_models WHERE user_enabled = 1"), seed.models);
    EXPECT_EQ(getSetting(*store, "catalog_version"), "builtin-" + seed.date);
    EXPECT_TRUE(isBuiltinCatalogVersion(getSetting(*store, "catalog_version")));
    // Compiled-in data carries and records no key.
    EXPECT_EQ(getSetting(*store, "catalog_pubkey"), "");
    EXPECT_EQ(getSetting(*store, "catalog_fetched_at"), "");
    // Applying writes exactly one log line, naming the builtin version.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("builtin-" + seed.date), std::string::npos) << lines[0];

    // The next start finds a catalog and leaves it as the user shaped it.
    exec("UPDATE rt_models SET user_enabled = 0");
    auto again = applyBuiltinCatalogIfNone(*store);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_FALSE(*again);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_models WHERE user_enabled = 1"), 0);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(getSetting(*store, "catalog_trusted_key"), "") << "a compiled-in catalog pins no key";
}

TEST_F(BuiltinCatalog, LeavesAStoreWithAHubCatalogAlone) {
    // A minimal catalog: version 42, one provider p, and one model m with a single endpoint on p.
    catalog::Catalog doc;
    doc.Version = 42;
    doc.GeneratedAt = 1700000000;
    doc.PubKey = "ab";
    doc.Providers = std::vector<catalog::Provider>{{"p", "P", "openai", "https://p.example/v1", "", "", "", 1}};
    catalog::Model m{"m", "m", "M", "", std::nullopt, std::nullopt, 8192, 0, "", {}};
    m.Endpoints = std::vector<catalog::Endpoint>{{"p", "m", 0, 0, 0, "", "", true}};
    doc.Models = std::vector<catalog::Model>{m};
    // Applying it with key ab records ab as catalog_trusted_key, which the builtin pass must leave
    // in place.
    ASSERT_TRUE(applyCatalog(*store, doc, "ab"));

    auto applied = applyBuiltinCatalogIfNone(*store);
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_FALSE(*applied);
    EXPECT_EQ(getSetting(*store, "catalog_version"), "42");
    EXPECT_EQ(getSetting(*store, "catalog_trusted_key"), "ab");
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_providers"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_models"), 1);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ombrix::router::testing
