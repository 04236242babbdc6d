// The built-in seed catalog: its document form, the decisions taken while merging it
// (slugs, endpoint limits, blanket endpoints) and the import that converges the store
// back to it at every hub start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

// The seed document compiled into the executable (src/hub/seed/seed.json).
extern const std::string_view kSeedJson;

// Free limits of a provider or of one model at a provider. Numbers of 0 mean "no figure".
struct SeedLimit {
    std::int64_t rpm = 0;
    std::int64_t rpd = 0;
    std::int64_t tpm = 0;
    std::string freeBudget;

    bool operator==(const SeedLimit&) const = default;
};

struct SeedProvider {
    std::string id;
    std::string name;
    std::string kind;
    std::string baseUrl;
    std::string signupUrl;
    std::string homeUrl;
    std::string notes;
    std::int64_t sort = 0;
    std::int64_t verified = 0;  // 1 = free offer confirmed
    std::int64_t blanket = 0;   // number of blanket endpoints; 0 = none
    SeedLimit defaults;
};

struct SeedModel {
    std::string id;  // also the upstream model name of every endpoint the import writes for it
    std::string displayName;
    std::string maker;
    // nullopt when the document leaves the list out (stored as the JSON text null).
    std::optional<std::vector<std::string>> types;
    std::optional<std::vector<std::string>> capabilities;
    std::int64_t contextWindow = 0;
    std::int64_t maxOutput = 0;
    std::vector<std::string> providers;
    // Provider id to limits, in document order; the first entry for an id wins.
    std::vector<std::pair<std::string, SeedLimit>> limitOverrides;
    std::string notes;
};

struct SeedFile {
    std::string date;  // when the figures were last checked, YYYY-MM-DD
    std::vector<SeedProvider> providers;
    std::vector<SeedModel> models;
};

// One endpoint row the import writes.
struct SeedEndpoint {
    std::string modelId;
    std::string providerId;
    std::string upstreamModel;
    SeedLimit limit;

    bool operator==(const SeedEndpoint&) const = default;
};

struct SeedCounts {
    int providers = 0;
    int models = 0;
    int endpoints = 0;  // explicit and blanket writes, refreshed rows included

    bool operator==(const SeedCounts&) const = default;
};

// Context windows from this size up make a chat model a blanket candidate.
inline constexpr std::int64_t kBlanketMinContext = 32768;

// Decodes a seed document. Unknown keys are ignored; absent or null members read as
// empty. Fails on text that is not JSON or a member of the wrong type, with the parser's
// (or the decoder's) own message; the caller wraps it.
Result<SeedFile> parseSeed(std::string_view json);

// URL slug of a text: lower-cased, runs of anything but a-z and 0-9 become one "-",
// no "-" at either end. "Gemini 2.5 Flash" -> "gemini-2-5-flash".
std::string slugify(std::string_view text);

// The model's types, with an empty or absent list read as ["chat"].
std::vector<std::string> effectiveTypes(const SeedModel& m);
// Compact JSON array text as stored in ox_models; an absent list gives "null".
std::string seedListJson(const std::optional<std::vector<std::string>>& list);

// True when the first type is exactly "chat" and the context window is at least 32768.
bool isBlanketCandidate(const SeedModel& m);

// Limits of a listed endpoint: the provider's defaults, with all three numbers taken from
// the override when any of them is positive, and a non-empty override budget replacing
// the default one.
SeedLimit endpointLimit(const SeedLimit& defaults, const SeedLimit* override);

// The override of `m` for `providerId`, or nullptr.
const SeedLimit* findOverride(const SeedModel& m, std::string_view providerId);

// The first provider of the document with this id, or nullptr.
const SeedProvider* findProvider(const SeedFile& f, std::string_view id);

// Endpoints listed by one model, in its `providers` order; ids that name no provider of
// the document are left out.
std::vector<SeedEndpoint> listedEndpoints(const SeedFile& f, const SeedModel& m);

// Blanket candidates in document order, then sorted largest context first by a plain
// exchange sort, which fixes the order of equal context windows.
std::vector<const SeedModel*> blanketCandidates(const SeedFile& f);
void orderCandidates(std::vector<const SeedModel*>& candidates);

// Blanket endpoints of every provider with `blanket` > 0, in provider order: the first
// `blanket` ordered candidates that do not list the provider, with its default limits.
std::vector<SeedEndpoint> blanketEndpoints(const SeedFile& f);

// Inserts the endpoint row for (modelId, providerId), or refreshes upstream_model, rpm,
// rpd, tpm and free_budget of the existing one, keeping its notes, enabled flag and id.
Result<void> upsertEndpoint(const Ctx& ctx, Pool& db, std::string_view modelId, std::string_view providerId,
                            std::string_view upstreamModel, std::int64_t rpm, std::int64_t rpd, std::int64_t tpm,
                            std::string_view freeBudget);

// Merges the built-in seed document into the store: providers (with their verified flag),
// models, listed and blanket endpoints. Never deletes and never touches `enabled` of an
// existing row or an endpoint's notes. Statements run one after another without a
// transaction; the first failure ends the import and earlier rows stay.
// Errors: "ombrix hub: 种子 JSON 解析失败: %w", "导入提供商 %s: %w", "导入模型 %s: %w",
// "导入端点 %s@%s: %w".
Result<SeedCounts> ImportSeed(const Ctx& ctx, Pool& db);
// The same for any document (tests feed small fixtures).
Result<SeedCounts> importSeedDocument(const Ctx& ctx, Pool& db, std::string_view json);

}  // namespace ombrix::hub
