// The catalog store's typed rows against a real MariaDB: what is saved reads back whole,
// and the guarded delete reports which rows it kept.
#include "hub/catalog_store.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

// Adds nothing to TestDatabase; each test runs migrate() itself before touching the pool.
class CatalogStore : public TestDatabase {};

TEST_F(CatalogStore, SavedRowsReadBackWholeInListOrder) {
    migrate();
    Pool& pool = *db_;
    // Saved as late then early, yet the list must give {early, late}, so the order comes from the
    // rows' values and not from insertion; every field, the empty ones too, has to read back
    // equal.
    const ProviderRow late{"late", "Late", "gemini", "https://l", "https://s", "https://h", "n", 200, 0};
    const ProviderRow early{"early", "Early", "openai", "", "", "", "", 10, 1};
    ASSERT_TRUE(saveProvider(pool, late));
    ASSERT_TRUE(saveProvider(pool, early));
    auto providers = listProviders(pool);
    ASSERT_TRUE(providers) << providers.error().text;
    EXPECT_EQ(*providers, (std::vector<ProviderRow>{early, late}));

    const ModelRow small{"s", "s", "Small", "acme", R"(["chat"])", "[]", 8192, 1024, "", 1};
    // The id holds a slash while its slug does not; big is saved after small but still listed
    // first.
    const ModelRow big{"b/x", "b-x", "Big", "acme", R"(["chat","embedding"])", R"(["tools"])", 131072, 0, "x", 0};
    ASSERT_TRUE(saveModel(pool, small));
    ASSERT_TRUE(saveModel(pool, big));
    auto models = listModels(pool);
    ASSERT_TRUE(models) << models.error().text;
    EXPECT_EQ(*models, (std::vector<ModelRow>{big, small}));

    // An id of 0 adds a new row and the store assigns the id, which is checked below to be
    // positive.
    ASSERT_TRUE(saveEndpoint(pool, {0, "s", "late", "up-late", 1, 2, 3, "free", 1}));
    ASSERT_TRUE(saveEndpoint(pool, {0, "s", "early", "up-early", 0, 0, 0, "", 0}));
    ASSERT_TRUE(saveEndpoint(pool, {0, "b/x", "late", "up-b", 0, 0, 0, "", 1}));
    auto ofSmall = listEndpoints(pool, "s");
    ASSERT_TRUE(ofSmall) << ofSmall.error().text;
    ASSERT_EQ(ofSmall->size(), 2u);
    EXPECT_EQ((*ofSmall)[0].providerId, "early");  // by the provider's sort
    EXPECT_EQ((*ofSmall)[0].providerName, "Early");
    const ListedEndpoint& second = (*ofSmall)[1];
    // The cast compares only the saved part of the listed row, so the joined provider name is left
    // to the checks above; the id is taken from the row because the database chose it.
    EXPECT_EQ(static_cast<const EndpointSave&>(second),
              (EndpointSave{second.id, "s", "late", "up-late", 1, 2, 3, "free", 1}));
    EXPECT_GT(second.id, 0);
    // An empty model id lists every endpoint, including the b/x one.
    auto all = listEndpoints(pool, "");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);

    // By id: only the limits and the switch change, model and provider stay.
    ASSERT_TRUE(saveEndpoint(pool, {second.id, "ignored", "ignored", "up-2", 9, 9, 9, "", 0}));
    auto again = listEndpoints(pool, "s");
    ASSERT_TRUE(again);
    // Index 1 is still the same row, and neither of the two 'ignored' names was written.
    EXPECT_EQ(static_cast<const EndpointSave&>((*again)[1]),
              (EndpointSave{second.id, "s", "late", "up-2", 9, 9, 9, "", 0}));
}

TEST_F(CatalogStore, GuardedDeletesKeepReferencedRows) {
    migrate();
    Pool& pool = *db_;
    ASSERT_TRUE(saveProvider(pool, {"p", "P"}));
    ASSERT_TRUE(saveModel(pool, {"m", "m", "M"}));
    ASSERT_TRUE(saveEndpoint(pool, {0, "m", "p", "u"}));

    // Each call succeeds with false while an endpoint still names the row, and both rows stay.
    auto provider = deleteUnreferenced(pool, Referenced::provider, "p");
    auto model = deleteUnreferenced(pool, Referenced::model, "m");
    ASSERT_TRUE(provider && model);
    EXPECT_FALSE(*provider);
    EXPECT_FALSE(*model);
    EXPECT_EQ(listProviders(pool)->size(), 1u);
    EXPECT_EQ(listModels(pool)->size(), 1u);

    auto endpoints = listEndpoints(pool, "m");
    ASSERT_TRUE(endpoints && endpoints->size() == 1u);
    ASSERT_TRUE(deleteEndpoint(pool, endpoints->front().id));
    // With the endpoint gone, the same calls return true and remove the rows.
    provider = deleteUnreferenced(pool, Referenced::provider, "p");
    model = deleteUnreferenced(pool, Referenced::model, "m");
    ASSERT_TRUE(provider && model);
    EXPECT_TRUE(*provider);
    EXPECT_TRUE(*model);
    EXPECT_TRUE(listProviders(pool)->empty());
    EXPECT_TRUE(listModels(pool)->empty());
}

}  // namespace
