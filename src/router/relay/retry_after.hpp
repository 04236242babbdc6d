// How long to wait before a rate-limited upstream or a full local window has room again,
// in whole seconds, as clients' retry logic reads it from Retry-After.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/exchange.hpp"
#include "router/relay/select.hpp"

namespace ombrix::router {

// An upstream's own wait is honoured up to an hour; a figure beyond a day is taken as
// nonsense and ignored, so the ordinary failure rules apply instead.
inline constexpr std::int64_t kMaxUpstreamWait = 3600;
inline constexpr std::int64_t kImplausibleWait = 86400;

// One Retry-After value: delay-seconds or an HTTP date. Seconds from `now`, or nullopt
// for anything else, for a date already past and for a wait of zero.
std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t now);
// One x-ratelimit-reset-* value: a duration such as "20ms", "1.5s", "6m0s" or "1h2m3s", a
// plain number of seconds, or (any number beyond a day) a Unix time. Seconds from `now`, rounded up, or nullopt.
std::optional<std::int64_t> parseRateLimitReset(std::string_view value, std::int64_t now);

// The wait an upstream's 429 or 503 answer asks for, capped at kMaxUpstreamWait: its
// Retry-After when that is valid, else the x-ratelimit-reset-* figures (the latest of the
// ones whose x-ratelimit-remaining-* partner is 0, or the earliest when none says so).
// nullopt when the answer names no usable wait.
std::optional<std::int64_t> upstreamWait(const std::vector<net::Header>& headers, std::int64_t now);

// For a successful answer: the wait until the reset of a rate limit that the answer says
// is used up (an x-ratelimit-remaining-* of 0 with its x-ratelimit-reset-* partner), the
// latest such when several are, capped at kMaxUpstreamWait. nullopt when nothing is used up.
std::optional<std::int64_t> exhaustedWait(const std::vector<net::Header>& headers, std::int64_t now);

// Seconds until the full windows of `limits` free at `now` (local time): the next minute
// for a full minute window, the next midnight for a full day window, the later of the two
// when both are full. 0 when there is room.
std::int64_t localWindowWait(std::int64_t now, bool minuteFull, bool dayFull);

// Sets Retry-After on a refusal that names a wait (seconds > 0); otherwise nothing.
void setRetryAfter(net::Exchange& ex, std::int64_t seconds);

// The candidates a relay skipped for full local windows, and the earliest moment one frees.
struct WindowSkips {
    std::size_t skipped = 0;
    std::int64_t earliest = 0;  // seconds

    void note(const Admission& a) {
        if (a.room) return;
        ++skipped;
        const std::int64_t wait = a.wait > 0 ? a.wait : 1;
        earliest = skipped == 1 ? wait : std::min(earliest, wait);
    }
};

}  // namespace ombrix::router
