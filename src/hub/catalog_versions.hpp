// The published catalog versions as the store keeps them (ox_catalog_versions): the list the
// administrators see, the latest number and a version's signed document. Each call is one
// statement and blocks; handlers run them on the pool's threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

// One published version with the counts recorded when it was published.
struct VersionSummary {
    std::int64_t version = 0;
    std::int64_t publishedAt = 0;
    std::int64_t models = 0;
    std::int64_t endpoints = 0;
    std::int64_t providers = 0;
};

// The newest `limit` versions, newest first.
Result<std::vector<VersionSummary>> ListVersions(const Ctx& ctx, Pool& db, std::int64_t limit);

// How many versions are stored.
Result<std::int64_t> CountVersions(const Ctx& ctx, Pool& db);

// The highest version number (one index read, whichever hub published); nullopt before the
// first publish.
Result<std::optional<std::int64_t>> LatestVersion(const Ctx& ctx, Pool& db);

// The bytes signed when `version` was published; nullopt when the version or its document
// is missing.
Result<std::optional<std::string>> StoredDocument(const Ctx& ctx, Pool& db, std::int64_t version);

}  // namespace ombrix::hub
