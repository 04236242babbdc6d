// Seed catalog decisions: slugs, decoding, candidate choice and order, endpoint limits,
// blanket endpoints, and the shape of the built-in document.
#include "hub/seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace ombrix::hub {
namespace {

// ASCII letters and digits are kept in lower case. Each run of anything else becomes one '-', and
// leading and trailing dashes are dropped. A character whose lower case is ASCII, such as the
// dotted capital I, is kept as that letter. For example, "Ünïcode" gives "n-code" after the
// leading separator is trimmed, and an unfinished sequence at the end is dropped.
TEST(Slugify, Table) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"words and dots", "Gemini 2.5 Flash", "gemini-2-5-flash"},
        {"slash and colon", "Qwen/Qwen3:Free", "qwen-qwen3-free"},
        {"already a slug", "gpt-oss-120b", "gpt-oss-120b"},
        {"runs collapse", "a -- b__c", "a-b-c"},
        {"ends trimmed", "  (Llama 3) ", "llama-3"},
        {"empty", "", ""},
        {"only punctuation", "-/:. ", ""},
        {"no ASCII letter or digit", "混元", ""},
        {"non-ASCII letters separate", "Ünïcode", "n-code"},
        {"CJK between words", "glm混元4", "glm-4"},
        {"capital I with dot lowers to i", "\xC4\xB0stanbul", "istanbul"},
        {"Kelvin sign lowers to k", "5\xE2\x84\xAA", "5k"},
        {"invalid UTF-8 is a separator",
         "a\xFF\xFE"
         "b\x80"
         "c",
         "a-b-c"},
        {"truncated sequence at the end", "ab\xE2\x84", "ab"},
        {"four-byte character", "x\xF0\x9F\x98\x80y", "x-y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slugify(c.in), c.want);
    }
}

// Absent provider members default to "" or 0, and unknown members anywhere are ignored. A model's
// provider list keeps ids with no matching provider ("nope"). limit_overrides stay ordered pairs
// in document order. types null gives nullopt, while capabilities [] gives an engaged empty list.
TEST(ParseSeed, DecodesEveryMemberAndDefaultsAbsentOnes) {
    auto f = parseSeed(R"({
      "providers": [
        {"id": "p1", "name": "P1", "kind": "openai", "base_url": "https://a/v1", "signup_url": "s", "home_url": "h",
         "notes": "n", "sort": 3, "verified": 1, "blanket": 4, "extra": [1, 2],
         "default": {"rpm": 1, "rpd": 2, "tpm": 3, "free_budget": "fb"}},
        {"id": "p2"}
      ],
      "models": [
        {"id": "m1", "display_name": "M1", "maker": "mk", "types": ["chat", "audio"], "capabilities": [],
         "context_window": 32768, "max_output": 100, "providers": ["p1", "nope"],
         "limit_overrides": {"p1": {"rpm": 9}, "p2": {"free_budget": "x"}}, "notes": "mn"},
        {"id": "m2", "types": null}
      ],
      "ignored": true
    })");
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_EQ(f->providers.size(), 2u);
    const auto& p1 = f->providers[0];
    EXPECT_EQ(p1.id, "p1");
    EXPECT_EQ(p1.baseUrl, "https://a/v1");
    EXPECT_EQ(p1.signupUrl, "s");
    EXPECT_EQ(p1.homeUrl, "h");
    EXPECT_EQ(p1.notes, "n");
    EXPECT_EQ(p1.sort, 3);
    EXPECT_EQ(p1.verified, 1);
    EXPECT_EQ(p1.blanket, 4);
    EXPECT_EQ(p1.defaults.rpm, 1);
    EXPECT_EQ(p1.defaults.rpd, 2);
    EXPECT_EQ(p1.defaults.tpm, 3);
    EXPECT_EQ(p1.defaults.freeBudget, "fb");
    const auto& p2 = f->providers[1];
    EXPECT_EQ(p2.kind, "");
    EXPECT_EQ(p2.blanket, 0);
    EXPECT_EQ(p2.defaults.rpm, 0);
    EXPECT_EQ(p2.defaults.freeBudget, "");

    ASSERT_EQ(f->models.size(), 2u);
    const auto& m1 = f->models[0];
    EXPECT_EQ(m1.displayName, "M1");
    EXPECT_EQ(m1.maker, "mk");
    EXPECT_EQ(m1.types, (std::vector<std::string>{"chat", "audio"}));
    ASSERT_TRUE(m1.capabilities);
    EXPECT_TRUE(m1.capabilities->empty());
    EXPECT_EQ(m1.contextWindow, 32768);
    EXPECT_EQ(m1.maxOutput, 100);
    EXPECT_EQ(m1.providers, (std::vector<std::string>{"p1", "nope"}));
    ASSERT_EQ(m1.limitOverrides.size(), 2u);
    EXPECT_EQ(m1.limitOverrides[0].first, "p1");
    EXPECT_EQ(m1.limitOverrides[0].second.rpm, 9);
    EXPECT_EQ(m1.limitOverrides[1].second.freeBudget, "x");
    EXPECT_EQ(m1.notes, "mn");
    const auto& m2 = f->models[1];
    EXPECT_FALSE(m2.types);
    EXPECT_FALSE(m2.capabilities);
    EXPECT_TRUE(m2.providers.empty());
}

