// Store work of the local admin API.
#include "router/admin/store.hpp"

#include "common/text.hpp"
#include "router/relay/select.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <boost/json.hpp>
#include <charconv>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "router/relay/select.hpp"

namespace ombrix::router {
namespace {

// A NULL column reads as 0, which is how list rows with unreadable numbers come out as zeros.
std::int64_t integer(const SQLite::Column& c) { return c.isNull() ? 0 : c.getInt64(); }
// Only a stored 1 is true; NULL, 0 or any other value reads as false.
bool flag(const SQLite::Column& c) { return !c.isNull() && c.getInt64() == 1; }

Error dbError(const SQLite::Exception& e) { return makeError(e.what()); }

// Returns the first column of the first row, or 0 when there is no row or the statement throws, so
// a broken table shows as a zero count in the status reply instead of failing it.
std::int64_t count(Store& store, const char* sql) {
    try {
        SQLite::Statement q(store.db, sql);
        return q.executeStep() ? integer(q.getColumn(0)) : 0;
    } catch (const SQLite::Exception&) {
        return 0;
    }
}

// One write statement with its text parameters bound in order.
Result<void> execWrite(Store& store, const char* sql, std::initializer_list<std::string_view> params) {
    try {
        SQLite::Statement q(store.db, sql);
        int i = 0;
        // Placeholders are numbered from 1, so the list order must match the order of the ? marks
        // in `sql`.
        for (auto p : params) q.bind(++i, std::string(p));
        q.exec();
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

// The whole text must be a decimal number: "1700000000" gives that value, while "", "17a" or a
// value too large for int64 all give 0.
std::int64_t parseDecimal(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

}  // namespace

// Never fails: each count falls back to 0 through count(), and a missing or malformed fetch time
// becomes 0 through parseDecimal.
AdminStatus readAdminStatus(Store& store) {
    AdminStatus s;
    s.unifiedKey = getSetting(store, "unified_key");
    s.catalogVersion = getSetting(store, "catalog_version");
    s.fetchedAt = parseDecimal(getSetting(store, "catalog_fetched_at"));
    s.latestVersion = getSetting(store, "latest_version");
    s.updateNotes = getSetting(store, "latest_notes");
    s.models = count(store, "SELECT COUNT(*) FROM rt_models");
    s.providers = count(store, "SELECT COUNT(*) FROM rt_providers");
    s.endpoints = count(store, "SELECT COUNT(*) FROM rt_endpoints");
    // An empty stored key counts as none, as everywhere else the key is looked at.
    s.keyedProviders = count(store, "SELECT COUNT(DISTINCT provider_id) FROM rt_provider_keys WHERE api_key <> ''");
    return s;
}

// Example: ["chat","vision"] gives two entries, [] gives an empty list, while `null`, an object,
// unparsable text or ["chat",1] all give nullopt, so the caller can tell an unreadable value from
// an empty one.
std::optional<std::vector<std::string>> decodeTypes(std::string_view stored) {
    if (stored.empty()) return std::vector<std::string>{};
    auto v = json::parse(stored);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return std::nullopt;
        out.emplace_back(e.get_string());
    }
    return out;
}

// The two subqueries count, per model, all its endpoints and those whose provider has a non-empty
// key; since rt_provider_keys is unique on provider_id (its upsert relies on that), the join
// counts each endpoint at most once.
Result<std::vector<AdminModel>> listAdminModels(Store& store) {
    std::vector<AdminModel> out;
    try {
        SQLite::Statement q(
            store.db,
            "SELECT m.id, m.display_name, m.maker, m.types, m.context_window, m.user_enabled, "
            "(SELECT COUNT(*) FROM rt_endpoints e WHERE e.model_id = m.id), "
            "(SELECT COUNT(*) FROM rt_endpoints e JOIN rt_provider_keys k ON k.provider_id = e.provider_id "
            " WHERE e.model_id = m.id AND k.api_key <> '') "
            "FROM rt_models m ORDER BY m.context_window DESC, m.id");
        while (q.executeStep()) {
            out.push_back(AdminModel{
                .id = text(q.getColumn(0)),
                .displayName = text(q.getColumn(1)),
                .maker = text(q.getColumn(2)),
                .types = decodeTypes(text(q.getColumn(3))),
                .contextWindow = integer(q.getColumn(4)),
                .enabled = flag(q.getColumn(5)),
                .endpoints = integer(q.getColumn(6)),
                .keyed = integer(q.getColumn(7)),
            });
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// Stores 1 or 0, the only values flag() reads back as on or off.
Result<void> setModelEnabled(Store& store, const std::string& id, bool enabled) {
    try {
        SQLite::Statement q(store.db, "UPDATE rt_models SET user_enabled = ? WHERE id = ?");
        q.bind(1, enabled ? 1 : 0);
        q.bind(2, id);
        q.exec();
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

// Example: a 20-byte key shows its first four and last four bytes with the bullets between them,
// hiding 12; a 15-byte key, or an empty one, shows the bullets alone, so keyTail by itself cannot
// tell an empty key from a short one and hasKey is needed.
std::string maskKey(std::string_view key) {
    if (key.size() < kMaskShownMinLength) return std::string(kMaskBullets);
    std::string out(key.substr(0, 4));
    out += kMaskBullets;
    out += key.substr(key.size() - 4);
    return out;
}

// The LEFT JOIN keeps providers with no key row; their key text is "", so hasKey is false. The
// unique provider_id in the keys table keeps it to one row per provider.
Result<std::vector<ProviderKeyInfo>> listProviderKeys(Store& store) {
    std::vector<ProviderKeyInfo> out;
    try {
        SQLite::Statement q(store.db,
                            "SELECT p.id, p.name, p.kind, p.signup_url, p.notes, k.api_key FROM rt_providers p "
                            "LEFT JOIN rt_provider_keys k ON k.provider_id = p.id ORDER BY p.sort, p.id");
        while (q.executeStep()) {
            // The raw key stays in this local; only hasKey and the masked tail reach the result.
            const std::string key = text(q.getColumn(5));
            out.push_back(ProviderKeyInfo{
                .id = text(q.getColumn(0)),
                .name = text(q.getColumn(1)),
                .kind = text(q.getColumn(2)),
                .signupURL = text(q.getColumn(3)),
                .notes = text(q.getColumn(4)),
                .hasKey = !key.empty(),
                .keyTail = maskKey(key),
            });
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// A new key (or none) ends a quarantine for the refused old one.
Result<void> keyChanged(Store& store, const std::string& provider) {
    try {
        // releaseKeyQuarantine is store work that may throw SQLite::Exception; it is turned into
        // an error result here instead of leaving the function.
        releaseKeyQuarantine(store, provider);
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

Result<void> setProviderKey(Store& store, const std::string& provider, const std::string& key) {
    auto res = execWrite(store,
                         "INSERT INTO rt_provider_keys (provider_id, api_key) VALUES (?, ?) "
                         "ON CONFLICT (provider_id) DO UPDATE SET api_key = excluded.api_key",
                         {provider, key});
    // The quarantine is released only once the write has succeeded. The two steps are not one
    // transaction, so if the release fails the new key stays stored while the error is still
    // returned.
    if (!res) return res;
    return keyChanged(store, provider);
}

Result<void> deleteProviderKey(Store& store, const std::string& provider) {
    // Deleting a provider that has no key row changes nothing, yet the release still runs.
    auto res = execWrite(store, "DELETE FROM rt_provider_keys WHERE provider_id = ?", {provider});
    if (!res) return res;
    return keyChanged(store, provider);
}

// Upsert on the settings key, so the first reset inserts the row and later ones overwrite it.
Result<void> storeUnifiedKey(Store& store, const std::string& key) {
    return execWrite(store,
                     "INSERT INTO rt_settings (k, v) VALUES ('unified_key', ?) "
                     "ON CONFLICT (k) DO UPDATE SET v = excluded.v",
                     {key});
}

// Rows come newest first by id. Each row's texts are cut, added to a running byte total, and the
// first row that takes the total past kAdminLogBytes is dropped and ends the read. Example: rows
// carrying 2000 bytes of text each give 65 rows (130000 bytes); the 66th would make 132000, above
// 131072, and reading stops.
Result<std::vector<LogEntry>> listLogs(Store& store, int limit) {
    std::vector<LogEntry> out;
    try {
        SQLite::Statement q(store.db,
                            "SELECT ts, model, provider, upstream_model, status, latency_ms, stream, error, surface "
                            "FROM rt_logs ORDER BY id DESC LIMIT ?");
        // SQLite treats a negative LIMIT as no limit, so only the byte budget would then bound the
        // list.
        q.bind(1, limit);
        std::size_t bytes = 0;
        while (q.executeStep()) {
            LogEntry e{
                .ts = integer(q.getColumn(0)),
                .model = text(q.getColumn(1)),
                .provider = text(q.getColumn(2)),
                .upstream = text(q.getColumn(3)),
                .status = integer(q.getColumn(4)),
                .latencyMs = integer(q.getColumn(5)),
                .stream = flag(q.getColumn(6)),
                .error = text(q.getColumn(7)),
                .surface = text(q.getColumn(8)),
            };
            // Shrinks the string to the length of the UTF-8-aligned prefix cutUtf8 returns, so no
            // character is left split at the cut.
            auto cut = [](std::string& s, std::size_t max) { s.resize(ombrix::text::cutUtf8(s, max).size()); };
            cut(e.model, kLogNameBytes);
            cut(e.provider, kLogNameBytes);
            cut(e.upstream, kLogNameBytes);
            cut(e.surface, kLogNameBytes);
            cut(e.error, kLogErrorBytes);
            bytes += e.model.size() + e.provider.size() + e.upstream.size() + e.surface.size() + e.error.size();
            // Checked after adding the row's bytes, so the row that crosses the budget is not
            // listed.
            if (bytes > kAdminLogBytes) break;
            out.push_back(std::move(e));
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// ?1 (minute key) and ?2 (day key) are each used more than once; a provider with no row for this
// minute or day gets 0, and a NULL token half counts as 0 before the sum.
Result<std::vector<UsageEntry>> listUsage(Store& store, std::int64_t now) {
    std::vector<UsageEntry> out;
    try {
        SQLite::Statement q(
            store.db,
            "SELECT p.id, p.name, "
            "COALESCE((SELECT u.requests FROM rt_usage u WHERE u.provider_id = p.id AND u.minute = ?1), 0), "
            "COALESCE((SELECT COALESCE(u.tokens_in, 0) + COALESCE(u.tokens_out, 0) FROM rt_usage u "
            " WHERE u.provider_id = p.id AND u.minute = ?1), 0), "
            "COALESCE((SELECT d.requests FROM rt_daily_usage d WHERE d.provider_id = p.id AND d.day = ?2), 0), "
            "(SELECT COUNT(*) FROM rt_endpoints e WHERE e.provider_id = p.id) "
            "FROM rt_providers p ORDER BY p.sort, p.id");
        // One reading of the clock for both keys, so a request at midnight cannot mix days.
        q.bind(1, clock::minuteKey(now));
        q.bind(2, clock::dayKey(now));
        while (q.executeStep()) {
            out.push_back(UsageEntry{
                .provider = text(q.getColumn(0)),
                .name = text(q.getColumn(1)),
                .minuteRequests = integer(q.getColumn(2)),
                .minuteTokens = integer(q.getColumn(3)),
                .dayRequests = integer(q.getColumn(4)),
                .endpoints = integer(q.getColumn(5)),
            });
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// api_key is not selected, so a custom provider's key never leaves the store through this list.
Result<std::vector<CustomProvider>> listCustomProviders(Store& store) {
    std::vector<CustomProvider> out;
    try {
        SQLite::Statement q(
            store.db, "SELECT id, name, kind, base_url, enabled, created_at FROM rt_custom_providers ORDER BY id");
        while (q.executeStep()) {
            out.push_back(CustomProvider{
                .id = text(q.getColumn(0)),
                .name = text(q.getColumn(1)),
                .kind = text(q.getColumn(2)),
                .baseURL = text(q.getColumn(3)),
                .enabled = flag(q.getColumn(4)),
                .createdAt = integer(q.getColumn(5)),
            });
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// ?8 chooses on update whether the sent key replaces the stored one; created_at is set only by the
// insert, because the update list leaves it out.
Result<void> saveCustomProvider(Store& store, const CustomProviderSave& p, std::int64_t now) {
    try {
        // The stored key is never shown, so an edit that sends no key must not wipe it.
        SQLite::Statement q(store.db,
                            "INSERT INTO rt_custom_providers (id, name, kind, base_url, api_key, enabled, created_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO UPDATE SET "
                            "name = excluded.name, kind = excluded.kind, base_url = excluded.base_url, "
                            "api_key = CASE WHEN ?8 THEN excluded.api_key ELSE rt_custom_providers.api_key END, "
                            "enabled = excluded.enabled");
        q.bind(1, p.id);
        q.bind(2, p.name);
        // The same default applies on update, so editing a provider with an empty kind resets it
        // to "openai".
        q.bind(3, p.kind.empty() ? std::string("openai") : p.kind);
        q.bind(4, p.baseURL);
        // With no key sent, a new row gets an empty key; on update the ?8 flag below keeps the old
        // key anyway.
        q.bind(5, p.apiKey.value_or(std::string()));
        q.bind(6, p.enabled ? 1 : 0);
        q.bind(7, now);
        q.bind(8, p.apiKey ? 1 : 0);
        q.exec();
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

Result<void> deleteCustomProvider(Store& store, const std::string& id) {
    try {
        // One transaction: a failure of either delete leaves the provider and its models as
        // they were, and is reported.
        SQLite::Transaction tx(store.db);
        // The models are deleted first, inside the transaction; deleting an id that does not exist
        // succeeds and changes nothing.
        SQLite::Statement models(store.db, "DELETE FROM rt_custom_models WHERE provider_id = ?");
        models.bind(1, id);
        models.exec();
        SQLite::Statement provider(store.db, "DELETE FROM rt_custom_providers WHERE id = ?");
        provider.bind(1, id);
        provider.exec();
        // Without this commit the SQLiteCpp transaction rolls back when it leaves scope, which is
        // what undoes the first delete when the second throws.
        tx.commit();
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

// types is returned as the stored text, unlike listAdminModels, which decodes it.
Result<std::vector<CustomModel>> listCustomModels(Store& store) {
    std::vector<CustomModel> out;
    try {
        SQLite::Statement q(store.db,
                            "SELECT id, display_name, provider_id, upstream_model, types, context_window, enabled "
                            "FROM rt_custom_models ORDER BY id");
        while (q.executeStep()) {
            out.push_back(CustomModel{
                .id = text(q.getColumn(0)),
                .displayName = text(q.getColumn(1)),
                .providerID = text(q.getColumn(2)),
                .upstreamModel = text(q.getColumn(3)),
                .types = text(q.getColumn(4)),
                .contextWindow = integer(q.getColumn(5)),
                .enabled = flag(q.getColumn(6)),
            });
        }
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return out;
}

// On conflict every column but created_at is replaced, so an edit keeps the row's first creation
// time.
Result<void> saveCustomModel(Store& store, const CustomModel& m, std::int64_t now) {
    try {
        SQLite::Statement q(store.db,
                            "INSERT INTO rt_custom_models (id, display_name, provider_id, upstream_model, types, "
                            "context_window, enabled, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                            "ON CONFLICT (id) DO UPDATE SET display_name = excluded.display_name, "
                            "provider_id = excluded.provider_id, upstream_model = excluded.upstream_model, "
                            "types = excluded.types, context_window = excluded.context_window, "
                            "enabled = excluded.enabled");
        q.bind(1, m.id);
        q.bind(2, m.displayName);
        q.bind(3, m.providerID);
        q.bind(4, m.upstreamModel);
        q.bind(5, m.types.empty() ? std::string(kDefaultCustomTypes) : m.types);
        q.bind(6, m.contextWindow);
        q.bind(7, m.enabled ? 1 : 0);
        q.bind(8, now);
        q.exec();
    } catch (const SQLite::Exception& e) {
        return dbError(e);
    }
    return {};
}

// An unknown id deletes nothing and is not an error.
Result<void> deleteCustomModel(Store& store, const std::string& id) {
    return execWrite(store, "DELETE FROM rt_custom_models WHERE id = ?", {id});
}

}  // namespace ombrix::router
