// Store reads and writes behind the local admin API: router status, catalog model
// switches, provider keys, request log, usage, custom providers and custom models.
//
// All of these are synchronous store work: call them on the store thread (Router::db).
// List reads fail with the database's message when the query itself fails; a row with
// unreadable (NULL) columns is listed with empty texts and zeros.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

// Settings and counts of the status reply. A count whose query fails is 0.
struct AdminStatus {
    std::string unifiedKey{};
    std::string catalogVersion{};
    std::int64_t fetchedAt = 0;  // 0 when absent or not a decimal number
    std::int64_t models = 0;
    std::int64_t providers = 0;
    std::int64_t endpoints = 0;
    std::int64_t keyedProviders = 0;  // providers with a non-empty stored key
    std::string latestVersion{};
    std::string updateNotes{};
};
AdminStatus readAdminStatus(Store& store);

struct AdminModel {
    std::string id{};
    std::string displayName{};
    std::string maker{};
    std::optional<std::vector<std::string>> types{};  // nullopt: stored `null` or not a list of texts
    std::int64_t contextWindow = 0;
    bool enabled = false;
    std::int64_t endpoints = 0;
    std::int64_t keyed = 0;  // endpoints whose provider has a non-empty key
};
// Catalog models by context window (largest first), then id.
Result<std::vector<AdminModel>> listAdminModels(Store& store);
// Switches a catalog model on or off; an unknown id changes nothing and is no error.
Result<void> setModelEnabled(Store& store, const std::string& id, bool enabled);

// A stored `types` text as a list: "" gives [], a JSON list of texts gives the list,
// anything else (`null` included) gives nullopt.
std::optional<std::vector<std::string>> decodeTypes(std::string_view text);

struct ProviderKeyInfo {
    std::string id{};
    std::string name{};
    std::string kind{};
    std::string signupURL{};
    std::string notes{};
    bool hasKey = false;
    std::string keyTail{};  // maskKey of the stored key; never the key itself
};
// Catalog providers by sort, then id, each with its masked key.
Result<std::vector<ProviderKeyInfo>> listProviderKeys(Store& store);
// Inserts or replaces the key of `provider` (which need not be a catalog provider).
Result<void> setProviderKey(Store& store, const std::string& provider, const std::string& key);
Result<void> deleteProviderKey(Store& store, const std::string& provider);

// Four U+2022 bullets, with the key's first and last four bytes around them only when
// at least as many bytes stay hidden as are shown, so a short key never leaves whole.
inline constexpr std::string_view kMaskBullets = "\u2022\u2022\u2022\u2022";
inline constexpr std::size_t kMaskShownMinLength = 16;
std::string maskKey(std::string_view key);

// Stores a new unified key; unlike setSetting, a failed write is reported, so a reset
// never hands out a key that does not work.
Result<void> storeUnifiedKey(Store& store, const std::string& key);

struct LogEntry {
    std::int64_t ts = 0;
    std::string model{};
    std::string provider{};
    std::string upstream{};
    std::int64_t status = 0;
    std::int64_t latencyMs = 0;
    bool stream = false;
    std::string error{};
    std::string surface{};  // empty for chat completions
};
inline constexpr int kAdminLogRows = 100;
// The texts of the rows listed, together, at most this many bytes: older rows past it are
// left out.
inline constexpr std::size_t kAdminLogBytes = 128 * 1024;
// The newest `limit` request log rows, newest first, their texts cut as a stored row's are
// (rows written by another program may be longer), at most kAdminLogBytes of text in all.
Result<std::vector<LogEntry>> listLogs(Store& store, int limit = kAdminLogRows);

struct UsageEntry {
    std::string provider{};
    std::string name{};
    std::int64_t minuteRequests = 0;
    std::int64_t minuteTokens = 0;
    std::int64_t dayRequests = 0;
    std::int64_t endpoints = 0;
};
// Every catalog provider by sort (then id) with its counters of the local minute and day of `now`.
Result<std::vector<UsageEntry>> listUsage(Store& store, std::int64_t now);

struct CustomProvider {
    std::string id{};
    std::string name{};
    std::string kind{};
    std::string baseURL{};
    bool enabled = false;
    std::int64_t createdAt = 0;
};
struct CustomProviderSave {
    std::string id{};
    std::string name{};
    std::string kind{};  // "" is stored as "openai"
    std::string baseURL{};
    std::optional<std::string> apiKey{};  // nullopt: a new row gets "", an existing one keeps its key
    bool enabled = false;
};
Result<std::vector<CustomProvider>> listCustomProviders(Store& store);
// Inserts the row with created_at = `now`, or updates it and keeps its created_at.
Result<void> saveCustomProvider(Store& store, const CustomProviderSave& p, std::int64_t now);
// Deletes the provider and its custom models together: a failure leaves both in place.
Result<void> deleteCustomProvider(Store& store, const std::string& id);

struct CustomModel {
    std::string id{};
    std::string displayName{};
    std::string providerID{};
    std::string upstreamModel{};
    std::string types{};  // the stored text
    std::int64_t contextWindow = 0;
    bool enabled = false;
};
inline constexpr std::string_view kDefaultCustomTypes = R"(["chat"])";
Result<std::vector<CustomModel>> listCustomModels(Store& store);
// Inserts the row with created_at = `now`, or updates it and keeps its created_at. An
// empty `types` is stored as ["chat"].
Result<void> saveCustomModel(Store& store, const CustomModel& m, std::int64_t now);
Result<void> deleteCustomModel(Store& store, const std::string& id);

}  // namespace ombrix::router
