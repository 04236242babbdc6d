// Version numbers, stored list decoding and the document assembly of publishing, and the
// loose reading of the editing API's save bodies.
#include <gtest/gtest.h>

#include "hub/handlers_editing.hpp"
#include "hub/publish.hpp"

using namespace ombrix;
using namespace ombrix::hub;

namespace {
// Noon UTC, so the local date is the same in every zone from UTC-11 to UTC+11.
constexpr std::int64_t kJune14Noon = 1749902400;
// One day, 86400 s, before kJune14Noon.
constexpr std::int64_t kJune13Noon = 1749816000;
}  // namespace

// localDateDigits turns a time into the local date as yyyymmdd.
TEST(CatalogVersion, DateDigitsAndCounter) {
    EXPECT_EQ(localDateDigits(kJune14Noon), 20250614);
    EXPECT_EQ(localDateDigits(kJune13Noon), 20250613);

    struct Case {
        const char* name;
        std::int64_t date;
        std::optional<std::int64_t> highest;
        std::int64_t want;
    };
    // Every case fits the rule: the next version is the larger of date*10000 and the highest used,
    // plus one. For example, the day's first version is 202506140000+1, and 202506149999 is
    // followed by 202506150000 even when the date is the 13th.
    const Case cases[] = {
        {"first of the day", 20250614, std::nullopt, 202506140001},
        {"second of the day", 20250614, 202506140001, 202506140002},
        {"past the day's 9999th runs into the next date", 20250614, 202506149999, 202506150000},
        {"clock set back continues from the highest", 20250613, 202506149999, 202506150000},
        {"a later date already used", 20250614, 202506200003, 202506200004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nextVersionAfter(c.date, c.highest), c.want);
    }
}

