// The router's start-up settings, filled from the command line.
#pragma once

#include <cstdint>
#include <string>

namespace ombrix::router {

struct Options {
    std::string Addr = ":8301";
    std::string DBPath = "ombrix-router.db";
    std::string HubURL;
    std::string HubBase;
    std::string PubKey;
    std::int64_t SyncHours = 12;
    std::string Version;
    bool AutoOpen = true;
};

}  // namespace ombrix::router
