/*
 * Prefixes each message with the local date and time, then hands the line to the installed sink or
 * else writes it with a line end to stderr; one mutex guards the sink and serializes the writes.
 */
#include "common/log.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace ombrix::log {
namespace {
std::mutex gMutex;
Sink gSink;
}  // namespace

std::string formatLogLine(std::time_t t, std::string_view text) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, text);
}

void logLine(std::string_view text) {
    // Formatting runs before the lock is taken, so the mutex is held only for the write.
    std::string line = formatLogLine(std::time(nullptr), text);
    std::lock_guard lock(gMutex);
    if (gSink) {
        gSink(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void setSink(Sink sink) {
    std::lock_guard lock(gMutex);
    gSink = std::move(sink);
}

}  // namespace ombrix::log
