#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "state_fixture.hpp"

namespace ombrix::router {
namespace {

using testing::route;

// The state over a store with providers p (sort 0, rpm 2, tpm 100) and q (sort 1, no limits),
// both keyed, serving model m.
class State : public testing::StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        exec(
            "INSERT INTO rt_providers (id, name, kind, base_url, sort) VALUES ('p', 'P', 'openai', "
            "'https://p.example', 0)");
        exec(
            "INSERT INTO rt_providers (id, name, kind, base_url, sort) VALUES ('q', 'Q', 'openai', "
            "'https://q.example', 1)");
        exec("INSERT INTO rt_models (id, maker, user_enabled) VALUES ('m', 'maker', 1)");
        exec(
            "INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm) VALUES ('m', 'p', 'up-m', "
            "2, 0, 100)");
        exec(
            "INSERT INTO rt_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm) VALUES ('m', 'q', 'up-m', "
            "0, 0, 0)");
        exec("INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('p', 'sk-p'), ('q', 'sk-q')");
        startState();
    }
    std::vector<Upstream> candidates(const std::string& model = "m") { return StateTest::candidates(model); }
    Upstream candidate(const std::string& provider) { return StateTest::candidate("m", provider); }
};

// Admission takes its slot in memory at once; the store hears of a slot only when the
// request is settled, in the same entry as its log row, and never of one given back.
TEST_F(State, SlotsAreTakenInMemoryAndWrittenWithTheirLogRow) {
    const Upstream p = candidate("p");
    Admission first = state->admit(p, true);
    Admission second = state->admit(p, true);
    const Admission third = state->admit(p, true);
    EXPECT_TRUE(first.room);
    EXPECT_TRUE(second.room);
    EXPECT_FALSE(third.room) << "rpm 2 is full before anything was answered";
    EXPECT_EQ(std::string(third.window), "minute");
    EXPECT_EQ(stored("SELECT COUNT(*) FROM rt_usage"), 0) << "nothing written for open slots";

    state->release(p, second);
    EXPECT_EQ(state->windows("p").minuteRequests, 1);
    EXPECT_TRUE(state->admit(p, false).room);

    Settlement s{{{p.ProviderID, first.slotMinute, first.slotDay}}, p.ProviderID, 60, 40};
    state->settle(std::move(s), LogRow{.model = "m", .provider = "p", .status = 200});
    EXPECT_EQ(state->windows("p").minuteTokens, 100);
    EXPECT_FALSE(state->admit(p, false).room) << "the answer's tokens reached tpm 100";
    EXPECT_EQ(state->queued(), 1u);
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'p'"), 1);
    EXPECT_EQ(count("SELECT tokens_in + tokens_out FROM rt_usage WHERE provider_id = 'p'"), 100);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_logs WHERE provider = 'p'"), 1);

    now += 60;  // a new minute: the minute window is empty again, the day keeps its count
    EXPECT_TRUE(state->admit(p, false).room);
    EXPECT_EQ(state->windows("p").dayRequests, 1);
}

// A log row is cut before it is queued: a client's huge model name or an upstream's huge
// error text never reaches the queue or the store whole, and a cut keeps characters whole.
TEST_F(State, LogRowsAreCutBeforeTheyAreQueued) {
    const std::string longName = "m" + std::string(300, 'x');
    // 255 bytes of ASCII, then a three-byte character across the 256th byte.
    const std::string cutInside = std::string(255, 'a') + "\xE4\xB8\xAD" + "tail";
    std::string longError;
    for (int i = 0; i < 1000; ++i) longError += "\xE4\xB8\xAD";  // 3000 bytes
    state->settle(
        Settlement{},
        LogRow{.model = longName, .provider = "p", .upstreamModel = cutInside, .status = 502, .error = longError});
    EXPECT_EQ(stored("SELECT COUNT(*) FROM rt_logs"), 1);
    EXPECT_EQ(count("SELECT length(CAST(model AS BLOB)) FROM rt_logs"), 256);
    EXPECT_EQ(count("SELECT length(CAST(upstream_model AS BLOB)) FROM rt_logs"), 255);
    EXPECT_EQ(count("SELECT length(CAST(error AS BLOB)) FROM rt_logs"), 2046) << "682 whole characters";
    EXPECT_EQ(count("SELECT length(error) FROM rt_logs"), 682);
}

