#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "router/proxy_select.hpp"
#include "store_fixture.hpp"

namespace ombrix::router {
namespace {

using testing::localTime;
using testing::route;


class Selection : public testing::StoreTest {
protected:
    void provider(const std::string& id, int sort, const std::string& kind = "openai") {
        exec("INSERT INTO rt_providers (id, name, kind, base_url, sort) VALUES (?, ?, ?, ?, ?)", id, "Name " + id, kind,
             "https://" + id + ".example/v1", sort);
    }
    void model(const std::string& id, int enabled = 1) {
        exec("INSERT INTO rt_models (id, maker, user_enabled) VALUES (?, ?, ?)", id, "maker-" + id, enabled);
    }
    void endpoint(const std::string& modelId, const std::string& providerId, int rpm = 0, int rpd = 0, int tpm = 0) {
        exec("INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm) VALUES (?, ?, ?, ?, ?, ?)",
             modelId, providerId, "up-" + modelId, rpm, rpd, tpm);
    }
    void key(const std::string& providerId) {
        exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES (?, ?)", providerId, "sk-" + providerId);
    }
    Upstream candidate(const std::string& modelId, const std::string& providerId) {
        for (const auto& u : chooseUpstreams(*store, modelId)) {
            if (u.ProviderID == providerId) return u;
        }
        ADD_FAILURE() << providerId << "/" << modelId << " is not a candidate";
        return {};
    }
    std::int64_t streak(const Upstream& up) {
        SQLite::Statement q(store->db, "SELECT error_streak FROM rt_endpoints WHERE model_id = ? AND provider_id = ?");
        q.bind(1, up.ModelID);
        q.bind(2, up.ProviderID);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }
};

TEST_F(Selection, NamedModelCustomFirstThenKeyedBySortThenKeyless) {
    for (auto [id, sort] : {std::pair{"zeta", 1}, {"alpha", 1}, {"beta", 0}, {"nokey", -5}, {"cool", 0}}) {
        provider(id, sort);
    }
    model("m");
    model("off", 0);
    for (auto* p : {"zeta", "alpha", "beta", "nokey", "cool"}) endpoint("m", p);
    endpoint("off", "alpha");
    endpoint("m", "ghost");  // provider not in the catalog
    for (auto* p : {"zeta", "alpha", "beta", "cool"}) key(p);
    exec("UPDATE rt_endpoints SET cooldown_until = ? WHERE provider_id = 'cool'", now + 10);
    exec("INSERT INTO rt_custom_providers (id, name, kind, base_url, api_key, enabled) "
         "VALUES ('cp', 'My Box', NULL, 'http://127.0.0.1:9/v1', 'sk-mine', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('m', 'cp', 'local-m', 1)");

    auto ups = chooseUpstreams(*store, "m");
    EXPECT_EQ(route(ups), (std::vector<std::string>{"My Box/m", "beta/m", "alpha/m", "zeta/m", "nokey/m"}));
    ASSERT_EQ(ups.size(), 5u);
    EXPECT_EQ(ups[0], (Upstream{"My Box", "My Box（自定义）", "openai", "http://127.0.0.1:9/v1", "sk-mine", "m", "local-m"}));
    EXPECT_EQ(ups[1], (Upstream{"beta", "Name beta", "openai", "https://beta.example/v1", "sk-beta", "m", "up-m"}));
    EXPECT_EQ(ups[4].APIKey, "");

    EXPECT_TRUE(chooseUpstreams(*store, "off").empty()) << "a switched-off model is not routed";

    struct Case { const char* name; const char* sql; };
    const Case off[] = {
        {"custom model disabled", "UPDATE rt_custom_models SET enabled = 0"},
        {"custom provider disabled", "UPDATE rt_custom_providers SET enabled = 0"},
    };
    for (const auto& c : off) {
        SCOPED_TRACE(c.name);
        exec(c.sql);
        EXPECT_EQ(route(chooseUpstreams(*store, "m")).front(), "beta/m");
        exec("UPDATE rt_custom_models SET enabled = 1");
        exec("UPDATE rt_custom_providers SET enabled = 1");
    }
}

TEST_F(Selection, AutoChainWithoutKeysListsAtMost24KeylessEndpoints) {
    for (int i = 0; i < 30; ++i) {
        auto p = "p" + std::to_string(100 + i);
        provider(p, 30 - i);
        model("m" + std::to_string(100 + i));
        endpoint("m" + std::to_string(100 + i), p, 5);
    }
    auto chain = chooseUpstreams(*store, "auto");
    ASSERT_EQ(chain.size(), 24u);
    for (const auto& u : chain) EXPECT_EQ(u.APIKey, "");
    EXPECT_EQ(chain.front().ProviderID, "p129") << "lowest sort first";
    EXPECT_EQ(chain.front().ModelID, "m129");
    EXPECT_EQ(chain.back().ProviderID, "p106");
}

TEST_F(Selection, AutoChainOrderAndFilters) {
    provider("a", 3);
    provider("b", 1);
    provider("c", 2);
    provider("full", 0);
    model("m1");
    model("m2");
    model("off", 0);
    endpoint("m1", "a", 10);
    endpoint("m2", "a", 10);  // same provider and rpm: model id decides
    endpoint("m1", "b", 0);   // unlimited: after every positive rpm
    endpoint("m2", "b", 30);
    endpoint("m1", "c", 10);
    endpoint("off", "c", 99);
    endpoint("m1", "full", 1);
    exec("INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm) VALUES ('m2', 'c', 'x', NULL)");
    key("a");
    key("full");
    exec("INSERT INTO rt_usage (provider_id, minute, requests) VALUES ('full', ?, 1)", clock::minuteKey(now));
    exec("INSERT INTO rt_custom_providers (id, name, enabled) VALUES ('cp', 'Mine', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('m1', 'cp', 'x', 1)");

    EXPECT_EQ(route(autoChain(*store)),
              (std::vector<std::string>{"a/m1", "a/m2", "b/m2", "c/m1", "b/m1", "c/m2"}));

    exec("UPDATE rt_endpoints SET cooldown_until = ? WHERE provider_id = 'b'", now + 1);
    EXPECT_EQ(route(autoChain(*store)), (std::vector<std::string>{"a/m1", "a/m2", "c/m1", "c/m2"}));
}

TEST_F(Selection, MinuteWindowFillsAndRollsOver) {
    now = localTime(2024, 1, 15, 10, 30, 5);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 2);
    key("p");
    auto up = candidate("m", "p");
    auto limits = getEndpointLimits(*store, up);
    EXPECT_EQ(limits, (EndpointLimits{2, 0, 0}));

