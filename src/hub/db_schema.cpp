// The store's schema and its migration, the key-value settings, and counting reads.
#include "hub/db.hpp"

#include <fmt/format.h>

namespace ombrix::hub {

namespace {
// In creation order. Text defaults are quoted SQL literals; nothing here comes from input.
constexpr std::string_view kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS ox_providers (
  id VARCHAR(64) NOT NULL,
  name VARCHAR(128) NOT NULL,
  kind VARCHAR(16) NOT NULL DEFAULT 'openai',
  base_url VARCHAR(255) NOT NULL DEFAULT '',
  signup_url VARCHAR(255) NOT NULL DEFAULT '',
  home_url VARCHAR(255) NOT NULL DEFAULT '',
  notes TEXT NULL,
  sort INT NOT NULL DEFAULT 100,
  enabled TINYINT NOT NULL DEFAULT 1,
  verified TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_models (
  id VARCHAR(128) NOT NULL,
  slug VARCHAR(128) NOT NULL,
  display_name VARCHAR(190) NOT NULL,
  maker VARCHAR(64) NOT NULL DEFAULT '',
  types VARCHAR(190) NOT NULL DEFAULT '["chat"]',
  capabilities VARCHAR(190) NOT NULL DEFAULT '[]',
  context_window INT NOT NULL DEFAULT 0,
  max_output INT NOT NULL DEFAULT 0,
  notes TEXT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  KEY idx_ox_models_slug (slug),
  KEY idx_ox_models_maker (maker)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_endpoints (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  model_id VARCHAR(128) NOT NULL,
  provider_id VARCHAR(64) NOT NULL,
  upstream_model VARCHAR(190) NOT NULL,
  rpm INT NOT NULL DEFAULT 0,
  rpd INT NOT NULL DEFAULT 0,
  tpm INT NOT NULL DEFAULT 0,
  free_budget VARCHAR(190) NOT NULL DEFAULT '',
  notes TEXT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (id),
  UNIQUE KEY uq_ox_endpoint (model_id, provider_id),
  KEY idx_ox_ep_provider (provider_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_catalog_versions (
  version BIGINT NOT NULL,
  published_at BIGINT NOT NULL,
  signature VARCHAR(255) NOT NULL DEFAULT '',
  model_count INT NOT NULL DEFAULT 0,
  endpoint_count INT NOT NULL DEFAULT 0,
  provider_count INT NOT NULL DEFAULT 0,
  document MEDIUMTEXT NULL,
  PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_admin (
  username VARCHAR(64) NOT NULL,
  pwd_hash VARCHAR(255) NOT NULL,
  created_at BIGINT NOT NULL,
  PRIMARY KEY (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_settings (
  k VARCHAR(64) NOT NULL,
  v TEXT NULL,
  PRIMARY KEY (k)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_visits (
  day CHAR(10) NOT NULL,
  hits BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (day)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
    R"(CREATE TABLE IF NOT EXISTS ox_visit_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  day CHAR(10) NOT NULL,
  ts DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  path VARCHAR(128) NOT NULL DEFAULT '',
  uid VARCHAR(40) NOT NULL DEFAULT '',
  ref VARCHAR(190) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_day (day),
  KEY idx_day_path (day, path)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)",
};
}  // namespace

Result<void> Migrate(const Ctx& ctx, Pool& db) {
    // Each statement is CREATE TABLE IF NOT EXISTS, so running this again skips tables that
    // already exist. The first failure stops the loop, and later tables are not created.
    for (auto sql : kSchema) {
        if (auto r = db.exec(ctx, sql); !r) return wrap("ombrix hub: 迁移失败: %w", r.error());
    }
    // The exact signed document of each version, which the catalog route serves. A table
    // made before it existed gets the column (only then, so an account without ALTER keeps
    // working afterwards); the publishing unit fills it for the latest version
    // (FillLatestDocument).
    auto has = db.queryRow(ctx,
                           "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                           "AND table_name = 'ox_catalog_versions' AND column_name = 'document'");
    // If the column check fails, the migration fails; it does not go on to try the ALTER.
    if (!has) return wrap("ombrix hub: 迁移失败: %w", has.error());
    // COUNT(*) gives one row. A count above zero means the column exists, so the ALTER is skipped.
    // Skipping it keeps the migration from needing ALTER rights on later runs.
    if (*has && (**has).int64(0) > 0) return {};
    // This runs only when the count is zero or no row came back. The new column is nullable, so
    // existing version rows stay valid and read NULL until filled.
    if (auto r = db.exec(ctx, "ALTER TABLE ox_catalog_versions ADD COLUMN document MEDIUMTEXT NULL"); !r) {
        return wrap("ombrix hub: 迁移失败: %w", r.error());
    }
    return {};
}

// A missing key and a key stored as "" both give "". Callers cannot tell them apart by the result
// alone.
Result<std::string> GetSetting(const Ctx& ctx, Pool& db, std::string_view key) {
    auto row = db.queryRow(ctx, "SELECT v FROM ox_settings WHERE k = ?", {key});
    if (!row) return row.error();
    if (!*row) return std::string();
    // A NULL value is reported as an error naming the key, not returned as "".
    if ((*row)->isNull(0)) return makeError(fmt::format("ombrix hub: 设置 {} 的值为 NULL", key));
    return (*row)->text(0);
}

Result<void> PutSetting(const Ctx& ctx, Pool& db, std::string_view key, std::string_view value) {
    // k is the primary key, so a second put for the same key replaces v and does not add a row.
    auto r = db.exec(ctx, "INSERT INTO ox_settings (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)",
                     {key, value});
    if (!r) return r.error();
    return {};
}

// Every failure becomes 0, including a store error, a query with no rows and a non-numeric first
// cell. A result of 0 therefore does not prove the count was zero.
std::int64_t countQuery(Pool& db, std::string_view sql, const Params& params) {
    // No deadline applies here, so this call can wait as long as the pool and server take.
    auto row = db.queryRow(Ctx::background(), sql, params);
    if (!row || !*row) return 0;
    return (*row)->int64(0);
}

}  // namespace ombrix::hub
