#include "common/clock.hpp"

#include <atomic>
#include <mutex>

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

// Each relay asks for the keys of the same second several times; the last one is kept per
// thread, since formatting local time costs more than the store lookups it keys.
std::string minuteKey(std::int64_t t) {
    thread_local std::int64_t lastT = -1;
    thread_local std::string last;
    if (t != lastT || last.empty()) {
        auto tm = local(t);
        last = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                           tm.tm_min);
        lastT = t;
    }
    return last;
}

std::string dayKey(std::int64_t t) {
    thread_local std::int64_t lastT = -1;
    thread_local std::string last;
    if (t != lastT || last.empty()) {
        auto tm = local(t);
        last = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        lastT = t;
    }
    return last;
}

}  // namespace ombrix::clock