    EXPECT_TRUE(underLimit(*store, up, limits));
    recordUsage(*store, up, 0, 0);
    EXPECT_TRUE(underLimit(*store, up, limits));
    recordUsage(*store, up, 0, 0);
    now += 54;  // 10:30:59, same minute
    EXPECT_FALSE(underLimit(*store, up, limits));
    EXPECT_TRUE(autoChain(*store).empty());
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 1u) << "a named model still lists it; the relay tests the window";

    now += 1;  // 10:31:00
    EXPECT_TRUE(underLimit(*store, up, limits));
    EXPECT_EQ(route(autoChain(*store)), (std::vector<std::string>{"p/m"}));
}

TEST_F(Selection, DayWindowReopensAfterLocalMidnight) {
    now = localTime(2024, 1, 15, 23, 59, 0);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 0, 100);
    key("p");
    auto up = candidate("m", "p");
    auto limits = getEndpointLimits(*store, up);
    for (int i = 0; i < 99; ++i) {
        now = localTime(2024, 1, 15, 12, i / 60, i % 60);
        recordUsage(*store, up, 0, 0);
    }
    now = localTime(2024, 1, 15, 23, 59, 30);
    EXPECT_TRUE(underLimit(*store, up, limits));
    recordUsage(*store, up, 0, 0);
    EXPECT_FALSE(underLimit(*store, up, limits));
    now = localTime(2024, 1, 16, 0, 0, 0);
    EXPECT_TRUE(underLimit(*store, up, limits));
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2024-01-15'"), 100);
}

