// The catalog tables ox_providers, ox_models and ox_endpoints as typed rows: list, save
// and delete. Each call is one statement (a guarded delete: one count, then one statement,
// in one transaction) and blocks; handlers run it on the store threads without the
// request's deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

struct ProviderRow {
    std::string id{};
    std::string name{};
    std::string kind{};
    std::string baseUrl{};
    std::string signupUrl{};
    std::string homeUrl{};
    std::string notes{};
    std::int64_t sort = 100;
    std::int64_t enabled = 1;

    bool operator==(const ProviderRow&) const = default;
};

struct ModelRow {
    std::string id{};
    std::string slug{};
    std::string displayName{};
    std::string maker{};
    std::string types{};         // JSON text as stored
    std::string capabilities{};  // JSON text as stored
    std::int64_t contextWindow = 0;
    std::int64_t maxOutput = 0;
    std::string notes{};
    std::int64_t enabled = 1;

    bool operator==(const ModelRow&) const = default;
};

struct EndpointSave {
    std::int64_t id = 0;  // > 0: update that row; otherwise insert or update by (model, provider)
    std::string modelId{};
    std::string providerId{};
    std::string upstreamModel{};
    std::int64_t rpm = 0;
    std::int64_t rpd = 0;
    std::int64_t tpm = 0;
    std::string freeBudget{};
    std::int64_t enabled = 1;

    bool operator==(const EndpointSave&) const = default;
};

// An endpoint as listed: the saved fields (its id always set) and its provider's name.
struct ListedEndpoint : EndpointSave {
    std::string providerName{};

    bool operator==(const ListedEndpoint&) const = default;
};

// Providers by sort, then id; models by context window (largest first), then id.
Result<std::vector<ProviderRow>> listProviders(Pool& pool);
Result<std::vector<ModelRow>> listModels(Pool& pool);
// Endpoints whose provider exists, of one model or (modelId "") of all, by model, then
// the provider's sort and id.
Result<std::vector<ListedEndpoint>> listEndpoints(Pool& pool, const std::string& modelId);

// Insert, or update the row with that id.
Result<void> saveProvider(Pool& pool, const ProviderRow& p);
Result<void> saveModel(Pool& pool, const ModelRow& m);
// With an id: updates that row's upstream model, limits, budget and switch (an unknown id
// changes nothing); without: insert, or update the row of that model and provider.
Result<void> saveEndpoint(Pool& pool, const EndpointSave& e);

// The rows an endpoint refers to: deleted only while no endpoint names them.
enum class Referenced { provider, model };
// True when deleted (or absent), false when an endpoint still names the row.
Result<bool> deleteUnreferenced(Pool& pool, Referenced which, const std::string& id);
Result<void> deleteEndpoint(Pool& pool, std::int64_t id);

}  // namespace ombrix::hub
