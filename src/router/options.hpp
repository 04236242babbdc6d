// The router's start-up settings, filled from the command line.
#pragma once

#include <chrono>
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
    // An upstream that sends nothing for this long counts as giving no answer (or as broken
    // mid-answer), so a stalled provider cannot hold a request forever. As long as the
    // common client libraries wait for an answer.
    std::chrono::seconds UpstreamIdleLimit{600};
};

}  // namespace ombrix::router