// An admission that reserves takes its slot at once; the slot given back leaves the window
// of the minute it was taken in, even when the clock has moved on; tokens count later.
TEST_F(Selection, ReservedSlotsFillTheWindowsAndGoBackWhereTheyCameFrom) {
    now = localTime(2024, 1, 15, 10, 30, 58);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 2, 3, 100);
    key("p");
    auto up = candidate("m", "p");

    const Admission peek = admit(*store, up);
    EXPECT_TRUE(peek.room);
    EXPECT_TRUE(peek.slotMinute.empty()) << "a plain admission takes nothing";
    const Admission first = admit(*store, up, true);
    const Admission second = admit(*store, up, true);
    const Admission third = admit(*store, up, true);
    EXPECT_TRUE(first.room);
    EXPECT_TRUE(second.room);
    EXPECT_FALSE(third.room) << "two slots taken fill rpm 2 before anything was answered";
    EXPECT_EQ(std::string(third.window), "minute");
    EXPECT_TRUE(third.slotMinute.empty());
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151030'"), 2);

    now += 2;  // 10:31:00: the slot goes back to 10:30, and the day keeps the rest
    releaseSlot(*store, up, second);
    releaseSlot(*store, up, third);  // took nothing, gives nothing back
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151030'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151031'"), 0);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2024-01-15'"), 1);

    recordTokens(*store, up, 60, 40);
    EXPECT_EQ(count("SELECT tokens_in + tokens_out FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151031'"), 100);
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151031'"), 0);
    const Admission byTokens = admit(*store, up, true);
    EXPECT_FALSE(byTokens.room) << "the minute's tokens reached tpm";
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2024-01-15'"), 1);

    now += 60;  // 10:32:00: a fresh minute, and the day has room for two more
    EXPECT_TRUE(admit(*store, up, true).room);
    EXPECT_TRUE(admit(*store, up, true).room);
    const Admission dayFull = admit(*store, up, true);
    EXPECT_FALSE(dayFull.room);
    EXPECT_EQ(std::string(dayFull.window), "day");
    releaseSlot(*store, up, first);
    releaseSlot(*store, up, first);  // a count never goes below zero
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151030'"), 0);
}

TEST_F(Selection, UnderLimitTable) {
    provider("p", 0);
    const Upstream up{.ProviderID = "p"};
    recordUsage(*store, up, 30, 20);  // minute: 1 request, 50 tokens; day: 1 request
    struct Case { const char* name; EndpointLimits limits; bool want; };
    const Case cases[] = {
        {"no limits", {0, 0, 0}, true},
        {"rpm room", {2, 0, 0}, true},
        {"rpm reached", {1, 0, 0}, false},
        {"rpd reached", {0, 1, 0}, false},
        {"tpm room", {0, 0, 51}, true},
        {"tpm reached", {0, 0, 50}, false},
        {"negative limits mean none", {-1, -1, -1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(underLimit(*store, up, c.limits), c.want);
    }
    EXPECT_TRUE(underLimit(*store, Upstream{.ProviderID = "other"}, {1, 1, 1})) << "windows are per provider";
}

TEST_F(Selection, ThirdFailureCoolsDownAndSuccessResets) {
    provider("p", 0);
    provider("q", 1);
    model("m");
    endpoint("m", "p");
    endpoint("m", "q");
    key("p");
    key("q");
    auto up = candidate("m", "p");
    const auto start = now;

    markFailure(*store, up);
    markFailure(*store, up);
    EXPECT_EQ(route(chooseUpstreams(*store, "m")).front(), "p/m") << "two failures do not cool";
    markFailure(*store, up);
    EXPECT_EQ(streak(up), 3);
    EXPECT_EQ(route(chooseUpstreams(*store, "m")), (std::vector<std::string>{"q/m"}));
    EXPECT_EQ(route(autoChain(*store)), (std::vector<std::string>{"q/m"}));

    now = start + 300;  // cool-down ends strictly after its stamp
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 1u);
    now = start + 301;
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 2u) << "due again";

    markFailure(*store, up);  // a due endpoint keeps its streak and cools at once
    EXPECT_EQ(streak(up), 4);
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 1u);
    now = start + 301 + 301;
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 2u);

    clearFailure(*store, up);
    EXPECT_EQ(streak(up), 0);
    markFailure(*store, up);
    markFailure(*store, up);
    EXPECT_EQ(chooseUpstreams(*store, "m").size(), 2u) << "the streak started again from zero";
    EXPECT_EQ(count("SELECT cooldown_until FROM rt_endpoints WHERE provider_id = 'p'"), 0);
    EXPECT_EQ(streak(Upstream{.ProviderID = "q", .ModelID = "m"}), 0) << "other endpoints untouched";
}

