// The hub role: store, seed, administrator, signing keys, templates, routes; serves until killed.
#pragma once

#include <string>

namespace ombrix::hub {

struct RunOptions {
    std::string addr;
    std::string dsn;
    std::string dsnFallback;  // further DSNs separated by blanks, tried in order
    std::string base;
    std::string adminUser;
    std::string adminPassword;
    std::string metricsToken;     // bearer token of /metrics; empty = loopback peers only
    long long maxRequests = 256;  // requests served at once; more are answered 503
};

// Returns the process exit status (1 after a fatal start-up error).
int Run(const RunOptions& opts);

}  // namespace ombrix::hub
