/*
 * Lists the catalog models whose user_enabled flag is set, in id order, as Gemini model entries. A
 * model counts as thinking when its capability list names reasoning, and any SQLite exception
 * comes back as an error carrying its message.
 */
#include "router/surfaces/store.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "router/relay/fit.hpp"

namespace ombrix::router {

Result<std::vector<GeminiModel>> enabledCatalogModels(Store& store) {
    std::vector<GeminiModel> out;
    try {
        SQLite::Statement q(store.db,
                            "SELECT id, display_name, context_window, max_output, capabilities FROM rt_models "
                            "WHERE user_enabled = 1 ORDER BY id");
        while (q.executeStep()) {
            const auto caps = capabilityNames(q.getColumn(4).getString());
            // When capabilityNames gives no list, the model reads as not thinking instead of
            // failing the whole list.
            const bool thinking = caps && std::find(caps->begin(), caps->end(), "reasoning") != caps->end();
            out.push_back(GeminiModel{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64(),
                                      q.getColumn(3).getInt64(), thinking});
        }
    } catch (const SQLite::Exception& e) {
        return makeError(e.what());
    }
    return out;
}

}  // namespace ombrix::router
