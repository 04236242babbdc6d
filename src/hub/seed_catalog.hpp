// The document a hub publishes right after importing the seed into an empty store, built
// without a store. The build embeds it in the router as the catalog of a first start.
#pragma once

#include <cstdint>

#include "catalog/catalog.hpp"
#include "hub/seed.hpp"

namespace ombrix::hub {

// The unsigned document BuildCatalog would read after ImportSeed of `f` into an empty
// store: rows with a repeated id take the later values, providers by sort and id, models by
// context window (largest first) and id, endpoints by their provider's sort and id (ids
// ordered as the store's collation orders them, without regard to letter case), and models
// without an endpoint left out.
catalog::Catalog seedCatalog(const SeedFile& f, std::int64_t version, std::int64_t generatedAt);

}  // namespace ombrix::hub
