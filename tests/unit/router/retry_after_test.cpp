// The waits an answer's Retry-After carries: read from upstreams' headers in every form they
// use, and worked out from the local windows.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "router/relay/retry_after.hpp"
#include "store_fixture.hpp"

namespace ombrix::router::testing {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kNow = 784111777;

// Delay-seconds must be a positive integer of at most 86400 after trimming spaces. A date must be
// GMT, in one of HTTP's three forms, after kNow and not too far ahead. It gives its distance from
// kNow: 08:51:37 less 08:49:37 is 120.
TEST(RetryAfter, HeaderForms) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"120", 120},
        {"  7 ", 7},
        {"0", std::nullopt},    // no wait at all
        {"-5", std::nullopt},   // negative
        {"1.5", std::nullopt},  // not delay-seconds
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"86400", 86400},                                 // plausible; the cap comes later
        {"86401", std::nullopt},                          // huge
        {"99999999999999999999999", std::nullopt},        // beyond any integer
        {"Sun, 06 Nov 1994 08:51:37 GMT", 120},           // IMF-fixdate
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60},           // RFC 850
        {"Sun Nov  6 08:49:47 1994", 10},                 // asctime
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // now: nothing to wait for
        {"Sat, 05 Nov 1994 08:49:37 GMT", std::nullopt},  // past
        {"Sun, 06 Nov 1994 08:51:37 CET", std::nullopt},  // HTTP dates are GMT only
        {"Sun, 06 Nov 2094 08:51:37 GMT", std::nullopt},  // a century away
    };
    for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, kNow), c.want) << "Retry-After: " << c.value;
}

// Units go h, m, s, ms in that order, rounded up to whole seconds. So 20ms gives 1, 179.56 s gives
// 180, and 3723.5 s gives 3724. A bare number is seconds unless it reads as a Unix time counted
// from kNow: 784111837 less 784111777 is 60. A past time or 48 hours gives nullopt.
TEST(RetryAfter, RateLimitResetForms) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"1s", 1},
        {"20ms", 1},
        {"6m0s", 360},
        {"1h2m3.5s", 3724},
        {"2m59.56s", 180},
        {"30", 30},
        {"0.5", 1},
        {"784111837", 60},  // a Unix time
        {"0s", std::nullopt},
        {"-3", std::nullopt},
        {"1s2m", std::nullopt},
        {"5x", std::nullopt},
        {"s", std::nullopt},
        {"", std::nullopt},
        {"48h", std::nullopt},
        {"784111000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRateLimitReset(c.value, kNow), c.want) << "reset: " << c.value;
}

// A valid Retry-After wins wherever it sits, capped at 3600. Otherwise the reset headers decide,
// with names matched regardless of case. With no remaining header the earliest reset is taken (5
// over 360). When a remaining header reads 0, that window's reset is taken instead: tokens, 6m0s =
// 360. A bare reset is a Unix time: 784111797 less kNow is 20.
TEST(RetryAfter, UpstreamAnswers) {
    using H = std::vector<net::Header>;
    struct Case {
        const char* name;
        H headers;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"none", {{"Content-Type", "application/json"}}, std::nullopt},
        {"seconds", {{"retry-after", "30"}}, 30},
        {"capped at an hour", {{"Retry-After", "7200"}}, 3600},
        {"Retry-After wins", {{"x-ratelimit-reset-requests", "5s"}, {"Retry-After", "40"}}, 40},
        {"bad Retry-After falls back", {{"Retry-After", "later"}, {"x-ratelimit-reset-requests", "5s"}}, 5},
        {"earliest reset without remaining",
         {{"x-ratelimit-reset-requests", "5s"}, {"x-ratelimit-reset-tokens", "6m0s"}},
         5},
        {"the exhausted one",
         {{"x-ratelimit-remaining-requests", "12"},
          {"x-ratelimit-remaining-tokens", "0"},
          {"X-RateLimit-Reset-Requests", "5s"},
          {"x-ratelimit-reset-tokens", "6m0s"}},
         360},
        {"bare reset", {{"x-ratelimit-reset", "784111797"}}, 20},
        {"all bad", {{"Retry-After", "-1"}, {"x-ratelimit-reset-requests", "never"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(upstreamWait(c.headers, kNow), c.want) << c.name;
}

// With the second argument set the wait runs to the next minute: 10:30:20 gives 40 and 23:59:59
// gives 1. With the third set it runs to local midnight, which wins when both are set. WindowSkips
// keeps the smallest wait whatever the order of noting. Noting room{} changes neither the count
// nor the wait.
TEST(RetryAfter, LocalWindowsFreeAtTheMinuteAndAtMidnight) {
    const std::int64_t now = localTime(2024, 1, 15, 10, 30, 20);
    const std::int64_t midnight = localTime(2024, 1, 16, 0, 0, 0);
    EXPECT_EQ(localWindowWait(now, false, false), 0);
    EXPECT_EQ(localWindowWait(now, true, false), 40);
    EXPECT_EQ(localWindowWait(now, false, true), midnight - now);
    EXPECT_EQ(localWindowWait(now, true, true), midnight - now);
    EXPECT_EQ(localWindowWait(localTime(2024, 1, 15, 23, 59, 59), true, false), 1);

    WindowSkips skips;
    Admission full{{1, 0, 0}, false, false, 40};
    Admission day{{0, 1, 0}, false, false, 3000};
    Admission room{};
    skips.note(day);
    skips.note(full);
    EXPECT_EQ(skips.skipped, 2u);
    EXPECT_EQ(skips.earliest, 40);
    skips.note(room);
    EXPECT_EQ(skips.skipped, 2u);
    EXPECT_EQ(skips.earliest, 40);
}

}  // namespace
}  // namespace ombrix::router::testing
