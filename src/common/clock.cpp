#include "common/clock.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace ombrix::clock {
namespace {
std::mutex gMutex;
std::function<std::int64_t()> gNow;
std::atomic<bool> gOverridden{false};

std::tm local(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}
}  // namespace

std::int64_t now() {
    if (gOverridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(gMutex);
        if (gNow) return gNow();
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

void setNowForTesting(std::function<std::int64_t()> fn) {
    std::lock_guard lock(gMutex);
    gNow = std::move(fn);
    gOverridden.store(static_cast<bool>(gNow), std::memory_order_release);
}

namespace {

// Each relay asks for the keys of the same second several times, and formatting local time
// costs more than the store lookups they key: the last key of each kind is kept per thread.
// Each caller passes its own lambda, so each kind gets its own kept key.
template <class Format>
std::string keptKey(std::int64_t t, Format format) {
    thread_local std::optional<std::int64_t> lastT;
    thread_local std::string last;
    if (lastT != t) {
        last = format(local(t));
        lastT = t;
    }
    return last;
}

}  // namespace

std::string minuteKey(std::int64_t t) {
    return keptKey(t, [](const std::tm& tm) {
        return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min);
    });
}

std::string dayKey(std::int64_t t) {
    return keptKey(t, [](const std::tm& tm) {
        return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    });
}

}  // namespace ombrix::clock