// A batch that cannot take the write lock is written not at all: its entries stay queued in
// order, the kept windows go on counting them (also across a read of the store), and once
// the lock is free every count, token and log row arrives exactly once.
TEST_F(State, BatchWaitsWholeWhileTheWriteLockIsHeldElsewhere) {
    const Upstream p = candidate("p");
    const Upstream q = candidate("q");
    SQLite::Database other(dir.file("router.db"), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");  // another program holds the write lock
    constexpr int kRequests = 4;    // two each: p allows 2 a minute
    for (int i = 0; i < kRequests; ++i) {
        const Upstream& up = i % 2 ? q : p;
        Admission a = state->admit(up, true);
        ASSERT_TRUE(a.room) << i;
        state->settle(Settlement{{{up.ProviderID, a.slotMinute, a.slotDay}}, up.ProviderID, 3, 2},
                      LogRow{.model = "m", .provider = up.ProviderID, .status = 200});
    }
    state->markFailure(q);
    // A store job tries the batch first: refused by the lock, it is rolled back and kept.
    auto job = [](Store&) { return 1; };
    EXPECT_EQ(run(state->db(job)), 1) << "the job itself is not held up";
    // Read on the other connection: the store thread may be retrying on its own meanwhile.
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM rt_logs").getInt64(), 0);
    EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM rt_usage").getInt64(), 0);
    // A read of the store meanwhile keeps what the store lacks.
    state->invalidate();
    (void)candidates();
    EXPECT_EQ(state->windows("p").minuteRequests, kRequests / 2);
    EXPECT_EQ(state->windows("p").minuteTokens, kRequests / 2 * 5);
    EXPECT_EQ(state->windows("q").dayRequests, kRequests / 2);

    other.exec("COMMIT");
    EXPECT_EQ(stored("SELECT COUNT(*) FROM rt_logs"), kRequests);
    EXPECT_EQ(state->queued(), 0u);
    EXPECT_EQ(count("SELECT SUM(requests) FROM rt_usage"), kRequests);
    EXPECT_EQ(count("SELECT SUM(tokens_in + tokens_out) FROM rt_usage"), kRequests * 5);
    EXPECT_EQ(count("SELECT SUM(requests) FROM rt_daily_usage"), kRequests);
    EXPECT_EQ(count("SELECT error_streak FROM rt_endpoints WHERE provider_id = 'q'"), 1);
    state->invalidate();
    (void)candidates();
    EXPECT_EQ(state->windows("p").minuteRequests, kRequests / 2) << "read back once, not twice";
}

// Around the fall-back to standard time the local minute keys repeat (01:00 to 01:59 in New
// York), while the kept windows tell minutes apart by UTC: a full minute never carries over
// into the repeated one, the first minutes after the change count normally, the stored
// keys stay local, and the day stays one local calendar day.
TEST_F(State, MinuteWindowsAcrossTheFallBackToStandardTime) {
    const char* oldTz = std::getenv("TZ");
    const std::string keepTz = oldTz ? oldTz : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    struct Step {
        const char* name;
        std::int64_t at;      // Unix seconds
        const char* minute;   // the local key the store keeps
        std::int64_t before;  // the kept minute count before this step's admissions
        int admitted;         // of three admissions with rpm 2
    };
    const Step steps[] = {
        {"01:30:10 EDT", 1793511010, "202611010130", 0, 2},
        {"01:59:30 EDT", 1793512770, "202611010159", 0, 2},
        {"01:00:10 EST, a key before the last", 1793512810, "202611010100", 0, 2},
        {"01:30:10 EST, the first key again", 1793514610, "202611010130", 0, 2},
    };
    const Upstream p = candidate("p");
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        now = st.at;
        EXPECT_EQ(clock::minuteKey(now), st.minute);
        EXPECT_EQ(clock::dayKey(now), "2026-11-01");
        EXPECT_EQ(state->windows("p").minuteRequests, st.before);
        int admitted = 0;
        for (int i = 0; i < 3; ++i) {
            Admission a = state->admit(p, true);
            if (!a.room) continue;
            ++admitted;
            state->settle(Settlement{{{p.ProviderID, a.slotMinute, a.slotDay}}, "", 0, 0});
        }
        EXPECT_EQ(admitted, st.admitted);
        EXPECT_EQ(state->windows("p").minuteRequests, 2);
    }
    EXPECT_EQ(state->windows("p").dayRequests, 8);
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202611010130'"), 4)
        << "both passes of 01:30 under the one local key";
    EXPECT_EQ(count("SELECT requests FROM rt_usage WHERE provider_id = 'p' AND minute = '202611010100'"), 2);
    EXPECT_EQ(count("SELECT requests FROM rt_daily_usage WHERE provider_id = 'p' AND day = '2026-11-01'"), 8);
    if (oldTz) setenv("TZ", keepTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// A read of the state from the store (after an edit elsewhere) keeps the slots still open,
// the changes still queued and those queued while the read was out, each exactly once.
TEST_F(State, ReadingAgainKeepsOpenSlotsAndQueuedChanges) {
    const Upstream p = candidate("p");
    const Upstream q = candidate("q");
    const Admission open = state->admit(p, true);
    const Admission settled = state->admit(p, true);
    for (int i = 0; i < 3; ++i) state->markFailure(q);
    EXPECT_EQ(route(candidates()), (std::vector<std::string>{"p/m"})) << "the third failure cools q";
    // Everything so far written and the flush timer run out, so that the read's own store
    // job is the next to take the queue.
    state->waitForStore();
    io.restart();
    io.run_for(4 * RouterState::kFlushInterval);

    // The gate: another connection holds the store's write lock, so the read's job, once it
    // has taken the queue, waits in writing it, before it reads.
    SQLite::Database other(dir.file("router.db"), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    state->settle(
        Settlement{{{p.ProviderID, settled.slotMinute, settled.slotDay}}, "", 0, 0});  // queued before the read
    state->invalidate();
    auto reading = boost::asio::co_spawn(io, state->candidates("m"), boost::asio::use_future);
    io.restart();
    io.poll();
    for (int i = 0; i < 500 && state->queued() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state->queued(), 0u) << "the read's job never took the queue";
    // Settled while the read is held: in no row it reads, so only the replay keeps it.
    state->settle(Settlement{{}, "p", 30, 0});
    EXPECT_NE(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the read was not held";
    other.exec("ROLLBACK");
    for (int i = 0; i < 1000 && reading.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(route(reading.get()), (std::vector<std::string>{"p/m"}));
    EXPECT_EQ(state->windows("p").minuteRequests, 2);
    EXPECT_EQ(state->windows("p").minuteTokens, 30);
    EXPECT_FALSE(state->admit(p, false).room);

    state->release(p, open);
    EXPECT_EQ(state->windows("p").minuteRequests, 1);
    EXPECT_EQ(stored("SELECT requests FROM rt_usage WHERE provider_id = 'p'"), 1);
    EXPECT_EQ(count("SELECT tokens_in FROM rt_usage WHERE provider_id = 'p'"), 30);
    EXPECT_EQ(count("SELECT error_streak FROM rt_endpoints WHERE provider_id = 'q'"), 3);

    now += kCooldownSeconds + 1;
    state->clearFailure(q);
    EXPECT_EQ(route(candidates()), (std::vector<std::string>{"p/m", "q/m"}));
    EXPECT_EQ(stored("SELECT error_streak FROM rt_endpoints WHERE provider_id = 'q'"), 0);
}

// The kept lists and limits stay until something changes the file: another connection, a
// store job that writes, or direct access; each is seen by the very next choice.
TEST_F(State, KeptChoiceFollowsEveryWrite) {
    ASSERT_EQ(route(candidates()), (std::vector<std::string>{"p/m", "q/m"}));
    EXPECT_EQ(state->admit(candidate("p"), false).limits.rpm, 2);

    SQLite::Database other(dir.file("router.db"), SQLite::OPEN_READWRITE);
    struct Case {
        const char* name;
        const char* sql;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"key removed", "DELETE FROM rt_provider_keys WHERE provider_id = 'p'", {"q/m", "p/m"}},
        {"key back", "INSERT INTO rt_provider_keys (provider_id, api_key) VALUES ('p', 'sk-new')", {"p/m", "q/m"}},
        {"provider order", "UPDATE rt_providers SET sort = 5 WHERE id = 'p'", {"q/m", "p/m"}},
        {"cooling down", "UPDATE rt_endpoints SET cooldown_until = 1e12 WHERE provider_id = 'q'", {"p/m"}},
        {"model off", "UPDATE rt_models SET user_enabled = 0", {}},
        {"model on", "UPDATE rt_models SET user_enabled = 1", {"p/m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        other.exec(c.sql);
        EXPECT_EQ(route(candidates()), c.want);
    }
    EXPECT_EQ(candidate("p").APIKey, "sk-new");
    other.exec("UPDATE rt_endpoints SET rpm = 1 WHERE provider_id = 'p'");
    EXPECT_EQ(state->admit(candidate("p"), false).limits.rpm, 1) << "limits edited elsewhere";

    // A window filled by hand elsewhere counts too.
    other.exec("INSERT INTO rt_usage (provider_id, minute, requests, tokens_in, tokens_out) VALUES ('p', '" +
               clock::minuteKey(now) + "', 1, 0, 0)");
    EXPECT_FALSE(state->admit(candidate("p"), false).room);

    auto edit = [](Store& s) { s.db.exec("UPDATE rt_endpoints SET cooldown_until = 0 WHERE provider_id = 'q'"); };
    run(state->db(edit));
    EXPECT_EQ(route(candidates()), (std::vector<std::string>{"q/m", "p/m"})) << "a store job's write";
    state->storeNow().db.exec("DELETE FROM rt_endpoints WHERE provider_id = 'p'");
    EXPECT_EQ(route(candidates()), (std::vector<std::string>{"q/m"})) << "direct access";
}

TEST_F(State, AutoChainReadsTheKeptWindows) {
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"p/m", "q/m"}));
    const Upstream p = candidate("p");
    state->admit(p, true);
    state->admit(p, true);
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"q/m"})) << "p's minute is full";
    now += 60;
    EXPECT_EQ(route(candidates("auto")), (std::vector<std::string>{"p/m", "q/m"}));
}

// The queue is written when 256 entries wait (without waiting for the timer), when the
// 250 ms timer fires, and whole when the state goes.
TEST_F(State, QueueIsWrittenByCountByTimeAndAtTheEnd) {
    const Upstream p = candidate("p");
    for (std::size_t i = 0; i + 1 < RouterState::kFlushRows; ++i)
        state->settle({}, LogRow{.model = "m", .status = 200});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(state->queued(), RouterState::kFlushRows - 1) << "the timer runs on the I/O thread, which is idle";
    state->settle({}, LogRow{.model = "m", .status = 200});
    for (int i = 0; i < 500 && state->queued() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state->queued(), 0u);

    state->markFailure(p);
    for (int i = 0; i < 100 && state->queued() != 0; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state->queued(), 0u) << "written by the timer";

    state->settle({}, LogRow{.model = "last", .status = 200});
    state.reset();
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_logs"), 257);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rt_logs WHERE model = 'last'"), 1);
    EXPECT_EQ(count("SELECT error_streak FROM rt_endpoints WHERE provider_id = 'p'"), 1);
}

}  // namespace
}  // namespace ombrix::router
