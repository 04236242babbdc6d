// Store reads of the Anthropic and Gemini client surfaces. Synchronous: run them on the
// store thread (Router::db).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

// One entry of the Gemini model list.
struct GeminiModel {
    std::string id{};
    std::string displayName{};
    std::int64_t contextWindow = 0;  // 0 when the catalog gives none
    std::int64_t maxOutput = 0;
    bool thinking = false;  // the catalog lists "reasoning" for the model
    friend bool operator==(const GeminiModel&, const GeminiModel&) = default;
};

// The catalog models the user has switched on, by id (custom models are not listed).
// A NULL display name reads as the empty text. Errors: the database's message.
Result<std::vector<GeminiModel>> enabledCatalogModels(Store& store);

}  // namespace ombrix::router
