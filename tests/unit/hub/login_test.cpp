// Login bodies, session expiry, and the limits on logins: failure windows, address keys
// and the password-check gate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>

#include "hub/handlers.hpp"
#include "hub/login_limits.hpp"

using namespace ombrix::hub;

// Member names match in any letter case, and when a name appears twice the later value wins.
// Missing or null members become "". A body that is not a JSON object, or has a non-string,
// non-null name or password, gives nullopt.
TEST(ParseLoginBody, MemberNamesInAnyCase) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<LoginRequest> want;
    };
    const Case cases[] = {
        {"lower case", R"({"username":"admin","password":"pw"})", LoginRequest{"admin", "pw"}},
        {"capitals", R"({"USERNAME":"admin","PASSWORD":"pw"})", LoginRequest{"admin", "pw"}},
        {"mixed case", R"({"UserName":"admin","passWord":"pw"})", LoginRequest{"admin", "pw"}},
        {"later spelling wins", R"({"username":"a","Username":"b","password":"p"})", LoginRequest{"b", "p"}},
        {"missing members are empty", R"({})", LoginRequest{"", ""}},
        {"null members are empty", R"({"username":null,"password":"p"})", LoginRequest{"", "p"}},
        {"other members ignored", R"({"username":"a","password":"p","remember":true,"x":[1]})", LoginRequest{"a", "p"}},
        {"empty body", "", std::nullopt},
        {"not JSON", "username=a&password=p", std::nullopt},
        {"JSON null", "null", std::nullopt},
        {"array", R"(["a","p"])", std::nullopt},
        {"number for a name", R"({"username":5,"password":"p"})", std::nullopt},
        {"object for a password", R"({"username":"a","password":{"p":1}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseLoginBody(c.body);
        // Presence is compared first. continue then skips the member checks for bodies that were
        // refused.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->username, c.want->username);
        EXPECT_EQ(got->password, c.want->password);
    }
}

// sessionValid takes the expiry and the current time. It holds while now <= expiry, so a session
// made at login lasts kSessionSeconds, 43200 s, including the last second.
TEST(SessionValid, UpToAndIncludingTheExpiry) {
    const std::int64_t login = 1'700'000'000;
    const std::int64_t expiry = login + kSessionSeconds;
    EXPECT_EQ(kSessionSeconds, 12 * 3600);
    EXPECT_TRUE(sessionValid(expiry, login));
    EXPECT_TRUE(sessionValid(expiry, expiry));
    EXPECT_FALSE(sessionValid(expiry, expiry + 1));
}

// ---------------------------------------------------------------- login limits

// The store hands over a key's failures within the window, newest first; the refusal is
// worked out from those alone.
TEST(BlockedSeconds, RefusesAfterTheLimitUntilTheOldestOfTheLastFewLeavesTheWindow) {
    const std::int64_t t0 = 1'700'000'000;
    struct Case {
        const char* name;
        std::vector<std::int64_t> newestFirst;
        std::int64_t now;
        std::int64_t want;
    };
    // Worked: in "spread out", the oldest of the newest five is t0, so refusal lasts until t0+900,
    // and at t0+400 that leaves 500. In "only the newest five count", the oldest of the newest
    // five is t0+100, giving t0+1000-(t0+900)=100. Failures stamped ahead give t0+10+900-t0=910.
    const Case cases[] = {
        {"no failures", {}, t0, 0},
        {"four failures are allowed", {t0, t0, t0, t0}, t0, 0},
        {"the fifth refuses for the whole window", {t0, t0, t0, t0, t0}, t0, 900},
        {"the last refused second", {t0, t0, t0, t0, t0}, t0 + 899, 1},
        {"the window has passed", {t0, t0, t0, t0, t0}, t0 + 900, 0},
        {"spread out: until the oldest of five is old", {t0 + 400, t0 + 300, t0 + 200, t0 + 100, t0}, t0 + 400, 500},
        {"only the newest five count", {t0 + 900, t0 + 400, t0 + 300, t0 + 200, t0 + 100, t0}, t0 + 900, 100},
        {"failures out of the window do not count", {t0 + 400, t0 + 300, t0 + 200, t0 + 100, t0 - 900}, t0 + 400, 0},
        {"failures stamped ahead of the clock count", {t0 + 10, t0 + 10, t0 + 10, t0 + 10, t0 + 10}, t0, 910},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(blockedSeconds(c.newestFirst, 5, 900, c.now), c.want);
    }
    // With limit 2 and window 60, the oldest of the last two is t0. It leaves the window at t0+60,
    // which is 30 s after now.
    EXPECT_EQ(blockedSeconds(std::vector<std::int64_t>{t0, t0}, 2, 60, t0 + 30), 30) << "limit and window as given";
    EXPECT_EQ(kFailureLimit, 5u);
    EXPECT_EQ(kFailureWindowSeconds, 15 * 60);
}

