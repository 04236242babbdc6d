/*
 * Formats the timer's router and upstream milliseconds as a Server-Timing value, one decimal place
 * each.
 */
#include "router/relay/server_timing.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ombrix::router {

std::string RelayTimer::header() const {
    // std::max keeps each duration at 0.0 or above, so the header never shows a negative time.
    return fmt::format("router;dur={:.1f}, upstream;dur={:.1f}", std::max(0.0, routerMs()),
                       std::max(0.0, upstreamMs()));
}

}  // namespace ombrix::router
