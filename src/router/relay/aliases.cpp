// Model aliases over the router store.
#include "router/relay/aliases.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "router/relay/select.hpp"

namespace ombrix::router {

// A bare "*" would match every name, so it is refused; a star anywhere but last is refused too, as
// in "g*pt" or "**".
bool validAliasPattern(std::string_view pattern) {
    if (pattern.empty() || pattern == "*") return false;
    const auto star = pattern.find('*');
    return star == std::string_view::npos || star == pattern.size() - 1;
}

std::optional<std::string> matchAlias(const std::vector<ModelAlias>& aliases, std::string_view model) {
    const ModelAlias* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& a : aliases) {
        std::string_view p = a.pattern;
        const bool prefix = p.ends_with('*');
        if (prefix) p.remove_suffix(1);
        // A prefix pattern also matches its bare stem: "gpt-*" matches "gpt-".
        const bool hit = prefix ? model.starts_with(p) : model == p;
        // An exact name beats a prefix of the same length.
        const std::size_t length = p.size() * 2 + (prefix ? 0 : 1);
        if (hit && (best == nullptr || length > bestLength)) best = &a, bestLength = length;
    }
    if (best == nullptr) return std::nullopt;
    return best->target;
}

Result<std::vector<ModelAlias>> listAliases(Store& store) {
    std::vector<ModelAlias> out;
    try {
        SQLite::Statement q(store.db, "SELECT pattern, target FROM rt_model_aliases ORDER BY pattern");
        while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    } catch (const SQLite::Exception& e) {
        return makeError(e.what());
    }
    return out;
}

Result<void> saveAlias(Store& store, const ModelAlias& a) {
    try {
        SQLite::Statement q(store.db,
                            "INSERT INTO rt_model_aliases (pattern, target) VALUES (?, ?) "
                            "ON CONFLICT (pattern) DO UPDATE SET target = excluded.target");
        q.bind(1, a.pattern);
        q.bind(2, a.target);
        q.exec();
    } catch (const SQLite::Exception& e) {
        return makeError(e.what());
    }
    return {};
}

// Deleting a pattern that is not stored changes nothing and still succeeds.
Result<void> deleteAlias(Store& store, const std::string& pattern) {
    try {
        SQLite::Statement q(store.db, "DELETE FROM rt_model_aliases WHERE pattern = ?");
        q.bind(1, pattern);
        q.exec();
    } catch (const SQLite::Exception& e) {
        return makeError(e.what());
    }
    return {};
}

std::string resolveModel(Store& store, const std::string& model) {
    // kAutoModel passes through without a store lookup.
    if (model == kAutoModel) return model;
    try {
        auto known = store.statement(
            "SELECT 1 FROM rt_models WHERE id = ? UNION ALL "
            "SELECT 1 FROM rt_custom_models WHERE id = ? LIMIT 1");
        (*known).bind(1, model);
        (*known).bind(2, model);
        // A real model id wins over any alias, even one whose pattern would match it.
        if ((*known).executeStep()) return model;
        auto rows = store.statement("SELECT pattern, target FROM rt_model_aliases");
        std::vector<ModelAlias> aliases;
        while ((*rows).executeStep())
            aliases.push_back({(*rows).getColumn(0).getString(), (*rows).getColumn(1).getString()});
        // The target is returned as stored, without being checked against the model tables or
        // resolved again.
        if (auto target = matchAlias(aliases, model)) return *target;
    } catch (const SQLite::Exception&) {
        // An unreadable alias table relays the name as asked.
    }
    return model;
}

}  // namespace ombrix::router
