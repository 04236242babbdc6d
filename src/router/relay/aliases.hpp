// Model aliases: the names coding agents ask for ("claude-sonnet-…", "gpt-5…") mapped to a
// model of this router or to "auto". A pattern is an exact name or a prefix ending in "*";
// aliases count only for names that are not a model id here, and the longest matching
// pattern wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "router/state/db.hpp"

namespace ombrix::router {

struct ModelAlias {
    std::string pattern{};
    std::string target{};
    friend bool operator==(const ModelAlias&, const ModelAlias&) = default;
};

// The target of the longest pattern matching `model`; nullopt when none matches.
std::optional<std::string> matchAlias(const std::vector<ModelAlias>& aliases, std::string_view model);
// True for an exact name, or a prefix followed by one "*" at the end.
bool validAliasPattern(std::string_view pattern);

// Store work (store thread).
Result<std::vector<ModelAlias>> listAliases(Store& store);
Result<void> saveAlias(Store& store, const ModelAlias& a);
Result<void> deleteAlias(Store& store, const std::string& pattern);
// The model to relay for a requested name: the name itself when it is a model id here (or
// "auto"), else the alias target when one matches, else the name unchanged.
std::string resolveModel(Store& store, const std::string& model);

}  // namespace ombrix::router
