// The catalog route's version check: one read per period shared by every request, none
// while one runs, at once after a local publish; and the stored form of session tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hub/sessions.hpp"
#include "hub/version_check.hpp"

using namespace ombrix::hub;
using namespace std::chrono_literals;

TEST(VersionCheck, OneReadPerPeriod) {
    VersionCheck check(1000ms);
    const auto t0 = VersionCheck::Clock::time_point{} + 100h;
    EXPECT_FALSE(check.settled());
    ASSERT_TRUE(check.claim(t0)) << "the first request reads";
    EXPECT_FALSE(check.claim(t0)) << "not while that read runs";
    EXPECT_FALSE(check.claim(t0 + 5s)) << "a slow read is not doubled";
    check.finish(true);
    EXPECT_TRUE(check.settled());
    // The period runs from the start of the last read.
    struct Case {
        std::chrono::milliseconds at;
        bool claims;
    };
    const Case steps[] = {{500ms, false},  {999ms, false},  {1000ms, true},
                          {1500ms, false}, {1999ms, false}, {2000ms, true}};
    for (const auto& c : steps) {
        SCOPED_TRACE(c.at.count());
        EXPECT_EQ(check.claim(t0 + c.at), c.claims);
        if (c.claims) check.finish(true);
    }
}

TEST(VersionCheck, FailedReadsKeepThePeriodAndLeaveItUnsettled) {
    VersionCheck check(1000ms);
    const auto t0 = VersionCheck::Clock::time_point{} + 100h;
    ASSERT_TRUE(check.claim(t0));
    check.finish(false);
    EXPECT_FALSE(check.settled());
    EXPECT_FALSE(check.claim(t0 + 999ms)) << "a failing store is not asked more often";
    ASSERT_TRUE(check.claim(t0 + 1000ms));
    check.finish(true);
    EXPECT_TRUE(check.settled());
    ASSERT_TRUE(check.claim(t0 + 2000ms));
    check.finish(false);
    EXPECT_TRUE(check.settled()) << "once settled, stays so";
}

TEST(VersionCheck, ExpireMakesTheNextClaimImmediate) {
    VersionCheck check(1000ms);
    const auto t0 = VersionCheck::Clock::time_point{} + 100h;
    ASSERT_TRUE(check.claim(t0));
    check.finish(true);
    check.expire();
    ASSERT_TRUE(check.claim(t0 + 1ms));
    check.expire();
    EXPECT_FALSE(check.claim(t0 + 2ms)) << "expiring does not end a read that runs";
    check.finish(true);
    EXPECT_TRUE(check.claim(t0 + 3ms));
    check.finish(true);
}

// Many threads asking at once in one period: exactly one reads.
TEST(VersionCheck, ConcurrentRequestsShareOneRead) {
    VersionCheck check(1000ms);
    const auto t0 = VersionCheck::Clock::time_point{} + 100h;
    std::atomic<int> claimed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 100; ++k) {
                if (check.claim(t0 + std::chrono::milliseconds(i))) claimed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(claimed.load(), 1);
}

TEST(SessionTokenHash, IsTheHexSha256OfTheToken) {
    // SHA-256 of "abc" and of the empty text, the standard's test vectors.
    EXPECT_EQ(sessionTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sessionTokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(sessionTokenHash("a"), sessionTokenHash("A"));
}
