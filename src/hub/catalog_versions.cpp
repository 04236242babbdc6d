// The published catalog versions as the store keeps them.
#include "hub/catalog_versions.hpp"

namespace ombrix::hub {

Result<std::vector<VersionSummary>> ListVersions(const Ctx& ctx, Pool& db, std::int64_t limit) {
    // The limit is bound as a parameter and the order is descending, so the first element is the
    // newest version.
    auto rows = db.query(ctx,
                         "SELECT version, published_at, model_count, endpoint_count, provider_count "
                         "FROM ox_catalog_versions ORDER BY version DESC LIMIT ?",
                         {limit});
    if (!rows) return rows.error();
    std::vector<VersionSummary> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
        // Fields follow column positions: published_at, then the model, endpoint and provider
        // counts.
        out.push_back(VersionSummary{r.int64(0), r.int64(1), r.int64(2), r.int64(3), r.int64(4)});
    }
    return out;
}

Result<std::int64_t> CountVersions(const Ctx& ctx, Pool& db) {
    auto row = db.queryRow(ctx, "SELECT COUNT(*) FROM ox_catalog_versions");
    if (!row) return row.error();
    // A count query normally returns one row; if none comes back, the count is taken as zero.
    return *row ? (*row)->int64(0) : 0;
}

Result<std::optional<std::int64_t>> LatestVersion(const Ctx& ctx, Pool& db) {
    auto row = db.queryRow(ctx, "SELECT MAX(version) FROM ox_catalog_versions");
    if (!row) return row.error();
    // MAX over an empty table yields one row holding NULL, which is the before-first-publish case.
    if (!*row || (*row)->isNull(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{(*row)->int64(0)};
}

Result<std::optional<std::string>> StoredDocument(const Ctx& ctx, Pool& db, std::int64_t version) {
    auto row = db.queryRow(ctx, "SELECT document FROM ox_catalog_versions WHERE version = ?", {version});
    if (!row) return row.error();
    // An unknown version and a stored NULL document both come back as nullopt.
    if (!*row || (*row)->isNull(0)) return std::optional<std::string>{};
    return std::optional<std::string>{(*row)->text(0)};
}

}  // namespace ombrix::hub
