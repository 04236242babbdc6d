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
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->username, c.want->username);
        EXPECT_EQ(got->password, c.want->password);
    }
}

TEST(SessionValid, UpToAndIncludingTheExpiry) {
    const std::int64_t login = 1'700'000'000;
    const std::int64_t expiry = login + kSessionSeconds;
    EXPECT_EQ(kSessionSeconds, 12 * 3600);
    EXPECT_TRUE(sessionValid(expiry, login));
    EXPECT_TRUE(sessionValid(expiry, expiry));
    EXPECT_FALSE(sessionValid(expiry, expiry + 1));
}

// ---------------------------------------------------------------- login limits

TEST(FailureWindow, RefusesAfterTheLimitUntilTheWindowPasses) {
    FailureWindow w(5, 900);
    const std::int64_t t0 = 1'700'000'000;
    for (int i = 0; i < 4; ++i) w.recordFailure("a", t0);
    EXPECT_EQ(w.blockedFor("a", t0), 0) << "four failures are allowed";
    w.recordFailure("a", t0);
    EXPECT_EQ(w.blockedFor("a", t0), 900);
    EXPECT_EQ(w.blockedFor("a", t0 + 899), 1);
    EXPECT_EQ(w.blockedFor("a", t0 + 900), 0) << "the window has passed";
    EXPECT_EQ(w.blockedFor("b", t0), 0) << "each key counts on its own";

    // Spread out: refused until the oldest of the last five leaves the window.
    FailureWindow s(5, 900);
    for (int i = 0; i < 5; ++i) s.recordFailure("a", t0 + 100 * i);
    EXPECT_EQ(s.blockedFor("a", t0 + 400), 500);
    EXPECT_EQ(s.blockedFor("a", t0 + 900), 0);
    s.recordFailure("a", t0 + 900);
    EXPECT_EQ(s.blockedFor("a", t0 + 900), 100) << "the failure at +100 is now the oldest of five";

    // A success starts afresh.
    s.clear("a");
    EXPECT_EQ(s.blockedFor("a", t0 + 900), 0);
}

TEST(FailureWindow, RemembersABoundedNumberOfKeys) {
    const std::int64_t t0 = 1'700'000'000;
    FailureWindow w(2, 900, 2);
    w.recordFailure("old", t0);
    w.recordFailure("old", t0);
    w.recordFailure("mid", t0 + 10);
    w.recordFailure("mid", t0 + 10);
    w.recordFailure("new", t0 + 20);
    EXPECT_EQ(w.blockedFor("mid", t0 + 20), 890);
    EXPECT_EQ(w.blockedFor("old", t0 + 20), 0) << "the key whose last failure is oldest makes room";
    // Keys whose failures left the window go first.
    w.recordFailure("late", t0 + 2000);
    w.recordFailure("late", t0 + 2000);
    EXPECT_EQ(w.blockedFor("late", t0 + 2000), 900);
}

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
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int running = 0;
    int most = 0;
    int ran = 0;
};

int held(Probe* p, int i) {
    std::unique_lock lk(p->m);
    p->most = std::max(p->most, ++p->running);
    p->cv.notify_all();
    p->cv.wait_for(lk, std::chrono::seconds(60), [p] { return p->release; });
    --p->running;
    ++p->ran;
    return i;
}

struct Outcome {
    bool finished = false;
    std::optional<int> value;
};

ombrix::net::awaitable<void> submit(HashGate* gate, Probe* probe, int i, Outcome* out) {
    auto job = [probe, i] { return held(probe, i); };
    out->value = co_await gate->run(job);
    out->finished = true;
}

}  // namespace

TEST(HashGate, RunsTwoAtATimeAndTurnsAwayPastTheQueue) {
    HashGate gate(2, 3);
    Probe probe;
    boost::asio::io_context io;
    std::vector<Outcome> results(7);
    for (int i = 0; i < 7; ++i) {
        auto start = [&gate, &probe, i, out = &results[i]] { return submit(&gate, &probe, i, out); };
        boost::asio::co_spawn(io, std::move(start), boost::asio::detached);
    }
    io.poll();  // every task asks for its place: two run, three wait, two are turned away at once
    {
        std::unique_lock lk(probe.m);
        ASSERT_TRUE(probe.cv.wait_for(lk, std::chrono::seconds(60), [&] { return probe.running == 2; }));
        EXPECT_EQ(probe.ran, 0);
    }
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].finished, i >= 5);
        EXPECT_FALSE(results[i].value.has_value());
    }
    {
        std::lock_guard lk(probe.m);
        probe.release = true;
    }
    probe.cv.notify_all();
    io.run_for(std::chrono::seconds(60));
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
    EXPECT_EQ(later.value, 9);
}
