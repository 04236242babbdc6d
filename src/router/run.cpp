#include "router/run.hpp"

#include "common/log.hpp"

namespace ombrix::router {

int Run(const Options&) {
    log::logLine("[FATAL] router not built yet");
    return 1;
}

}  // namespace ombrix::router
