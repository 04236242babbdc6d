#include "router/sync/builtin_catalog.hpp"

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "common/log.hpp"
#include "router/sync/catalog.hpp"

namespace ombrix::router {

namespace {
constexpr std::string_view kBuiltinPrefix = "builtin-";
}

std::string builtinCatalogVersion() { return std::string(kBuiltinPrefix) + std::string(kBuiltinCatalogDate); }

bool isBuiltinCatalogVersion(std::string_view catalogVersion) { return catalogVersion.starts_with(kBuiltinPrefix); }

Result<bool> applyBuiltinCatalogIfNone(Store& store) {
    if (!getSetting(store, "catalog_version").empty()) return false;
    auto doc = catalog::Decode(kBuiltinCatalogJson);
    if (!doc) return wrap("ombrix router: 内置目录解析失败: %w", doc.error());
    // No key goes with it: a key is only ever learnt from a verified hub document.
    doc->Signature.clear();
    doc->PubKey.clear();
    if (auto r = applyCatalog(store, *doc, ""); !r) return wrap("ombrix router: 应用内置目录失败: %w", r.error());
    const std::string version = builtinCatalogVersion();
    setSetting(store, "catalog_version", version);
    // Not fetched from anywhere: the admin page shows no fetch time until the first sync.
    setSetting(store, "catalog_fetched_at", "");
    std::size_t endpoints = 0;
    for (const auto& m : doc->Models.value_or(std::vector<catalog::Model>{})) {
        endpoints += m.Endpoints ? m.Endpoints->size() : 0;
    }
    log::logLine(fmt::format("[OK] 已应用内置目录 {}（尚未与目录中心同步）：{} 提供商 / {} 模型 / {} 端点", version,
                             doc->Providers ? doc->Providers->size() : 0, doc->Models ? doc->Models->size() : 0,
                             endpoints));
    return true;
}

}  // namespace ombrix::router
