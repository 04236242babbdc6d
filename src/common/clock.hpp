// Time for windows and stored stamps. Tests replace the clock so nothing sleeps.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace ombrix::clock {

// Current Unix time in seconds (UTC), through the replaceable source.
std::int64_t now();
// Replace the time source; an empty function restores the system clock.
void setNowForTesting(std::function<std::int64_t()> fn);

// Local-time keys of the rate windows.
std::string minuteKey(std::int64_t unixSeconds);  // "YYYYMMDDHHMM"
std::string dayKey(std::int64_t unixSeconds);     // "YYYY-MM-DD"

}  // namespace ombrix::clock