// IPv4 addresses are their own key. An IPv6 address keeps its first 64 bits, written with "::/64",
// so every address in one /64 shares a key. Empty or unparseable text is returned as given.
TEST(AddressKey, IPv6CountsByItsSlash64) {
    struct Case {
        const char* ip;
        const char* key;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(addressKey(c.ip), c.key);
    }
}

namespace {

// Jobs that hold their thread until the test lets them go, counting how many run at once.
struct Probe {
    // Every field is read and written only under m. running counts jobs inside held now, most
    // keeps the peak of running, and ran counts jobs that have returned.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    int most = 0;
    int ran = 0;
};

// Bumps running and records the peak, then wakes the test so it can see the new count. It blocks
// its thread until release is set, giving up after 60 s so a broken gate cannot hang the run, and
// returns i so the caller can tell which job produced a result.
int held(Probe* p, int i) {
    std::unique_lock lk(p->m);
    p->most = std::max(p->most, ++p->running);
    p->cv.notify_all();
    p->cv.wait_for(lk, std::chrono::seconds(60), [p] { return p->release; });
    --p->running;
    ++p->ran;
    return i;
}

// finished is set only after gate->run has produced its answer. value stays empty when the gate
// turned the job away.
struct Outcome {
    bool finished = false;
    std::optional<int> value;
};

// The job only captures the probe and its index. The awaited result of gate->run is stored before
// finished, so a finished outcome always carries its final value.
ombrix::net::awaitable<void> submit(HashGate* gate, Probe* probe, int i, Outcome* out) {
    auto job = [probe, i] { return held(probe, i); };
    out->value = co_await gate->run(job);
    out->finished = true;
}

}  // namespace

// With HashGate(2, 3), the test expects two jobs running at once, three waiting, and any further
// job refused without running.
TEST(HashGate, RunsTwoAtATimeAndTurnsAwayPastTheQueue) {
    HashGate gate(2, 3);
    Probe probe;
    boost::asio::io_context io;
    std::vector<Outcome> results(7);
    for (int i = 0; i < 7; ++i) {
        // Each coroutine writes to its own element of results. The vector was sized before the
        // loop, so these pointers stay valid.
        auto start = [&gate, &probe, i, out = &results[i]] { return submit(&gate, &probe, i, out); };
        boost::asio::co_spawn(io, std::move(start), boost::asio::detached);
    }
    // held blocks until release, so the two running jobs must be on threads other than this one,
    // or poll would never return.
    io.poll();  // every task asks for its place: two run, three wait, two are turned away at once
    {
        std::unique_lock lk(probe.m);
        // The wait runs until both held jobs have started. ASSERT ends the test if they never do,
        // rather than checking a gate that never filled.
        ASSERT_TRUE(probe.cv.wait_for(lk, std::chrono::seconds(60), [&] { return probe.running == 2; }));
        EXPECT_EQ(probe.ran, 0);
    }
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        // Tasks 5 and 6 came after the two running and three queued places were taken. They are
        // already finished, with no value; the other five are still pending.
        EXPECT_EQ(results[i].finished, i >= 5);
        EXPECT_FALSE(results[i].value.has_value());
    }
    {
        // release is set under the mutex so the waiting predicate in held cannot miss it.
        std::lock_guard lk(probe.m);
        probe.release = true;
    }
    probe.cv.notify_all();
    // run_for resumes each coroutine as its job completes, which starts the queued ones. It
    // returns once no work is left, or after 60 s.
    io.run_for(std::chrono::seconds(60));
    // A peak of two shows the three queued jobs only started as running ones finished. Five runs
    // means the two refused jobs never ran.
    EXPECT_EQ(probe.most, 2);
    EXPECT_EQ(probe.ran, 5);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].finished);
        EXPECT_EQ(results[i].value, i < 5 ? std::optional<int>(i) : std::nullopt);
    }

    // The places are given back: a later check runs.
    io.restart();
    Outcome later;
    auto again = [&gate, &probe, out = &later] { return submit(&gate, &probe, 9, out); };
    boost::asio::co_spawn(io, std::move(again), boost::asio::detached);
    io.run_for(std::chrono::seconds(60));
    // release is already true, so held returns at once. A value of 9 shows the gate accepts work
    // after the earlier seven have left it.
    EXPECT_EQ(later.value, 9);
}
