// Decides which catalog request reads the latest version number from the store: at most one
// per period, shared by every request of that period, so that a hub follows versions
// published by other hubs on the same database at the cost of one indexed read a second.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace ombrix::hub {

inline constexpr std::chrono::milliseconds kCatalogCheckPeriod{1000};

class VersionCheck {
public:
    using Clock = std::chrono::steady_clock;

    explicit VersionCheck(std::chrono::milliseconds period = kCatalogCheckPeriod) : period_(period) {}
    VersionCheck(const VersionCheck&) = delete;
    VersionCheck& operator=(const VersionCheck&) = delete;

    // True when the caller is to read the latest version now: no read is running and none
    // started within the last period. The caller then owes one finish().
    bool claim(Clock::time_point now);
    // The claimed read has ended; `ok` false when it failed (the next caller tries again
    // after the period all the same, so a failing store is not asked more often).
    void finish(bool ok);
    // Whether any read has succeeded yet; until then, callers that cannot claim read on their
    // own rather than answer from nothing.
    bool settled() const;
    // The next claim succeeds at once, e.g. after this process published.
    void expire();

private:
    const std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::optional<Clock::time_point> started_;
    bool running_ = false;
    bool settled_ = false;
};

}  // namespace ombrix::hub
