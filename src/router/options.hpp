// The router's start-up settings, filled from the command line.
#pragma once

#include <chrono>
#include <cstddef>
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
    // Requests served at once (an open stream is one); more are answered 503. Streams are
    // long-lived but cheap, so a small machine holds hundreds.
    std::int64_t MaxRequests = 512;
    // An upstream that sends nothing for this long counts as giving no answer (or as broken
    // mid-answer), so a stalled provider cannot hold a request forever. As long as the
    // common client libraries wait for an answer.
    std::chrono::seconds UpstreamIdleLimit{600};
    // Answers held whole in memory (an answer converted to another protocol, the catalog)
    // are read up to these sizes; a larger one counts as a failed upstream. The first is
    // also the limit on request bodies.
    std::size_t UpstreamBodyLimit = 32u << 20;
    std::size_t CatalogBodyLimit = 16u << 20;
};

}  // namespace ombrix::router
