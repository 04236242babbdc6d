// The console logger: one whole line per call to standard error,
// "YYYY/MM/DD HH:MM:SS " followed by the tagged message.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace ombrix::log {

// Pure: the line as written (without the line end), for local time `t`.
std::string formatLogLine(std::time_t t, std::string_view text);

// Writes formatLogLine(now, text) and a line end to the sink (stderr by default).
void logLine(std::string_view text);

// Tests swap the sink; pass an empty function to restore stderr.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

}  // namespace ombrix::log
