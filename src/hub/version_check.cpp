// The once-a-period gate of the catalog route's version read.
#include "hub/version_check.hpp"

namespace ombrix::hub {

// The period counts from when the last read started. A read still running blocks every claim,
// however old it is.
bool VersionCheck::claim(Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (running_) return false;
    if (started_ && now - *started_ < period_) return false;
    started_ = now;
    running_ = true;
    return true;
}

void VersionCheck::finish(bool ok) {
    std::lock_guard lk(mu_);
    running_ = false;
    // Once true, settled_ stays true; a later failed read does not clear it.
    settled_ = settled_ || ok;
}

bool VersionCheck::settled() const {
    std::lock_guard lk(mu_);
    return settled_;
}

void VersionCheck::expire() {
    std::lock_guard lk(mu_);
    // running_ is left as it is, so a read in progress still blocks the next claim.
    started_.reset();
}

}  // namespace ombrix::hub
