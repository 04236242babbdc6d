// Which upstreams serve a model and in what order, the local rate windows, the failure
// streaks and cool-downs of endpoints, and the other store reads of the client endpoints
// (embedding chain, model list, request log).
//
// All of these are synchronous store work: call them on the store thread. None reports an
// error; a failed read gives an empty list or zero counters, a failed write is lost.
// Time comes from clock::now(), window keys from clock::minuteKey/dayKey (local time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

// Capabilities of a model, as bits of Upstream::Capabilities (see relay/fit.hpp).
inline constexpr unsigned kCapTools = 1;
inline constexpr unsigned kCapVision = 2;
inline constexpr unsigned kCapAudio = 4;
// What the router assumes of a model it has no catalog entry for (a custom model).
inline constexpr unsigned kCapAll = kCapTools | kCapVision | kCapAudio;

// One candidate upstream. All fields empty means "no upstream".
struct Upstream {
    std::string ProviderID{};  // for a custom model: the custom provider's display name
    std::string Provider{};    // display name for messages
    std::string Kind{};        // "openai", "gemini", "horde"
    std::string BaseURL{};
    std::string APIKey{};            // empty when the user stored none
    std::string ModelID{};           // the router's model id this candidate serves
    std::string UpModel{};           // the model's name at the provider
    std::int64_t MaxOutput = 0;      // the model's output token limit; 0 when the catalog gives none
    unsigned Capabilities = 0;       // kCap* bits the catalog lists for the model
    std::int64_t ContextWindow = 0;  // the model's context window in tokens; 0 when unknown

    bool empty() const {
        return ProviderID.empty() && Provider.empty() && Kind.empty() && BaseURL.empty() && APIKey.empty() &&
               ModelID.empty() && UpModel.empty();
    }
    friend bool operator==(const Upstream&, const Upstream&) = default;
};

// The X-Routed-Via value: the provider and the model name there that answered.
inline std::string routedVia(const Upstream& up) { return up.ProviderID + "/" + up.UpModel; }

// An endpoint's local limits; 0 means no limit.
struct EndpointLimits {
    std::int64_t rpm = 0;
    std::int64_t rpd = 0;
    std::int64_t tpm = 0;
    friend bool operator==(const EndpointLimits&, const EndpointLimits&) = default;
};

inline constexpr std::string_view kAutoModel = "auto";
inline constexpr std::int64_t kCooldownSeconds = 300;
inline constexpr std::int64_t kCooldownThreshold = 3;
inline constexpr std::size_t kAutoChainLength = 24;
inline constexpr std::string_view kCustomSuffix = "（自定义）";
inline constexpr int kLogRows = 500;

// A candidate as the store has it: the endpoint's limits (all 0 for custom models) and its
// cool-down end (absent for custom models and NULL).
struct CandidateRow {
    Upstream up;
    EndpointLimits limits{};
    std::optional<std::int64_t> cooldownUntil;
};
// The candidates of `model`, before the cool-down filter: the enabled custom model first, then
// the catalog endpoints of the model if it is switched on, keyed before key-less, then by
// provider sort and provider id. Absent when a query failed.
std::optional<std::vector<CandidateRow>> candidateRows(Store& store, std::string_view model);
// Every catalog endpoint of an enabled model in the order of the auto chain, unfiltered: keyed
// first, then by rpm descending (0 and NULL last), then by provider sort, provider and model.
std::optional<std::vector<CandidateRow>> autoRows(Store& store);

