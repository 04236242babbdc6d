/*
 * Starts the catalog syncer and then the update checker, writing the syncer's start line, with its
 * period and hub address, between the two starts.
 */
#include "router/sync/background.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "router/service.hpp"
#include "router/sync/catalog.hpp"
#include "router/sync/updates.hpp"

namespace ombrix::router {

void startBackgroundTasks(Router& router) {
    const auto& o = router.opts();
    StartSyncer(router);
    log::logLine(
        fmt::format("[OK] 目录同步已启动：每 {} 小时从 {}{} 拉取（Ed25519 验签）", o.SyncHours, o.HubURL, o.HubBase));
    StartUpdateChecker(router);
}

}  // namespace ombrix::router
