// The catalog compiled into the executable: what a hub would publish from its built-in
// seed, so a router that never reached a hub still has providers and models to route to.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

// The document as JSON and the seed date it was made from (YYYY-MM-DD).
extern const std::string_view kBuiltinCatalogJson;
extern const std::string_view kBuiltinCatalogDate;

// The catalog_version text of the built-in document: "builtin-<seed date>".
std::string builtinCatalogVersion();
// True when `catalogVersion` names the built-in document.
bool isBuiltinCatalogVersion(std::string_view catalogVersion);

// Applies the built-in document as a sync applies a hub's, when the store has never
// applied a catalog; a store with any catalog is left alone. It is compiled in, so it is
// trusted data and not checked against a key, and it records no key. Returns whether it
// applied; logs one line when it did.
Result<bool> applyBuiltinCatalogIfNone(Store& store);

}  // namespace ombrix::router
