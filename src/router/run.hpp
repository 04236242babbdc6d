// The router role: opens the store, starts the background tasks, serves until a signal.
#pragma once

#include "router/options.hpp"

namespace ombrix::router {

// Returns the process exit status: 0 after a normal stop, 1 after a fatal start-up error.
int Run(const Options& opts);

}  // namespace ombrix::router

namespace ombrix::router {
// Remembers the executable's file name for console hints ("ombrix" when unknown).
void setProgramName(const char* argv0);
}  // namespace ombrix::router