TEST_F(Selection, CustomCandidateHasNoLimitsNoCooldownAndCountsUnderItsName) {
    exec("INSERT INTO rt_custom_providers (id, name, kind, base_url, api_key, enabled) "
         "VALUES ('cp', 'Home GPU', 'openai', 'http://127.0.0.1:9', 'k', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('mine', 'cp', 'x', 1)");
    auto ups = chooseUpstreams(*store, "mine");
    ASSERT_EQ(ups.size(), 1u);
    const auto up = ups[0];
    for (int i = 0; i < 5; ++i) markFailure(*store, up);
    EXPECT_EQ(chooseUpstreams(*store, "mine"), ups);
    EXPECT_EQ(getEndpointLimits(*store, up), (EndpointLimits{0, 0, 0}));
    recordUsage(*store, up, 0, 0);
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'Home GPU'"), 1);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'Home GPU'"), 1);
}

TEST_F(Selection, EmbedChainNeedsKeysAndIgnoresCooldown) {
    provider("a", 2);
    provider("b", 1);
    provider("c", 0);
    model("emb");
    model("auto");
    for (auto* p : {"a", "b", "c"}) endpoint("emb", p);
    key("a");
    key("b");
    exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('c', '')");
    exec("UPDATE rt_endpoints SET cooldown_until = ? WHERE provider_id = 'b'", now + 100);
    exec("INSERT INTO rt_custom_providers (id, name, enabled) VALUES ('cp', 'Mine', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, enabled) VALUES ('emb', 'cp', 1)");

    EXPECT_EQ(route(embedChain(*store, "emb")), (std::vector<std::string>{"b/emb", "a/emb"}));
    EXPECT_TRUE(embedChain(*store, "auto").empty()) << "no automatic chain for embeddings";
    exec("UPDATE rt_models SET user_enabled = 0 WHERE id = 'emb'");
    EXPECT_TRUE(embedChain(*store, "emb").empty());
}

TEST_F(Selection, ModelEntriesCatalogThenCustomEachById) {
    exec("INSERT INTO rt_models (id, maker, user_enabled) VALUES ('zz', 'Z', 1), ('aa', 'A', 1), ('off', 'O', 0), "
         "('nomaker', NULL, 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, enabled) VALUES ('zz', 'cp', 1), ('c1', 'cp', 1), "
         "('c0', 'cp', 0)");
    EXPECT_EQ(modelEntries(*store), (std::vector<ModelEntry>{{"aa", "A"}, {"zz", "Z"}, {"c1", "cp"}, {"zz", "cp"}}));
}

TEST_F(Selection, RequestLogKeepsNewest500) {
    for (int i = 1; i <= 600; ++i) {
        LogRow row;
        row.model = "m" + std::to_string(i);
        row.status = 200;
        logRequest(*store, row);
    }
    now += 7;
    logRequest(*store, LogRow{.model = "last", .provider = "p", .upstreamModel = "u", .status = 503,
                              .latencyMs = 42, .stream = true, .error = "boom"});
    EXPECT_EQ(count("SELECT count(*) FROM rt_logs"), 500);
    EXPECT_EQ(count("SELECT count(*) FROM rt_logs WHERE model = 'm102'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM rt_logs WHERE model = 'm101'"), 0);

    SQLite::Statement q(store->db, "SELECT ts, model, provider, upstream_model, status, latency_ms, stream, error "
                                   "FROM rt_logs ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt64(), now);
    EXPECT_EQ(q.getColumn(1).getString(), "last");
    EXPECT_EQ(q.getColumn(2).getString(), "p");
    EXPECT_EQ(q.getColumn(3).getString(), "u");
    EXPECT_EQ(q.getColumn(4).getInt(), 503);
    EXPECT_EQ(q.getColumn(5).getInt(), 42);
    EXPECT_EQ(q.getColumn(6).getInt(), 1);
    EXPECT_EQ(q.getColumn(7).getString(), "boom");
}

}  // namespace
}  // namespace ombrix::router