// What a provider's current minute and day windows hold.
struct WindowUse {
    std::int64_t minuteRequests = 0;
    std::int64_t minuteTokens = 0;
    std::int64_t dayRequests = 0;
    friend bool operator==(const WindowUse&, const WindowUse&) = default;
};
// Which of the windows are full under `limits` (the router's kept windows are checked
// against it).
struct WindowFill {
    bool minute = false;
    bool day = false;
};
WindowFill windowFill(const EndpointLimits& limits, const WindowUse& use);
// The limits of a candidate, whether its windows leave room, and whether it carries a
// failure streak or cool-down that a success must clear; read in one go.
struct Admission {
    EndpointLimits limits{};
    bool room = true;
    bool failing = false;
    std::int64_t wait = 0;    // without room: seconds until the full windows free
    const char* window = "";  // without room: "day" when the day window is full, else "minute"
    // With room and `reserve`: the windows where this request's slot was taken, to give it
    // back or keep it. Empty otherwise.
    std::string slotMinute{};
    std::string slotDay{};
};
// The writes below lose a failed statement on purpose (counting never fails a request);
// with `strict` they throw its SQLite::Exception instead, for a batch that must be written
// whole or not at all.
//
// Adds `requests` (may be -1) to the provider's minute and day windows under the given keys,
// and tokens to the minute window; a count never goes below 0.
void addToWindows(Store& store, const std::string& provider, const std::string& minute, const std::string& day,
                  std::int64_t requests, std::int64_t tokensIn, std::int64_t tokensOut, bool strict = false);
// One more consecutive failure at `now`; the third and every later one cools the endpoint
// for 300 s.
void markFailure(Store& store, const Upstream& up, std::int64_t now = clock::now(), bool strict = false);
// Skips the endpoint until `until` (Unix seconds) at the upstream's own request, apart from
// the failure streak; the skip shares the cool-down's column, and with a streak below the
// threshold a running skip reads as a rate limit rather than a cool-down.
void markRateLimited(Store& store, const Upstream& up, std::int64_t until, bool strict = false);
// Back to healthy: streak 0, no cool-down, no quarantine.
void clearFailure(Store& store, const Upstream& up, bool strict = false);
// Takes the endpoint out until `until` for a fault that will not pass soon, with the reason
// (relay/classify.hpp's holdReason) and the upstream's message; counts as a failure too.
void quarantineEndpoint(Store& store, const Upstream& up, const std::string& reason, const std::string& message,
                        std::int64_t until, bool strict = false);
// A provider's key changed: endpoints held out for a refused key are tried again.
void releaseKeyQuarantine(Store& store, const std::string& provider);

// Embedding candidates for `model`: catalog endpoints of an enabled model whose provider
// has a non-empty key, by provider sort (then provider id). No cool-down filter, no custom
// models, no special meaning of "auto".
std::vector<Upstream> embedChain(Store& store, std::string_view model);

// One entry of the client model lists, with what a client sizes its requests by.
struct ModelEntry {
    std::string id{};
    std::string ownedBy{};           // the maker (catalog) or provider id (custom)
    std::int64_t contextWindow = 0;  // tokens; 0 when the catalog (or the user) gives none
    std::int64_t maxOutput = 0;      // tokens; 0 when the catalog gives none (always, for custom models)
    // The catalog's capability words ("tools", "vision", "reasoning", ...); absent when the
    // catalog has no list for the model, and always for custom models.
    std::optional<std::vector<std::string>> capabilities{};
    friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
// Enabled catalog models by id, then enabled custom models by id; rows with a NULL id or
// owner are left out, and an id in both lists appears twice.
std::vector<ModelEntry> modelEntries(Store& store);

// One finished chat request.
struct LogRow {
    std::string model{};          // the client's `model`, as sent
    std::string provider{};       // ProviderID that answered; empty if none
    std::string upstreamModel{};  // its UpModel; empty if none
    int status = 0;
    std::int64_t latencyMs = 0;
    bool stream = false;
    std::string error{};    // empty on success
    std::string surface{};  // the client API when not chat completions ("responses")
};
// Longest stored or shown model names and error texts, in bytes: whatever a client or an
// upstream sends, a log row stays small.
inline constexpr std::size_t kLogNameBytes = 256;
inline constexpr std::size_t kLogErrorBytes = 2048;
// Cuts the row's model names to kLogNameBytes and its error to kLogErrorBytes, each on a
// UTF-8 character boundary.
void boundLogRow(LogRow& row);
// Stores the row stamped with `at`; the caller trims.
void insertLogRow(Store& store, const LogRow& row, std::int64_t at, bool strict = false);
// Keeps only the newest 500 rows of the request log.
void trimLog(Store& store, bool strict = false);

}  // namespace ombrix::router
