/*
 * Turns upstream wait hints into whole seconds. Retry-After values (delay-seconds or an HTTP date)
 * and x-ratelimit-reset values (a decimal, a unit duration or a Unix time) are parsed separately.
 * Both paths end in plausible, which drops non-positive, non-finite or day-long figures and rounds
 * up. upstreamWait prefers a valid Retry-After and then weighs the reset headers by their
 * remaining-count partners. exhaustedWait reads only pairs whose remaining count is 0.
 * localWindowWait works from local clock time instead of headers.
 */
#include "router/relay/retry_after.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include "common/calendar.hpp"
#include "common/text.hpp"

namespace ombrix::router {

namespace {

// Only spaces and tabs are stripped, as header values may carry them around the figure.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 0.2 becomes 1, 0 and negatives give nullopt, and 90000 (over a day) gives nullopt.
std::optional<std::int64_t> plausible(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > static_cast<double>(kImplausibleWait)) return std::nullopt;
    return static_cast<std::int64_t>(std::ceil(seconds));
}

// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime), all in GMT.
std::optional<std::int64_t> httpDate(std::string_view value) {
    // A form counts only when its parse reaches the end of the text, so trailing characters reject
    // that form and the next is tried.
    static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
    // Copied so that the parser gets a null-terminated string.
    const std::string text(value);
    for (const char* form : kForms) {
        std::tm tm{};
        const char* end = calendar::readTime(text.c_str(), form, &tm);
        if (end && *end == '\0') return static_cast<std::int64_t>(calendar::utcSeconds(&tm));
    }
    return std::nullopt;
}

// A decimal number with an optional fraction; nullopt for anything else (signs included).
std::optional<double> decimal(std::string_view s) {
    // A leading digit is required, so signs, ".5" and "inf" are rejected before from_chars. The
    // fixed format also refuses exponents, and any unread tail fails.
    if (s.empty() || !(s.front() >= '0' && s.front() <= '9')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "1h2m3.5s", "20ms", "6m0s": number-unit pairs, units from largest to smallest, each once.
std::optional<double> duration(std::string_view s) {
    // Rank enforces the order h, m, s, ms, each unit at most once. "1h2m3.5s" gives 3600 + 120 +
    // 3.5 = 3723.5, while "3s1m" fails because m's rank 1 is not above s's 2.
    struct Unit {
        std::string_view name;
        double seconds;
        int rank;
    };
    // "ms" is tried before "m" so that the "m" of "ms" is not taken for minutes.
    static constexpr Unit kUnits[] = {{"h", 3600, 0}, {"ms", 0.001, 3}, {"m", 60, 1}, {"s", 1, 2}};
    double total = 0;
    int lastRank = -1;
    while (!s.empty()) {
        // A unit with no number before it fails in decimal. A bare number with no unit finds no
        // unit and fails, but parseRateLimitReset reads such numbers before calling this.
        std::size_t n = 0;
        while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
        auto number = decimal(s.substr(0, n));
        if (!number) return std::nullopt;
        s.remove_prefix(n);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits) {
            if (s.starts_with(u.name)) {
                unit = &u;
                break;
            }
        }
        if (!unit || unit->rank <= lastRank) return std::nullopt;
        lastRank = unit->rank;
        total += *number * unit->seconds;
        s.remove_prefix(unit->name.size());
    }
    return total;
}

}  // namespace

// More than nine digits is refused before stoll, which keeps the conversion in range. "120" gives
// 120. A date gives its distance from `now`, so a past date comes out negative and plausible drops
// it.
std::optional<std::int64_t> parseRetryAfter(std::string_view value, std::int64_t now) {
    value = trim(value);
    if (allDigits(value)) {
        if (value.size() > 9) return std::nullopt;  // far beyond any plausible wait
        return plausible(static_cast<double>(std::stoll(std::string(value))));
    }
    auto at = httpDate(value);
    if (!at) return std::nullopt;
    return plausible(static_cast<double>(*at - now));
}

// A figure over a day is read as a Unix time. With now = 1000000, "1000030" gives 30, and "1.5"
// gives 2 as a plain wait.
std::optional<std::int64_t> parseRateLimitReset(std::string_view value, std::int64_t now) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    if (auto number = decimal(value)) {
        // Some upstreams give the moment of the reset rather than the wait; no wait is
        // longer than a day, so a larger figure can only be such a moment.
        if (*number > static_cast<double>(kImplausibleWait)) return plausible(*number - static_cast<double>(now));
        return plausible(*number);
    }
    if (auto d = duration(value)) return plausible(*d);
    return std::nullopt;
}

