// The update checker: asks the hub once at start and then daily which router release is
// the newest, stores it in the settings and says so on the console. Never installs anything.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/exchange.hpp"

namespace ombrix::router {

class Router;

struct RouterRelease {
    std::string Latest;
    std::string Notes;
};

// The hub's version document; nullopt when it is not a JSON object, over 1 MiB, or names
// no release.
std::optional<RouterRelease> parseRouterRelease(std::string_view body);

// A hub that accepts the connection and never answers holds a check at most this long.
inline constexpr std::chrono::milliseconds kUpdateCheckLimit{60'000};

// One check against `hubAddress` + "/api/router/version", request and body within `limit`;
// every failure (a check that runs out of time too) is silent.
net::awaitable<void> checkUpdateOnce(Router& router, std::string hubAddress, std::string version,
                                     std::chrono::milliseconds limit = kUpdateCheckLimit);

// Checks at start, then every 24 hours until the service's stop signal.
void StartUpdateChecker(Router& router);

}  // namespace ombrix::router
