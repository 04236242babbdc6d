// Catalog sync: fetch the hub's signed catalog, verify it and apply it in one transaction,
// keeping what belongs to the user (model switches, keys, usage, logs, custom entries).
#pragma once

#include <chrono>
#include <string>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "net/exchange.hpp"
#include "net/stop.hpp"
#include "router/db.hpp"

namespace ombrix::router {

class Router;

// One fetch-verify-apply against `hubAddress` + "/api/catalog", bounded by `stop`.
// Errors carry the exact texts shown to the user ("ombrix router: 拉取目录失败: ..." etc.).
net::awaitable<Result<void>> SyncOnce(Router& router, net::StopSignal& stop, std::string hubAddress,
                                      std::string pubKey);

// Replaces the catalog tables with the document's content and records its version, fetch
// time and key, all in one transaction.
Result<void> applyCatalog(Store& store, const catalog::Catalog& doc);

// The manual sync of the admin API: SyncOnce with the router's own hub address and key,
// bound to the service's stop signal and to `limit` (60 seconds).
net::awaitable<Result<void>> syncNow(Router& router, std::chrono::seconds limit = std::chrono::seconds(60));

// The background syncer: once at start, then every SyncHours until the stop signal.
void StartSyncer(Router& router);

}  // namespace ombrix::router