// With no valid Retry-After: a reset-requests of 30s whose remaining-requests is 0 and a
// reset-tokens of 2s whose remaining-tokens is 5 give 30. If no remaining count were 0, the result
// would be the earliest, 2.
std::optional<std::int64_t> upstreamWait(const std::vector<net::Header>& headers, std::int64_t now) {
    constexpr std::string_view kReset = "x-ratelimit-reset";
    constexpr std::string_view kRemaining = "x-ratelimit-remaining";
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    };
    for (const auto& h : headers) {
        if (!text::equalFold(h.name, "retry-after")) continue;
        if (auto w = parseRetryAfter(h.value, now)) return std::min(*w, kMaxUpstreamWait);
    }
    std::optional<std::int64_t> earliest, latestExhausted;
    for (const auto& h : headers) {
        const std::string name = lower(h.name);
        // Names are lowercased once so that the prefix test and the built partner name compare
        // case-blind.
        if (!name.starts_with(kReset)) continue;
        auto w = parseRateLimitReset(h.value, now);
        if (!w) continue;
        earliest = std::min(earliest.value_or(*w), *w);
        // x-ratelimit-reset-requests pairs with x-ratelimit-remaining-requests, and so on.
        const std::string partner = std::string(kRemaining) + name.substr(kReset.size());
        for (const auto& r : headers) {
            if (lower(r.name) == partner && trim(r.value) == "0") {
                latestExhausted = std::max(latestExhausted.value_or(*w), *w);
            }
        }
    }
    auto w = latestExhausted ? latestExhausted : earliest;
    if (!w) return std::nullopt;
    return std::min(*w, kMaxUpstreamWait);
}

std::optional<std::int64_t> exhaustedWait(const std::vector<net::Header>& headers, std::int64_t now) {
    constexpr std::string_view kRemaining = "x-ratelimit-remaining";
    constexpr std::string_view kReset = "x-ratelimit-reset";
    // Every answer passes here: only a remaining count of 0 costs more than a look.
    std::optional<std::int64_t> latest;
    // The cheap prefix test runs on every header. The name must be longer than the prefix, so a
    // bare x-ratelimit-remaining without a suffix is skipped.
    for (const auto& r : headers) {
        if (r.name.size() <= kRemaining.size() ||
            !text::equalFold(std::string_view(r.name).substr(0, kRemaining.size()), kRemaining)) {
            continue;
        }
        if (trim(r.value) != "0") continue;
        const std::string_view suffix = std::string_view(r.name).substr(kRemaining.size());
        for (const auto& h : headers) {
            // Length is checked first; then both halves of the name are compared case-blind
            // against the reset prefix and the same suffix.
            if (h.name.size() != kReset.size() + suffix.size()) continue;
            if (!text::equalFold(std::string_view(h.name).substr(0, kReset.size()), kReset) ||
                !text::equalFold(std::string_view(h.name).substr(kReset.size()), suffix)) {
                continue;
            }
            if (auto w = parseRateLimitReset(h.value, now)) latest = std::max(latest.value_or(*w), *w);
        }
    }
    if (!latest) return std::nullopt;
    return std::min(*latest, kMaxUpstreamWait);
}

void setRetryAfter(net::Exchange& ex, std::int64_t seconds) {
    if (seconds > 0) ex.setHeader("Retry-After", std::to_string(seconds));
}

// A full minute waits until the next minute: at second 45 that is 15. For a full day, mktime
// normalises the day past the month's end, and tm_isdst = -1 lets it settle daylight saving, so a
// day with a clock change still gives the true seconds to midnight.
std::int64_t localWindowWait(std::int64_t now, bool minuteFull, bool dayFull) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    std::int64_t wait = 0;
    if (minuteFull) wait = 60 - local.tm_sec;
    if (dayFull) {
        std::tm next = local;
        next.tm_mday += 1;
        next.tm_hour = 0;
        next.tm_min = 0;
        next.tm_sec = 0;
        next.tm_isdst = -1;
        wait = std::max<std::int64_t>(wait, static_cast<std::int64_t>(std::mktime(&next)) - now);
    }
    return wait;
}

}  // namespace ombrix::router
