/*
 * Exercises the router's endpoint choice and usage accounting through a started RouterState over a
 * test database. It covers candidate order for named models and for the auto chain, minute, day
 * and token windows with reserved slots, failure streaks and cool-downs, custom providers, the
 * embedding chain, the model listing, the cap on the request log, and how choose() trims automatic
 * picks to what a request needs. The clock is the fixture's now field, which tests set by hand to
 * cross window edges.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "router/relay/select.hpp"
#include "state_fixture.hpp"

namespace ombrix::router {
namespace {

using testing::localTime;
using testing::route;

// The choice rules as the router applies them: through its state, over a store the test
// writes directly (each write waits for the state's queue and makes it read the store again).
class Selection : public testing::StateTest {
protected:
    // The state has to be running before any helper writes, because each write waits on it and
    // then invalidates it.
    void SetUp() override {
        StateTest::SetUp();
        startState();
    }
    template <class... Args>
    void exec(const std::string& sql, const Args&... args) {
        state->waitForStore();
        StateTest::exec(sql, args...);
        state->invalidate();
    }
    // Adds a catalog provider whose name and base URL are derived from its id. sort sets its place
    // among providers of the same group, lowest first.
    void provider(const std::string& id, int sort, const std::string& kind = "openai") {
        exec("INSERT INTO rt_providers (id, name, kind, base_url, sort) VALUES (?, ?, ?, ?, ?)", id, "Name " + id, kind,
             "https://" + id + ".example/v1", sort);
    }
    void model(const std::string& id, int enabled = 1) {
        exec("INSERT INTO rt_models (id, maker, user_enabled) VALUES (?, ?, ?)", id, "maker-" + id, enabled);
    }
    // A limit of 0 means no limit, as the window table below shows. The upstream model is always
    // "up-" followed by the model id.
    void endpoint(const std::string& modelId, const std::string& providerId, int rpm = 0, int rpd = 0, int tpm = 0) {
        exec(
            "INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm) VALUES (?, ?, ?, ?, ?, ?)",
            modelId, providerId, "up-" + modelId, rpm, rpd, tpm);
    }
    // Giving a provider a key moves it into the keyed group. The key's value is "sk-" followed by
    // the provider id.
    void key(const std::string& providerId) {
        exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES (?, ?)", providerId, "sk-" + providerId);
    }
    // Peeks at admission without reserving a slot.
    bool room(const Upstream& up) { return state->admit(up, false).room; }
    // Returns the endpoint's error_streak, or -1 when no endpoint row matches, so a missing row
    // can be told apart from a streak of zero.
    std::int64_t streak(const Upstream& up) {
        return stored("SELECT COALESCE((SELECT error_streak FROM rt_endpoints WHERE model_id = '" + up.ModelID +
                      "' AND provider_id = '" + up.ProviderID + "'), -1)");
    }
};

// For a named model, the custom provider comes first. Keyed providers follow by ascending sort
// with ties broken by id (beta 0, then alpha 1, then zeta 1). Keyless providers come last, even
// nokey at sort -5. The cooling provider, the one missing from the catalog and the switched-off
// model's endpoint all drop out.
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
    // A cooldown_until 10 s ahead of now keeps cool out of every list in this test.
    exec("UPDATE rt_endpoints SET cooldown_until = ? WHERE provider_id = 'cool'", now + 10);
    exec(
        "INSERT INTO rt_custom_providers (id, name, kind, base_url, api_key, enabled) "
        "VALUES ('cp', 'My Box', NULL, 'http://127.0.0.1:9/v1', 'sk-mine', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('m', 'cp', 'local-m', 1)");

    auto ups = candidates("m");
    // A custom provider appears under its display name; a catalog provider appears under its id.
    EXPECT_EQ(route(ups), (std::vector<std::string>{"My Box/m", "beta/m", "alpha/m", "zeta/m", "nokey/m"}));
    ASSERT_EQ(ups.size(), 5u);
    // A custom model has no catalog entry to say what it lacks.
    EXPECT_EQ(ups[0], (Upstream{"My Box", "My Box（自定义）", "openai", "http://127.0.0.1:9/v1", "sk-mine", "m",
                                "local-m", 0, kCapAll}));
    // A catalog entry leaves the trailing fields at their defaults, while the custom entry above
    // carries kCapAll and a kind of openai even though the stored kind was NULL.
    EXPECT_EQ(ups[1], (Upstream{"beta", "Name beta", "openai", "https://beta.example/v1", "sk-beta", "m", "up-m"}));
    // The keyless provider's entry carries an empty key.
    EXPECT_EQ(ups[4].APIKey, "");

    EXPECT_TRUE(candidates("off").empty()) << "a switched-off model is not routed";

    struct Case {
        const char* name;
        const char* sql;
    };
    // Either switch alone takes the custom route off. Each case turns both flags back on, so every
    // case starts from the same rows.
    const Case off[] = {
        {"custom model disabled", "UPDATE rt_custom_models SET enabled = 0"},
        {"custom provider disabled", "UPDATE rt_custom_providers SET enabled = 0"},
    };
    for (const auto& c : off) {
        SCOPED_TRACE(c.name);
        exec(c.sql);
        EXPECT_EQ(route(candidates("m")).front(), "beta/m");
        exec("UPDATE rt_custom_models SET enabled = 1");
        exec("UPDATE rt_custom_providers SET enabled = 1");
    }
}

// Thirty keyless providers, each with one endpoint at rpm 5. Since sort is 30 - i, p129 has sort 1
// and leads, and the cut at 24 entries ends at p106, whose sort is 24.
TEST_F(Selection, AutoChainWithoutKeysListsAtMost24KeylessEndpoints) {
    for (int i = 0; i < 30; ++i) {
        auto p = "p" + std::to_string(100 + i);
        provider(p, 30 - i);
        model("m" + std::to_string(100 + i));
        endpoint("m" + std::to_string(100 + i), p, 5);
    }
    auto chain = candidates("auto");
    ASSERT_EQ(chain.size(), 24u);
    for (const auto& u : chain) EXPECT_EQ(u.APIKey, "");
    EXPECT_EQ(chain.front().ProviderID, "p129") << "lowest sort first";
    EXPECT_EQ(chain.front().ModelID, "m129");
    EXPECT_EQ(chain.back().ProviderID, "p106");
}

// In the auto chain, keyed providers lead even at sort 3. Among the keyless ones, endpoints with a
// positive rpm come before unlimited ones, and within each group the lower sort comes first. An
// endpoint whose minute is already full is left out, and so are the switched-off model and the
// custom model.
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
    // A NULL rpm ranks with the unlimited endpoints, so c/m2 ends the chain.
    exec("INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm) VALUES ('m2', 'c', 'x', NULL)");
    key("a");
    key("full");
    // One request already counted in this minute fills full's rpm of 1.
    exec("INSERT INTO rt_usage (provider_id, minute, requests) VALUES ('full', ?, 1)", clock::minuteKey(now));
    exec("INSERT INTO rt_custom_providers (id, name, enabled) VALUES ('cp', 'Mine', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('m1', 'cp', 'x', 1)");

    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"a/m1", "a/m2", "b/m2", "c/m1", "b/m1", "c/m2"}));

    // Cooling provider b removes both of its endpoints, and the others keep their order.
    exec("UPDATE rt_endpoints SET cooldown_until = ? WHERE provider_id = 'b'", now + 1);
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"a/m1", "a/m2", "c/m1", "c/m2"}));
}

// At rpm 2, two recorded requests fill the 10:30 minute. At 10:31:00 the window is new, while the
// row for 10:30 keeps its count of 2.
TEST_F(Selection, MinuteWindowFillsAndRollsOver) {
    now = localTime(2024, 1, 15, 10, 30, 5);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 2);
    key("p");
    auto up = candidate("m", "p");
    // The limits read as {rpm, rpd, tpm}.
    EXPECT_EQ(state->admit(up, false).limits, (EndpointLimits{2, 0, 0}));

    EXPECT_TRUE(room(up));
    state->recordUsage(up, 0, 0);
    EXPECT_TRUE(room(up));
    state->recordUsage(up, 0, 0);
    now += 54;  // 10:30:59, same minute
    EXPECT_FALSE(room(up));
    // The auto chain checks the window itself, so the full endpoint drops out of it.
    EXPECT_TRUE(candidates("auto").empty());
    EXPECT_EQ(candidates("m").size(), 1u) << "a named model still lists it; the relay tests the window";

    now += 1;  // 10:31:00
    EXPECT_TRUE(room(up));
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"p/m"}));
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151030'"), 2);
}

// At rpd 100, 99 requests at noon plus one at 23:59:30 fill the day, and the refusal names "day"
// as the full window. At local midnight the count starts over, while the row for 2024-01-15 keeps
// 100.
TEST_F(Selection, DayWindowReopensAfterLocalMidnight) {
    now = localTime(2024, 1, 15, 23, 59, 0);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 0, 100);
    key("p");
    auto up = candidate("m", "p");
    for (int i = 0; i < 99; ++i) {
        // Each request is stamped during 12:00 and 12:01 on the same day, so all of them count
        // toward 2024-01-15.
        now = localTime(2024, 1, 15, 12, i / 60, i % 60);
        state->recordUsage(up, 0, 0);
    }
    now = localTime(2024, 1, 15, 23, 59, 30);
    EXPECT_TRUE(room(up));
    state->recordUsage(up, 0, 0);
    const Admission full = state->admit(up, false);
    EXPECT_FALSE(full.room);
    EXPECT_EQ(std::string(full.window), "day");
    now = localTime(2024, 1, 16, 0, 0, 0);
    EXPECT_TRUE(room(up));
    EXPECT_EQ(stored("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2024-01-15'"), 100);
}

// An admission that reserves takes its slot at once; a slot given back leaves the windows
// it was taken in, even when the clock has moved on; tokens count when the request settles.
TEST_F(Selection, ReservedSlotsFillTheWindowsAndGoBackWhereTheyCameFrom) {
    // Limits are rpm 2, rpd 3 and tpm 100, starting two seconds before the minute turns over.
    now = localTime(2024, 1, 15, 10, 30, 58);
    provider("p", 0);
    model("m");
    endpoint("m", "p", 2, 3, 100);
    key("p");
    auto up = candidate("m", "p");

    const Admission peek = state->admit(up, false);
    EXPECT_TRUE(peek.room);
    EXPECT_TRUE(peek.slotMinute.empty()) << "a plain admission takes nothing";
    const Admission first = state->admit(up, true);
    const Admission second = state->admit(up, true);
    const Admission third = state->admit(up, true);
    EXPECT_TRUE(first.room);
    EXPECT_TRUE(second.room);
    EXPECT_FALSE(third.room) << "two slots taken fill rpm 2 before anything was answered";
    EXPECT_EQ(std::string(third.window), "minute");
    EXPECT_TRUE(third.slotMinute.empty());
    // WindowUse reads as {minute requests, minute tokens, day requests}. The refused third
    // admission added nothing.
    EXPECT_EQ(state->windows("p"), (WindowUse{2, 0, 2}));

    now += 2;  // 10:31:00: the slot goes back to 10:30, and the day keeps the rest
    // Releasing second takes its request back out of 10:30 and out of the day, even though now is
    // already 10:31.
    state->release(up, second);
    state->release(up, third);  // took nothing, gives nothing back
    EXPECT_EQ(state->windows("p"), (WindowUse{0, 0, 1}));
    // The settlement lists the slots to settle as provider, minute and day, followed by the
    // provider and the token counts 60 and 40. The 100 tokens land in the current minute (10:31),
    // while the request stays counted in 10:30.
    state->settle(Settlement{{{up.ProviderID, first.slotMinute, first.slotDay}}, up.ProviderID, 60, 40});
    state->release(up, first);  // settled: nothing left to give back
    EXPECT_EQ(state->windows("p"), (WindowUse{0, 100, 1}));
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151030'"), 1);
    EXPECT_EQ(count("SELECT tokens_in + tokens_out FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151031'"),
              100);
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202401151031'"), 0);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2024-01-15'"), 1);
    EXPECT_FALSE(state->admit(up, true).room) << "the minute's tokens reached tpm";

    now += 60;  // 10:32:00: a fresh minute, and the day has room for two more
    // With one day request still held and rpd 3, two more admissions fit and the third is refused
    // on the day window.
    EXPECT_TRUE(state->admit(up, true).room);
    EXPECT_TRUE(state->admit(up, true).room);
    const Admission dayFull = state->admit(up, true);
    EXPECT_FALSE(dayFull.room);
    EXPECT_EQ(std::string(dayFull.window), "day");
}

// windowFill marks a window full once use reaches its limit: rpm 1 against 1 request, or tpm 50
// against 50 tokens. A limit of 0 or below never fills.
TEST_F(Selection, WindowFillTable) {
    const WindowUse use{1, 50, 1};  // minute: 1 request, 50 tokens; day: 1 request
    struct Case {
        const char* name;
        EndpointLimits limits;
        bool minute, day;
    };
    const Case cases[] = {
        {"no limits", {0, 0, 0}, false, false},  {"rpm room", {2, 0, 0}, false, false},
        {"rpm reached", {1, 0, 0}, true, false}, {"rpd reached", {0, 1, 0}, false, true},
        {"tpm room", {0, 0, 51}, false, false},  {"tpm reached", {0, 0, 50}, true, false},
        {"both", {1, 1, 0}, true, true},         {"negative limits mean none", {-1, -1, -1}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowFill f = windowFill(c.limits, use);
        EXPECT_EQ(f.minute, c.minute);
        EXPECT_EQ(f.day, c.day);
    }
}

// The third failure sets a 300 s cool-down. A failure on an endpoint that is due again cools it at
// once and raises the streak to 4. clearFailure brings the streak back to 0, so the next two
// failures do not cool it.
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

    state->markFailure(up);
    state->markFailure(up);
    EXPECT_EQ(route(candidates("m")).front(), "p/m") << "two failures do not cool";
    state->markFailure(up);
    EXPECT_EQ(streak(up), 3);
    // While p cools it leaves both the named list and the auto chain.
    EXPECT_EQ(route(candidates("m")), (std::vector<std::string>{"q/m"}));
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"q/m"}));

    now = start + 300;  // cool-down ends strictly after its stamp
    EXPECT_EQ(candidates("m").size(), 1u);
    now = start + 301;
    EXPECT_EQ(candidates("m").size(), 2u) << "due again";

    state->markFailure(up);  // a due endpoint keeps its streak and cools at once
    EXPECT_EQ(streak(up), 4);
    EXPECT_EQ(candidates("m").size(), 1u);
    now = start + 301 + 301;
    EXPECT_EQ(candidates("m").size(), 2u);

    state->clearFailure(up);
    EXPECT_EQ(streak(up), 0);
    state->markFailure(up);
    state->markFailure(up);
    EXPECT_EQ(candidates("m").size(), 2u) << "the streak started again from zero";
    EXPECT_EQ(stored("SELECT cooldown_until FROM rt_endpoints WHERE provider_id = 'p'"), 0);
    EXPECT_EQ(streak(Upstream{.ProviderID = "q", .ModelID = "m"}), 0) << "other endpoints untouched";
}

// A custom candidate ignores failure marks (five of them leave the list unchanged) and reports no
// limits. Its usage rows use the provider's display name as provider_id, in both the minute and
// the day tables.
TEST_F(Selection, CustomCandidateHasNoLimitsNoCooldownAndCountsUnderItsName) {
    exec(
        "INSERT INTO rt_custom_providers (id, name, kind, base_url, api_key, enabled) "
        "VALUES ('cp', 'Home GPU', 'openai', 'http://127.0.0.1:9', 'k', 1)");
    exec("INSERT INTO rt_custom_models (id, provider_id, upstream_model, enabled) VALUES ('mine', 'cp', 'x', 1)");
    auto ups = candidates("mine");
    ASSERT_EQ(ups.size(), 1u);
    const auto up = ups[0];
    for (int i = 0; i < 5; ++i) state->markFailure(up);
    EXPECT_EQ(candidates("mine"), ups);
    EXPECT_EQ(state->admit(up, false).limits, (EndpointLimits{0, 0, 0}));
    state->recordUsage(up, 0, 0);
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'Home GPU'"), 1);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'Home GPU'"), 1);
}

// The embedding chain lists only keyed providers; c's empty key counts as none. Cool-down is
// ignored, so b (sort 1) leads a (sort 2). The custom model and the name auto give nothing, and
// switching the catalog model off empties the chain.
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

// Enabled catalog models come first, sorted by id. Enabled custom models follow, sorted by id,
// with the provider id as maker. A catalog model with a NULL maker is left out, and an id present
// in both lists appears twice.
TEST_F(Selection, ModelEntriesCatalogThenCustomEachById) {
    exec(
        "INSERT INTO rt_models (id, maker, user_enabled) VALUES ('zz', 'Z', 1), ('aa', 'A', 1), ('off', 'O', 0), "
        "('nomaker', NULL, 1)");
    exec(
        "INSERT INTO rt_custom_models (id, provider_id, enabled) VALUES ('zz', 'cp', 1), ('c1', 'cp', 1), "
        "('c0', 'cp', 0)");
    EXPECT_EQ(modelEntries(*store), (std::vector<ModelEntry>{{"aa", "A"}, {"zz", "Z"}, {"c1", "cp"}, {"zz", "cp"}}));

    // The limits and capability words come along; what is no positive figure is none.
    exec(
        "UPDATE rt_models SET context_window = 131072, max_output = 8192, capabilities = '[\"tools\"]' WHERE id = "
        "'aa'");
    // A negative window, a non-numeric output size and a capabilities value of 'null' all read as
    // 0 or nullopt.
    exec("UPDATE rt_models SET context_window = -5, max_output = 'lots', capabilities = 'null' WHERE id = 'zz'");
    exec("UPDATE rt_custom_models SET context_window = 4096 WHERE id = 'c1'");
    const auto entries = modelEntries(*store);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (ModelEntry{"aa", "A", 131072, 8192, std::vector<std::string>{"tools"}}));
    EXPECT_EQ(entries[1], (ModelEntry{"zz", "Z", 0, 0, std::nullopt}));
    EXPECT_EQ(entries[2], (ModelEntry{"c1", "cp", 4096, 0, std::nullopt}));
}

// There are 601 settled rows in all, of which only the newest 500 are kept. That prunes m1 through
// m101 and leaves m102 as the oldest row.
TEST_F(Selection, RequestLogKeepsNewest500) {
    for (int i = 1; i <= 600; ++i) {
        LogRow row;
        row.model = "m" + std::to_string(i);
        row.status = 200;
        // Settling with no slots still writes the log row.
        state->settle({}, row);
    }
    now += 7;
    state->settle({}, LogRow{.model = "last",
                             .provider = "p",
                             .upstreamModel = "u",
                             .status = 503,
                             .latencyMs = 42,
                             .stream = true,
                             .error = "boom"});
    EXPECT_EQ(stored("SELECT count(*) FROM rt_logs"), 500);
    EXPECT_EQ(count("SELECT count(*) FROM rt_logs WHERE model = 'm102'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM rt_logs WHERE model = 'm101'"), 0);

    // Reads back the newest row by id to check every stored field. ts comes from now and the
    // stream flag is stored as 1.
    SQLite::Statement q(store->db,
                        "SELECT ts, model, provider, upstream_model, status, latency_ms, stream, error "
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

namespace ombrix::router {
namespace {

// What the router picks itself (the auto chain, an alias's model) is cut to what fits the
// request, before the auto chain's 24; a model named by the client is listed whole.
class FittingChoice : public Selection {
protected:
    // Adds a catalog model with a JSON capability list and a context window, reached through one
    // endpoint at rpm 10 on the given provider.
    void catalogModel(const std::string& id, const std::string& caps, std::int64_t window,
                      const std::string& provider) {
        exec("INSERT INTO rt_models (id, maker, capabilities, context_window, user_enabled) VALUES (?, 'x', ?, ?, 1)",
             id, caps, window);
        endpoint(id, provider, 10);
    }
    // Passes the fixed needs to choose through the callback it takes.
    RouterState::Choice choose(const std::string& model, Needs needs) {
        return run(state->choose(model, [needs] { return needs; }));
    }
};

// An automatic pick (auto, or an alias that resolves to a model or to auto) drops endpoints
// lacking a needed capability or a large enough context window, and unfit is set when that removed
// something. A model named by the client keeps every endpoint, and its choice is not marked as
// chosen.
TEST_F(FittingChoice, AutoAndAliasesKeepWhatFitsNamedModelsKeepAll) {
    for (auto* p : {"a", "b", "c"}) {
        provider(p, 0);
        key(p);
    }
    provider("nokey", 9);
    catalogModel("small", R"(["tools","vision"])", 8192, "a");
    catalogModel("blind", R"(["tools"])", 131072, "b");
    catalogModel("bare", "[]", 131072, "c");
    catalogModel("keyless", R"(["tools","vision"])", 131072, "nokey");
    exec("INSERT INTO rt_model_aliases (pattern, target) VALUES ('claude-*', 'blind'), ('gpt-*', 'auto')");

    struct Case {
        const char* model;
        Needs needs;
        std::vector<std::string> route;
        bool unfit;
    };
    const Case cases[] = {
        {"auto", {}, {"a/small", "b/blind", "c/bare", "nokey/keyless"}, false},
        {"auto", {kCapTools, 100, 0}, {"a/small", "b/blind", "nokey/keyless"}, true},
        {"auto", {kCapTools, 20000, 0}, {"b/blind", "nokey/keyless"}, true},
        {"auto", {kCapVision, 20000, 0}, {"nokey/keyless"}, true},
        {"gpt-5", {kCapTools | kCapVision, 100, 0}, {"a/small", "nokey/keyless"}, true},
        {"claude-sonnet-4", {kCapTools, 100, 0}, {"b/blind"}, false},
        {"claude-sonnet-4", {kCapVision, 100, 0}, {}, true},
        {"bare", {kCapTools | kCapVision, 999999, 0}, {"c/bare"}, false},  // the client's choice
    };
    for (const auto& c : cases) {
        const auto choice = choose(c.model, c.needs);
        EXPECT_EQ(route(choice.list), c.route) << c.model << " " << c.needs.capabilities;
        EXPECT_EQ(choice.unfit, c.unfit) << c.model << " " << c.needs.capabilities;
        EXPECT_EQ(choice.chosen, std::string(c.model) != "bare") << c.model;
    }
}

// Thirty-one models share one provider, so the plain auto chain stops at 24. With a tools need,
// zz-tools, which sorts after every plain model by id, is still found because the fit filter runs
// before the cut.
TEST_F(FittingChoice, AutoChainIsCutAfterTheFitFilter) {
    provider("p", 0);
    key("p");
    for (int i = 0; i < 30; ++i) catalogModel("plain" + std::to_string(100 + i), "[]", 131072, "p");
    catalogModel("zz-tools", R"(["tools"])", 131072, "p");
    EXPECT_EQ(candidates("auto").size(), 24u);
    EXPECT_EQ(route(choose("auto", {kCapTools, 10, 0}).list), (std::vector<std::string>{"p/zz-tools"}));
}

}  // namespace
}  // namespace ombrix::router