// Only a JSON array of strings decodes. A null element becomes "", and any other element type, a
// non-array or broken text gives nullopt.
TEST(StoredList, DecodesArraysOfTextsOnly) {
    using L = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        const char* text;
        L want;
    };
    const Case cases[] = {
        {"array", R"(["chat","vision"])", L{{"chat", "vision"}}},
        {"empty array", "[]", L{std::vector<std::string>{}}},
        {"empty text", "", std::nullopt},
        {"JSON null", "null", std::nullopt},
        {"a string", R"("chat")", std::nullopt},
        {"not JSON", "[chat", std::nullopt},
        {"numbers inside", "[1,2]", std::nullopt},
        {"null element reads as empty text", R"(["a",null])", L{{"a", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeStoredList(c.text), c.want);
    }
}

namespace {
// The provider's display name is set equal to its id, so providers compare equal by content.
catalog::Provider provider(std::string id, std::int64_t sort) {
    catalog::Provider p;
    p.ID = std::move(id);
    p.Name = p.ID;
    p.Sort = sort;
    return p;
}
catalog::Model model(std::string id, std::int64_t context) {
    catalog::Model m;
    m.ID = std::move(id);
    m.ContextWindow = context;
    return m;
}
// Each helper row is enabled and names its model and provider by id.
EndpointRow endpoint(std::string model, std::string provider, std::string upstream) {
    EndpointRow r;
    r.modelId = std::move(model);
    r.endpoint.ProviderID = std::move(provider);
    r.endpoint.UpstreamModel = std::move(upstream);
    r.endpoint.Enabled = true;
    return r;
}
}  // namespace

// Endpoints attach to models by exact, case-sensitive id, so "BIG" and the unknown "gone" attach
// to nothing. A model left with no endpoint is dropped, while providers are copied whole. Kept
// models and their endpoints stay in input order.
TEST(AssembleCatalog, AttachesEndpointsAndDropsModelsWithout) {
    std::vector<catalog::Provider> providers{provider("a", 1), provider("lonely", 2)};
    std::vector<catalog::Model> models{model("big", 9), model("empty", 5), model("small", 1)};
    std::vector<EndpointRow> eps{
        endpoint("big", "a", "big-1"), endpoint("gone", "a", "x"),         endpoint("BIG", "a", "case differs"),
        endpoint("small", "a", "s-1"), endpoint("big", "lonely", "big-2"),
    };
    auto c = assembleCatalog(7, 1700000000, providers, models, eps);
    EXPECT_EQ(c.Version, 7);
    EXPECT_EQ(c.GeneratedAt, 1700000000);
    // Assembly leaves the signature and public key empty.
    EXPECT_TRUE(c.Signature.empty());
    EXPECT_TRUE(c.PubKey.empty());
    ASSERT_TRUE(c.Providers && c.Models);
    EXPECT_EQ(*c.Providers, providers) << "providers without endpoints stay";
    ASSERT_EQ(c.Models->size(), 2u);
    EXPECT_EQ((*c.Models)[0].ID, "big");
    ASSERT_TRUE((*c.Models)[0].Endpoints);
    ASSERT_EQ((*c.Models)[0].Endpoints->size(), 2u);
    EXPECT_EQ((*(*c.Models)[0].Endpoints)[0].UpstreamModel, "big-1");
    EXPECT_EQ((*(*c.Models)[0].Endpoints)[1].UpstreamModel, "big-2");
    EXPECT_EQ((*c.Models)[1].ID, "small");
    // The counts are providers 2, models 2 and endpoints 3 (big-1, big-2, s-1).
    EXPECT_EQ(countCatalog(c), (CatalogCounts{2, 2, 3}));

    // With no endpoint rows, Models is still present but empty, and no model survives.
    auto none = assembleCatalog(8, 1, providers, models, {});
    ASSERT_TRUE(none.Models);
    EXPECT_TRUE(none.Models->empty());
    EXPECT_EQ(countCatalog(none), (CatalogCounts{2, 0, 0}));
}

// Provider bodies are read loosely. kind defaults to "openai". A boolean enabled is ignored,
// leaving 1, but the text "0" becomes 0. Fractions are cut toward zero, non-text members read as
// "", and unknown members are ignored.
TEST(EditingBodies, ProviderCoercions) {
    struct Case {
        const char* name;
        const char* body;
        ProviderRow want;
    };
    const Case cases[] = {
        {"only id and name", R"({"id":"p","name":"P"})", {.id = "p", .name = "P", .kind = "openai"}},
        {"false for enabled is not an integer",
         R"({"id":"p","name":"P","enabled":false})",
         {.id = "p", .name = "P", .kind = "openai", .enabled = 1}},
        {"text 0 for enabled",
         R"({"id":"p","name":"P","enabled":"0"})",
         {.id = "p", .name = "P", .kind = "openai", .enabled = 0}},
        {"fraction cut towards zero",
         R"({"id":"p","name":"P","sort":7.9})",
         {.id = "p", .name = "P", .kind = "openai", .sort = 7}},
        {"non-text members read as empty",
         R"({"id":"p","name":"P","kind":5,"notes":["n"],"base_url":null})",
         {.id = "p", .name = "P", .kind = "openai"}},
        {"every member",
         R"({"id":"p","name":"P","kind":"gemini","base_url":"https://b","signup_url":"https://s",
          "home_url":"http://h","notes":"n","sort":"-3","enabled":0,"extra":1})",
         {"p", "P", "gemini", "https://b", "https://s", "http://h", "n", -3, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseProviderBody(c.body);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(EditingBodies, ModelCoercions) {
    // Without a slug, one is made from the id, so "Gemini 2.5 Flash" becomes "gemini-2-5-flash".
    // types defaults to the JSON text ["chat"], capabilities to "[]", and enabled to 1.
    auto bare = parseModelBody(R"({"id":"Gemini 2.5 Flash","display_name":"G"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->slug, "gemini-2-5-flash");
    EXPECT_EQ(bare->types, R"(["chat"])");
    EXPECT_EQ(bare->capabilities, "[]");
    EXPECT_EQ(bare->enabled, 1);

    // The text "131072" is read as a number, and 8192.5 is cut to 8192. A given slug is kept as
    // sent.
    auto full = parseModelBody(R"({"id":"m","display_name":"M","slug":"own","types":["chat","embedding"],
        "capabilities":"tools","context_window":"131072","max_output":8192.5,"other":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->slug, "own");
    EXPECT_EQ(full->capabilities, R"("tools")") << "whatever was sent is stored as its JSON text";
    EXPECT_EQ(full->contextWindow, 131072);
    EXPECT_EQ(full->maxOutput, 8192);

    auto typed = parseModelBody(R"({"id":"m","display_name":"M","types":["chat","embedding"]})");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->types, R"(["chat","embedding"])");
}

TEST(EditingBodies, EndpointCoercions) {
    // The id text "12" becomes 12 and rpm 30.7 becomes 30. The unreadable "x" and the boolean true
    // both give 0, and enabled "0" gives 0.
    auto e = parseEndpointBody(R"({"model_id":"m","provider_id":"p","upstream_model":"u","id":"12","rpm":30.7,
        "rpd":"x","tpm":true,"free_budget":"fb","enabled":"0"})");
    ASSERT_TRUE(e);
    // EndpointSave's order is id, model, provider, upstream model, rpm, rpd, tpm, free budget and
    // enabled.
    EXPECT_EQ(*e, (EndpointSave{12, "m", "p", "u", 30, 0, 0, "fb", 0}));
}

TEST(EditingBodies, RefusedBodies) {
    struct Case {
        const char* name;
        Result<void> (*parse)(std::string_view);
        const char* body;
        std::string_view want;
    };
    // Each lambda reduces a parser's result to Result<void>, so all three parsers fit the one
    // function-pointer column of the table.
    auto provider = [](std::string_view b) -> Result<void> {
        auto r = parseProviderBody(b);
        if (!r) return r.error();
        return {};
    };
    auto model = [](std::string_view b) -> Result<void> {
        auto r = parseModelBody(b);
        if (!r) return r.error();
        return {};
    };
    auto endpoint = [](std::string_view b) -> Result<void> {
        auto r = parseEndpointBody(b);
        if (!r) return r.error();
        return {};
    };
    // Unreadable or non-object bodies give kBadParams, and missing required text gives the kind's
    // own message. All of them are badRequest. An endpoint needs its upstream model even when an
    // id marks it as an update.
    const Case cases[] = {
        {"empty body", provider, "", kBadParams},
        {"array body", model, "[]", kBadParams},
        {"broken JSON", endpoint, "{", kBadParams},
        {"provider without name", provider, R"({"id":"p"})", kProviderRequired},
        {"provider name not text", provider, R"({"id":"p","name":1})", kProviderRequired},
        {"model without display_name", model, R"({"id":"m","display_name":""})", kModelRequired},
        {"endpoint without upstream model, even with an id", endpoint, R"({"id":3,"model_id":"m","provider_id":"p"})",
         kEndpointRequired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.parse(c.body);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Errc::badRequest));
        EXPECT_EQ(r.error().text, c.want);
    }
}

TEST(EditingBodies, PathRowIds) {
    // Only a whole decimal number, with an optional sign, is read. Anything else, including
    // trailing letters and a value too large for int64, gives 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"12", 12}, {"abc", 0}, {"", 0}, {"12a", 0}, {"-4", -4}, {"+5", 5}, {"99999999999999999999", 0},
    };
    for (auto [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(pathRowId(text), want);
    }
}
