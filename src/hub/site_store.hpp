// The public site's reads of the store: the figures, the listing, model pages, and the
// snapshot of all three that the pages are rendered from.
//
// Every read blocks; handlers run them on the pool's threads. A failed read never
// fails a page: figures fall back to 0 and lists to empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hub/db.hpp"
#include "hub/templates.hpp"

namespace ombrix::hub {

siteStats stats(const Ctx& ctx, Pool& db);
std::vector<cardModel> listModels(const Ctx& ctx, Pool& db, bool featuredOnly);
std::optional<modelDetail> modelBySlug(const Ctx& ctx, Pool& db, std::string_view slug);
std::vector<cardModel> relatedModels(const Ctx& ctx, Pool& db, std::string_view maker, std::string_view id);

// What the public pages show of the store, read in one go: the figures, the listing in
// its order, and the model pages' data by exact slug (the first enabled model of each slug
// by id, with its endpoints).
struct SiteSnapshot {
    siteStats figures;
    std::vector<cardModel> listing;
    std::map<std::string, modelDetail, std::less<>> models;
    std::uint64_t generation = 0;  // rises with every read
};

// Reads the snapshot; an error when any of its reads fails.
Result<SiteSnapshot> readSnapshot(const Ctx& ctx, Pool& db);

}  // namespace ombrix::hub
