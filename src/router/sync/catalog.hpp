// Catalog sync: fetch the hub's signed catalog, verify it and apply it in one transaction,
// keeping what belongs to the user (model switches, keys, usage, logs, custom entries).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "net/exchange.hpp"
#include "net/stop.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

class Router;

// The setting that holds the key which verified the last applied catalog (64 lower-case
// hex digits). With no configured key, a later document must verify with this one.
inline constexpr std::string_view kTrustedKeySetting = "catalog_trusted_key";

// The key a document must verify with: the configured one when set, else the key pinned by
// the last applied catalog, else "" (the document's own key: first use).
std::string decidingKey(std::string_view configured, std::string_view pinned);
// The "[!]" line for a document refused because it names another key than the pinned one:
// the first 16 hex digits of both (anything that is not a hex digit shown as "?").
std::string pinMismatchLine(std::string_view pinned, std::string_view offered);

// One fetch-verify-apply against `hubAddress` + "/api/catalog", bounded by `stop`.
// `pubKey` is the configured key ("" = none): it always decides and becomes the pinned
// key; without it the pinned key decides, and only the first catalog is taken on its own.
// Errors carry the exact texts shown to the user ("ombrix router: 拉取目录失败: ..." etc.).
net::awaitable<Result<void>> SyncOnce(Router& router, net::StopSignal& stop, std::string hubAddress,
                                      std::string pubKey);

// Replaces the catalog tables with the document's content and records its version, fetch
// time, key and the key that verified it (`trustedKey`, pinned; "" pins nothing), all in one
// transaction.
Result<void> applyCatalog(Store& store, const catalog::Catalog& doc, std::string_view trustedKey);

// The manual sync of the admin API: SyncOnce with the router's own hub address and key,
// bound to the service's stop signal and to `limit` (60 seconds).
net::awaitable<Result<void>> syncNow(Router& router, std::chrono::seconds limit = std::chrono::seconds(60));

// The background syncer: once at start, then every SyncHours until the stop signal.
void StartSyncer(Router& router);

}  // namespace ombrix::router
