#include "hub/run.hpp"

#include "common/log.hpp"

namespace ombrix::hub {

int Run(const RunOptions&) {
    log::logLine("[FATAL] 此版本未包含 hub 服务");
    return 1;
}

}  // namespace ombrix::hub