TEST(ParseSeed, RefusesBrokenDocuments) {
    struct Case {
        const char* name;
        const char* doc;
        const char* mentions;  // part of the message that points at the fault
    };
    // Type mismatches are refused with a path such as providers[0].sort. The empty mentions of the
    // first two cases match any message, so those cases only require a non-empty error.
    const Case cases[] = {
        {"not JSON", R"({"providers": [)", ""},
        {"trailing garbage", R"({} x)", ""},
        {"array at the top", R"([])", "document"},
        {"providers not an array", R"({"providers": {}})", "providers"},
        {"sort as text", R"({"providers": [{"id": "a", "sort": "1"}]})", "providers[0].sort"},
        {"fractional number", R"({"models": [{"id": "a", "context_window": 1.5}]})", "models[0].context_window"},
        {"types holding a number", R"({"models": [{"id": "a", "types": ["chat", 1]}]})", "models[0].types"},
        {"override not an object", R"({"models": [{"id": "a", "limit_overrides": {"p": 3}}]})",
         "models[0].limit_overrides.p"},
        {"default not an object", R"({"providers": [{"id": "a", "default": []}]})", "providers[0].default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = parseSeed(c.doc);
        ASSERT_FALSE(f);
        EXPECT_FALSE(f.error().text.empty());
        EXPECT_NE(f.error().text.find(c.mentions), std::string::npos) << f.error().text;
    }
}

// The model's provider list defaults to empty, which blanket selection treats as listing no
// provider.
SeedModel model(std::string id, std::optional<std::vector<std::string>> types, std::int64_t ctx,
                std::vector<std::string> providers = {}) {
    SeedModel m;
    m.id = std::move(id);
    m.types = std::move(types);
    m.contextWindow = ctx;
    m.providers = std::move(providers);
    return m;
}

TEST(SeedModelTypes, DefaultTypeAndBlanketCandidates) {
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<L> types;
        std::int64_t ctx;
        L wantTypes;
        bool candidate;
    };
    // Absent or empty types mean ["chat"]. A blanket candidate must have exactly "chat" as its
    // first effective type and a context window of at least 32768.
    const Case cases[] = {
        {"empty types mean chat", L{}, 32768, {"chat"}, true},
        {"absent types mean chat", std::nullopt, 40000, {"chat"}, true},
        {"exactly 32768 qualifies", L{"chat"}, 32768, {"chat"}, true},
        {"32767 does not", L{"chat"}, 32767, {"chat"}, false},
        {"32000 does not", L{"chat"}, 32000, {"chat"}, false},
        {"chat first with audio after", L{"chat", "audio"}, 131072, {"chat", "audio"}, true},
        {"only the first type counts", L{"audio", "chat"}, 131072, {"audio", "chat"}, false},
        {"embeddings", L{"embeddings"}, 131072, {"embeddings"}, false},
        {"type words are exact", L{"Chat"}, 131072, {"Chat"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model("m", c.types, c.ctx);
        EXPECT_EQ(effectiveTypes(m), c.wantTypes);
        EXPECT_EQ(isBlanketCandidate(m), c.candidate);
    }
}

TEST(SeedListJson, StoredForms) {
    EXPECT_EQ(seedListJson(std::nullopt), "null");
    EXPECT_EQ(seedListJson(std::vector<std::string>{}), "[]");
    EXPECT_EQ(seedListJson(std::vector<std::string>{"tools", "vision"}), R"(["tools","vision"])");
    EXPECT_EQ(seedListJson(std::vector<std::string>{"a\"<b"}), R"(["a\"\u003cb"])");
}

TEST(EndpointLimit, OverrideRules) {
    const SeedLimit def{10, 100, 1000, "default budget"};
    struct Case {
        const char* name;
        std::optional<SeedLimit> override;
        SeedLimit want;
    };
    // If any of rpm, rpd or tpm in the override is positive, all three come from the override,
    // zeros and negatives included. Otherwise the defaults' numbers stay. The override's budget
    // replaces the default only when it is non-empty.
    const Case cases[] = {
        {"no override", std::nullopt, def},
        {"only a budget keeps the numbers", SeedLimit{0, 0, 0, "own budget"}, {10, 100, 1000, "own budget"}},
        {"only rpm zeroes rpd and tpm", SeedLimit{30, 0, 0, ""}, {30, 0, 0, "default budget"}},
        {"only tpm", SeedLimit{0, 0, 5, ""}, {0, 0, 5, "default budget"}},
        {"all zero keeps defaults", SeedLimit{0, 0, 0, ""}, def},
        {"all negative keeps defaults", SeedLimit{-1, -5, 0, ""}, def},
        {"one positive takes the negatives too", SeedLimit{-1, 7, -2, "b"}, {-1, 7, -2, "b"}},
        {"everything", SeedLimit{1, 2, 3, "b"}, {1, 2, 3, "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer means the provider has no override for this model.
        auto got = endpointLimit(def, c.override ? &*c.override : nullptr);
        EXPECT_EQ(got.rpm, c.want.rpm);
        EXPECT_EQ(got.rpd, c.want.rpd);
        EXPECT_EQ(got.tpm, c.want.tpm);
        EXPECT_EQ(got.freeBudget, c.want.freeBudget);
    }
}

SeedProvider provider(std::string id, SeedLimit defaults, std::int64_t blanket = 0) {
    SeedProvider p;
    p.id = std::move(id);
    p.defaults = std::move(defaults);
    p.blanket = blanket;
    return p;
}

// Endpoints follow the model's provider list, and the unknown "ghost" is skipped. A duplicated
// provider id resolves to its first entry, and only the first override for a provider is used.
// Worked: override {30,0,0,""} over a's defaults {1,2,3,"A"} has a positive rpm, so it gives
// {30,0,0,"A"}. The upstream model is the model id.
TEST(ListedEndpoints, UnknownIdsSkippedOverridesApplied) {
    SeedFile f;
    f.providers = {provider("a", {1, 2, 3, "A"}), provider("b", {4, 5, 6, "B"}), provider("a", {9, 9, 9, "dup"})};
    auto m = model("m", std::nullopt, 1000, {"ghost", "b", "a"});
    m.limitOverrides = {{"a", {30, 0, 0, ""}}, {"a", {99, 99, 99, "later entry"}}};
    auto eps = listedEndpoints(f, m);
    const std::vector<SeedEndpoint> want = {
        {"m", "b", "m", {4, 5, 6, "B"}},
        {"m", "a", "m", {30, 0, 0, "A"}},  // first provider named "a", first override for it
    };
    EXPECT_EQ(eps, want);
}

TEST(OrderCandidates, ExchangeSortFixesEqualWindows) {
    // The exchange procedure is not stable: with A(1) B(2) C(2) D(3) it ends with C
    // before B, where a stable sort would keep B first.
    auto a = model("A", std::nullopt, 1), b = model("B", std::nullopt, 2), c = model("C", std::nullopt, 2),
         d = model("D", std::nullopt, 3);
    std::vector<const SeedModel*> v = {&a, &b, &c, &d};
    // Candidates end up in descending context window.
    orderCandidates(v);
    std::vector<std::string> ids;
    for (auto* m : v) ids.push_back(m->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"D", "C", "B", "A"}));
}

// Providers are taken in order. Only a positive blanket counts, so v (0), none and neg add
// nothing. Candidates come in orderCandidates order: big 200000, mid 100000, low 32768.
TEST(BlanketEndpoints, SkipsListedCandidatesAndUsesDefaults) {
    SeedFile f;
    f.providers = {provider("v", {5, 5, 5, "v"}), provider("g1", {0, 0, 0, "g1 free"}, 2),
                   provider("none", {1, 1, 1, ""}, 0), provider("neg", {1, 1, 1, ""}, -3),
                   provider("g2", {7, 0, 0, "g2"}, 10)};
    f.models = {
        model("small", std::nullopt, 32767),                                  // too small
        model("big", std::vector<std::string>{"chat"}, 200000, {"v", "g1"}),  // lists g1
        model("mid", std::vector<std::string>{}, 100000, {"v"}),              // empty types: chat
        model("emb", std::vector<std::string>{"embeddings"}, 500000, {"v"}),  // not chat
        model("low", std::vector<std::string>{"chat"}, 32768, {}),
    };
    // These overrides show that blanket endpoints ignore limit_overrides and use only the
    // provider's defaults.
    f.models[1].limitOverrides = {{"g1", {99, 99, 99, "override"}}, {"g2", {99, 99, 99, "override"}}};
    auto eps = blanketEndpoints(f);
    const std::vector<SeedEndpoint> want = {
        // g1: "big" lists it and is skipped without counting; two others follow.
        {"mid", "g1", "mid", {0, 0, 0, "g1 free"}},
        {"low", "g1", "low", {0, 0, 0, "g1 free"}},
        // g2 asks for ten and gets every candidate, with its defaults and not the override.
        {"big", "g2", "big", {7, 0, 0, "g2"}},
        {"mid", "g2", "mid", {7, 0, 0, "g2"}},
        {"low", "g2", "low", {7, 0, 0, "g2"}},
    };
    EXPECT_EQ(eps, want);
}

// ---------------------------------------------------------------- the built-in document

std::size_t chars(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts code points, so the
    // column limits below are checked in characters, not bytes.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// These counts pin the built-in seed document. Editing kSeedJson means updating them to match.
TEST(BuiltinSeed, HasTheDocumentedShape) {
    auto f = parseSeed(kSeedJson);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_EQ(f->providers.size(), 34u);
    ASSERT_EQ(f->models.size(), 109u);

    std::vector<std::int64_t> verifiedSorts, communitySorts;
    std::map<std::int64_t, int> blankets;
    std::set<std::string> providerIds;
    for (const auto& p : f->providers) {
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(providerIds.insert(p.id).second) << "duplicate provider id";
        EXPECT_TRUE(p.kind == "openai" || p.kind == "gemini" || p.kind == "horde") << p.kind;
        EXPECT_EQ(p.baseUrl.rfind("https://", 0), 0u) << p.baseUrl;
        EXPECT_NE(p.baseUrl.back(), '/');
        EXPECT_EQ(p.signupUrl.rfind("https://", 0), 0u) << p.signupUrl;
        EXPECT_EQ(p.homeUrl.rfind("https://", 0), 0u) << p.homeUrl;
        EXPECT_FALSE(p.name.empty());
        EXPECT_FALSE(p.notes.empty());
        EXPECT_FALSE(p.defaults.freeBudget.empty());
        // Column sizes of ox_providers / ox_endpoints.
        EXPECT_LE(chars(p.id), 64u);
        EXPECT_LE(chars(p.name), 128u);
        EXPECT_LE(chars(p.kind), 16u);
        EXPECT_LE(chars(p.baseUrl), 255u);
        EXPECT_LE(chars(p.signupUrl), 255u);
        EXPECT_LE(chars(p.homeUrl), 255u);
        EXPECT_LE(chars(p.defaults.freeBudget), 190u);
        // Verified providers are 1 and get no blanket endpoints. Every other provider must be 0,
        // have zero rate limits, and is counted by its blanket size.
        if (p.verified == 1) {
            verifiedSorts.push_back(p.sort);
            EXPECT_EQ(p.blanket, 0);
        } else {
            EXPECT_EQ(p.verified, 0);
            communitySorts.push_back(p.sort);
            EXPECT_EQ(p.defaults.rpm, 0);
            EXPECT_EQ(p.defaults.rpd, 0);
            EXPECT_EQ(p.defaults.tpm, 0);
            ++blankets[p.blanket];
        }
    }
    // After sorting, the lists must equal 1..17 and 50..66. So the sort values are unique and
    // contiguous, and 17 of each kind make up the 34 providers.
    std::sort(verifiedSorts.begin(), verifiedSorts.end());
    std::sort(communitySorts.begin(), communitySorts.end());
    std::vector<std::int64_t> want1to17, want50to66;
    for (int i = 1; i <= 17; ++i) want1to17.push_back(i);
    for (int i = 50; i <= 66; ++i) want50to66.push_back(i);
    EXPECT_EQ(verifiedSorts, want1to17);
    EXPECT_EQ(communitySorts, want50to66);
    // All 17 community providers have a blanket: one asks for 10 and sixteen ask for 25.
    EXPECT_EQ(blankets, (std::map<std::int64_t, int>{{10, 1}, {25, 16}}));
    EXPECT_EQ(std::count_if(f->providers.begin(), f->providers.end(), [](auto& p) { return p.kind == "horde"; }), 1);

    std::map<std::string, int> firstTypes;
    std::set<std::string> modelIds, slugs;
    int chatWithAudio = 0, overrides = 0, candidates = 0;
    for (const auto& m : f->models) {
        SCOPED_TRACE(m.id);
        EXPECT_TRUE(modelIds.insert(m.id).second) << "duplicate model id";
        EXPECT_TRUE(slugs.insert(slugify(m.id)).second) << "duplicate slug " << slugify(m.id);
        EXPECT_FALSE(slugify(m.id).empty());
        // types are present and non-empty, so effectiveTypes returns them unchanged and front() is
        // safe.
        ASSERT_TRUE(m.types && !m.types->empty());
        ASSERT_TRUE(m.capabilities);
        auto types = effectiveTypes(m);
        ++firstTypes[types.front()];
        if (types.front() == "chat" && std::find(types.begin(), types.end(), "audio") != types.end()) ++chatWithAudio;
        if (isBlanketCandidate(m)) ++candidates;
        if (!m.limitOverrides.empty()) ++overrides;
        EXPECT_FALSE(m.providers.empty());
        for (const auto& pid : m.providers) EXPECT_TRUE(providerIds.count(pid)) << pid;
        for (const auto& [pid, limit] : m.limitOverrides) {
            EXPECT_NE(std::find(m.providers.begin(), m.providers.end(), pid), m.providers.end()) << pid;
            EXPECT_LE(chars(limit.freeBudget), 190u);
        }
        EXPECT_LE(chars(m.id), 128u);  // also the upstream model name, VARCHAR(190)
        EXPECT_LE(chars(m.displayName), 190u);
        EXPECT_LE(chars(m.maker), 64u);
        // Lists are measured as stored JSON text in bytes, after escaping.
        EXPECT_LE(seedListJson(types).size(), 190u);
        EXPECT_LE(seedListJson(m.capabilities).size(), 190u);
    }
    // 87+9+6+4+3 = 109, so each model has one of these five first types.
    EXPECT_EQ(firstTypes,
              (std::map<std::string, int>{{"chat", 87}, {"embeddings", 9}, {"audio", 6}, {"image", 4}, {"search", 3}}));
    EXPECT_EQ(chatWithAudio, 1);
    // 85 of the 87 chat-first models have a context window of at least 32768.
    EXPECT_EQ(candidates, 85);
    EXPECT_EQ(overrides, 6);

    // Every (model, provider) pair is written once, so the import's count equals the rows.
    std::set<std::pair<std::string, std::string>> pairs;
    std::size_t writes = 0;
    for (const auto& m : f->models) {
        for (const auto& e : listedEndpoints(*f, m)) {
            ++writes;
            pairs.insert({e.modelId, e.providerId});
        }
    }
    auto blanket = blanketEndpoints(*f);
    // 16*25+10 = 410, so every blanket provider gets its full count. Each one has at least that
    // many candidates that do not list it.
    EXPECT_EQ(blanket.size(), 16u * 25 + 10);
    for (const auto& e : blanket) {
        ++writes;
        pairs.insert({e.modelId, e.providerId});
    }
    // Equal sizes mean no (model, provider) pair is written twice, either within the listed or
    // blanket endpoints or between them.
    EXPECT_EQ(pairs.size(), writes);
}

}  // namespace
}  // namespace ombrix::hub
