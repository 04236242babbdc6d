// Reading calendar times from text and turning UTC calendar times into seconds, the same on
// every system the router is built for (Windows has neither strptime nor timegm).
#pragma once

#include <ctime>

namespace ombrix::calendar {

// strptime(3) in the C locale: the system's own where it has one, else readTimeOwn.
const char* readTime(const char* text, const char* form, std::tm* tm);

// The part of glibc's strptime that HTTP dates need, with its leniency: %a %A (day names,
// full or short, any case), %b %B %h (month names likewise), %d %e %H %M %S %y %Y (numbers
// with optional leading spaces, as many digits as still fit the field's range), %%, and
// white space in the form matching any run of white space. Any other conversion fails.
// Returns just past what was read, or nullptr.
const char* readTimeOwn(const char* text, const char* form, std::tm* tm);

// timegm(3): the seconds since the epoch of a calendar time in UTC (fields normalised).
std::time_t utcSeconds(std::tm* tm);

}  // namespace ombrix::calendar
