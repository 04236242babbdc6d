// Candidate order, local windows and failure state of endpoints, over the router store.
#include "router/relay/select.hpp"

#include "common/text.hpp"
#include "router/relay/fit.hpp"

#include <algorithm>
#include <optional>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>


namespace ombrix::router {
namespace {

// Shared by the chat and embedding chains: the endpoint, its provider and the user's key,
// for models the user has switched on. Columns: model_id, provider_id, name, kind,
// base_url, key, upstream_model, max_output, capabilities, context_window.
constexpr const char* kCatalogColumns =
    "SELECT e.model_id, e.provider_id, p.name, p.kind, p.base_url, COALESCE(k.api_key, ''), e.upstream_model, "
    "COALESCE(m.max_output, 0), COALESCE(m.capabilities, ''), COALESCE(m.context_window, 0) ";
// The inner joins keep only endpoints whose provider exists and whose model the user switched on.
// The left join keeps keyless endpoints, whose key reads as '' through COALESCE.
constexpr const char* kCatalogFrom =
    "FROM rt_endpoints e "
    "JOIN rt_providers p ON p.id = e.provider_id "
    "JOIN rt_models m ON m.id = e.model_id AND m.user_enabled = 1 "
    "LEFT JOIN rt_provider_keys k ON k.provider_id = e.provider_id ";
const std::string kCatalogSelect = std::string(kCatalogColumns) + kCatalogFrom;

// A non-integer max output or context window becomes 0, which fits treats as unknown and
// unbounded.
Upstream catalogRow(const SQLite::Statement& q) {
    return Upstream{
        .ProviderID = text(q.getColumn(1)),
        .Provider = text(q.getColumn(2)),
        .Kind = text(q.getColumn(3)),
        .BaseURL = text(q.getColumn(4)),
        .APIKey = text(q.getColumn(5)),
        .ModelID = text(q.getColumn(0)),
        .UpModel = text(q.getColumn(6)),
        .MaxOutput = q.getColumn(7).isInteger() ? q.getColumn(7).getInt64() : 0,
        .Capabilities = capabilitiesOf(text(q.getColumn(8))),
        .ContextWindow = q.getColumn(9).isInteger() ? q.getColumn(9).getInt64() : 0,
    };
}

// A catalog row followed by the cool-down end and the limits (columns 10-13).
CandidateRow catalogRowWithState(const SQLite::Statement& q) {
    // A NULL cool-down end becomes nullopt. A non-integer rpm, rpd or tpm becomes 0, which
    // windowFill reads as no limit.
    const auto& until = q.getColumn(10);
    auto limit = [&](int i) { return q.getColumn(i).isInteger() ? q.getColumn(i).getInt64() : 0; };
    return CandidateRow{catalogRow(q), EndpointLimits{limit(11), limit(12), limit(13)},
                        until.isNull() ? std::nullopt : std::optional(until.getInt64())};
}

// Absent when they cannot be read.
std::optional<std::vector<Upstream>> customCandidates(Store& store, std::string_view model) {
    // A NULL kind defaults to "openai". The provider is the custom provider's name plus
    // kCustomSuffix. Any SQLite error discards rows already read and gives nullopt.
    std::vector<Upstream> out;
    try {
        auto qPrepared = store.statement(
            "SELECT cp.name, cp.kind, cp.base_url, cp.api_key, cm.id, cm.upstream_model, "
            "COALESCE(cm.context_window, 0) "
            "FROM rt_custom_models cm JOIN rt_custom_providers cp ON cp.id = cm.provider_id "
            "WHERE cm.id = ? AND cm.enabled = 1 AND cp.enabled = 1");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(model));
        while (q.executeStep()) {
            auto name = text(q.getColumn(0));
            out.push_back(Upstream{
                .ProviderID = name,
                .Provider = name + std::string(kCustomSuffix),
                .Kind = q.getColumn(1).isNull() ? std::string("openai") : q.getColumn(1).getString(),
                .BaseURL = text(q.getColumn(2)),
                .APIKey = text(q.getColumn(3)),
                .ModelID = text(q.getColumn(4)),
                .UpModel = text(q.getColumn(5)),
                // The user set the model up by hand: no catalog says what it lacks.
                .Capabilities = kCapAll,
                .ContextWindow = q.getColumn(6).isInteger() ? q.getColumn(6).getInt64() : 0,
            });
        }
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Custom candidates come first, with no limits and no cool-down. Catalog endpoints follow: keyed
// ones before keyless ones (the false comparison sorts first), then by provider sort and provider
// id. A failure of either query gives nullopt.
std::optional<std::vector<CandidateRow>> candidateRows(Store& store, std::string_view model) {
    // What could be read when a query failed (the custom candidates alone) must not be kept.
    auto custom = customCandidates(store, model);
    if (!custom) return std::nullopt;
    std::vector<CandidateRow> out;
    for (auto& up : *custom) out.push_back({std::move(up), {}, std::nullopt});
    try {
        // Columns 10-13: the cool-down end and the endpoint's limits.
        static const std::string sql =
            std::string(kCatalogColumns) + ", e.cooldown_until, e.rpm, e.rpd, e.tpm " + kCatalogFrom +
            "WHERE e.model_id = ? ORDER BY COALESCE(k.api_key, '') = '', p.sort, e.provider_id";
        auto qPrepared = store.statement(sql);
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(model));
        while (q.executeStep()) out.push_back(catalogRowWithState(q));
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    return out;
}

// The auto chain covers every enabled endpoint: keyed first, then highest rpm. SQLite sorts NULL
// lowest, so a NULL rpm goes last under DESC.
std::optional<std::vector<CandidateRow>> autoRows(Store& store) {
    std::vector<CandidateRow> out;
    try {
        static const std::string sql =
            std::string(kCatalogColumns) + ", e.cooldown_until, e.rpm, e.rpd, e.tpm " + kCatalogFrom +
            "ORDER BY COALESCE(k.api_key, '') = '', e.rpm DESC, p.sort, e.provider_id, e.model_id";
        auto qPrepared = store.statement(sql);
        SQLite::Statement& q = *qPrepared;
        while (q.executeStep()) out.push_back(catalogRowWithState(q));
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    return out;
}

// A limit of 0 or less never fills. With rpm 10 and 10 requests this minute, the minute is full;
// tpm fills on tokens, rpd on the day's requests.
WindowFill windowFill(const EndpointLimits& limits, const WindowUse& use) {
    WindowFill f;
    f.minute = (limits.rpm > 0 && use.minuteRequests >= limits.rpm) ||
               (limits.tpm > 0 && use.minuteTokens >= limits.tpm);
    f.day = limits.rpd > 0 && use.dayRequests >= limits.rpd;
    return f;
}

// `requests` may be negative to take back a count. The insert clamps it to 0. The update adds the
// clamped part plus MIN(?, 0) and floors the total at 0: a row of 3 with -1 becomes 3 + 0 - 1 = 2,
// and with 2 it becomes 5. Tokens are added as given.
void addToWindows(Store& store, const std::string& provider, const std::string& minute, const std::string& day,
                  std::int64_t requests, std::int64_t tokensIn, std::int64_t tokensOut, bool strict) {
    try {
        auto qPrepared = store.statement(
            "INSERT INTO rt_usage (provider_id, minute, requests, tokens_in, tokens_out) "
            "VALUES (?, ?, MAX(?, 0), ?, ?) ON CONFLICT (provider_id, minute) DO UPDATE SET "
            "requests = MAX(COALESCE(requests, 0) + excluded.requests + MIN(?, 0), 0), "
            "tokens_in = COALESCE(tokens_in, 0) + excluded.tokens_in, "
            "tokens_out = COALESCE(tokens_out, 0) + excluded.tokens_out");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, provider);
        q.bind(2, minute);
        q.bind(3, requests);
        q.bind(4, tokensIn);
        q.bind(5, tokensOut);
        q.bind(6, requests);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: usage counting never fails a request.
        if (strict) throw;
    }
    // With no request change, only the minute row's tokens move; the day table holds requests
    // alone.
    if (requests == 0) return;
    try {
        auto qPrepared = store.statement(
            "INSERT INTO rt_daily_usage (provider_id, day, requests) VALUES (?, ?, MAX(?, 0)) "
            "ON CONFLICT (provider_id, day) DO UPDATE SET "
            "requests = MAX(COALESCE(requests, 0) + excluded.requests + MIN(?, 0), 0)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, provider);
        q.bind(2, day);
        q.bind(3, requests);
        q.bind(4, requests);
        q.exec();
    } catch (const SQLite::Exception&) {
        if (strict) throw;
    }
}

// The streak grows by one. When the new streak reaches kCooldownThreshold, the cool-down ends
// kCooldownSeconds after `now`. Below it the end is set to 0, replacing any earlier one.
void markFailure(Store& store, const Upstream& up, std::int64_t now, bool strict) {
    try {
        // Both assignments read the old streak, so "+ 1" in the test is the new streak.
        auto qPrepared = store.statement(
            "UPDATE rt_endpoints SET error_streak = COALESCE(error_streak, 0) + 1, "
            "cooldown_until = CASE WHEN COALESCE(error_streak, 0) + 1 >= ? THEN ? ELSE 0 END "
            "WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, kCooldownThreshold);
        q.bind(2, now + kCooldownSeconds);
        q.bind(3, up.ModelID);
        q.bind(4, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: failure state is advisory.
        if (strict) throw;
    }
}

// MAX keeps the later of the stored and the new end, so this never shortens a cool-down.
void markRateLimited(Store& store, const Upstream& up, std::int64_t until, bool strict) {
    try {
        // The streak is left alone: an upstream that names its own wait is not failing.
        auto qPrepared = store.statement(
            "UPDATE rt_endpoints SET cooldown_until = MAX(COALESCE(cooldown_until, 0), ?) "
            "WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, until);
        q.bind(2, up.ModelID);
        q.bind(3, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose, like the failure state.
        if (strict) throw;
    }
}

// The WHERE guard writes only when something is set, so a healthy endpoint's success changes no
// row.
void clearFailure(Store& store, const Upstream& up, bool strict) {
    try {
        auto qPrepared = store.statement(
            "UPDATE rt_endpoints SET error_streak = 0, cooldown_until = 0, "
            "quarantine_reason = NULL, quarantine_message = NULL "
            "WHERE model_id = ? AND provider_id = ? AND (error_streak <> 0 OR cooldown_until <> 0 "
            "OR quarantine_reason IS NOT NULL)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, up.ModelID);
        q.bind(2, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        if (strict) throw;
    }
}

// The streak grows and the cool-down is extended as in markRateLimited, and the reason and message
// are recorded. clearFailure, or releaseKeyQuarantine for 'key_rejected', removes them.
void quarantineEndpoint(Store& store, const Upstream& up, const std::string& reason, const std::string& message,
                        std::int64_t until, bool strict) {
    try {
        auto qPrepared = store.statement(
            "UPDATE rt_endpoints SET error_streak = COALESCE(error_streak, 0) + 1, "
            "cooldown_until = MAX(COALESCE(cooldown_until, 0), ?), "
            "quarantine_reason = ?, quarantine_message = ? "
            "WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, until);
        q.bind(2, reason);
        q.bind(3, message);
        q.bind(4, up.ModelID);
        q.bind(5, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose, like the failure state.
        if (strict) throw;
    }
}

// Has no catch, so SQLite errors reach the caller. It frees every model of the provider that was
// quarantined for 'key_rejected', and no other reason.
void releaseKeyQuarantine(Store& store, const std::string& provider) {
    auto q = store.statement(
        "UPDATE rt_endpoints SET error_streak = 0, cooldown_until = 0, "
        "quarantine_reason = NULL, quarantine_message = NULL "
        "WHERE provider_id = ? AND quarantine_reason = 'key_rejected'");
    q->bind(1, provider);
    q->exec();
}

// Only keyed catalog endpoints are listed; custom models are not. A failed query gives an empty
// chain, the same as a model with no endpoints.
std::vector<Upstream> embedChain(Store& store, std::string_view model) {
    std::vector<Upstream> out;
    try {
        auto qPrepared = store.statement(std::string(kCatalogSelect) +
                                         "WHERE e.model_id = ? AND COALESCE(k.api_key, '') <> '' "
                                         "ORDER BY p.sort, e.provider_id");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(model));
        while (q.executeStep()) out.push_back(catalogRow(q));
    } catch (const SQLite::Exception&) {
        return {};
    }
    return out;
}

// Catalog models come first, then custom ones. Rows with a NULL id or owner are skipped. Custom
// rows give no output limit and capabilities of nullopt; a catalog row gets nullopt for NULL
// capability text, or whatever capabilityNames gives.
std::vector<ModelEntry> modelEntries(Store& store) {
    std::vector<ModelEntry> out;
    // Columns: id, owner, context window, output limit, capability text.
    auto collect = [&](const char* sql) {
        try {
            auto qPrepared = store.statement(sql);
            SQLite::Statement& q = *qPrepared;
            while (q.executeStep()) {
                if (q.getColumn(0).isNull() || q.getColumn(1).isNull()) continue;
                // A figure that is no positive integer (NULL, text, a negative) is no figure.
                auto figure = [&](int i) {
                    return q.getColumn(i).isInteger() ? std::max<std::int64_t>(0, q.getColumn(i).getInt64()) : 0;
                };
                out.push_back(
                    ModelEntry{q.getColumn(0).getString(), q.getColumn(1).getString(), figure(2), figure(3),
                               q.getColumn(4).isNull() ? std::nullopt : capabilityNames(text(q.getColumn(4)))});
            }
        } catch (const SQLite::Exception&) {
            // A failed query contributes no entries; rows read before the failure stay.
        }
    };
    collect(
        "SELECT id, maker, context_window, max_output, capabilities FROM rt_models WHERE user_enabled = 1 ORDER BY id");
    collect("SELECT id, provider_id, context_window, NULL, NULL FROM rt_custom_models WHERE enabled = 1 ORDER BY id");
    return out;
}

void boundLogRow(LogRow& row) {
    // Each text is resized to the length of the prefix text::cutUtf8 returns, so that it fits the
    // byte limits.
    auto cut = [](std::string& s, std::size_t max) { s.resize(ombrix::text::cutUtf8(s, max).size()); };
    cut(row.model, kLogNameBytes);
    cut(row.provider, kLogNameBytes);
    cut(row.upstreamModel, kLogNameBytes);
    cut(row.surface, kLogNameBytes);
    cut(row.error, kLogErrorBytes);
}

void insertLogRow(Store& store, const LogRow& row, std::int64_t at, bool strict) {
    try {
        auto qPrepared = store.statement(
            "INSERT INTO rt_logs (ts, model, provider, upstream_model, status, latency_ms, stream, "
            "error, surface) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, at);
        // `row` outlives the insert: SQLite need not copy its texts.
        q.bindNoCopy(2, row.model);
        q.bindNoCopy(3, row.provider);
        q.bindNoCopy(4, row.upstreamModel);
        q.bind(5, row.status);
        q.bind(6, row.latencyMs);
        q.bind(7, row.stream ? 1 : 0);
        q.bindNoCopy(8, row.error);
        q.bindNoCopy(9, row.surface);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: the request log never fails a request.
        if (strict) throw;
    }
}

// Keeps the newest kLogRows rows: the subquery finds the id just past them, and it and all older
// ids go. With ids 1 to 105 and 100 kept, OFFSET 100 finds 5 and deletes 1 to 5. With fewer rows
// the subquery is NULL, `id <= NULL` is never true, and nothing is deleted.
void trimLog(Store& store, bool strict) {
    try {
        auto qPrepared = store.statement(
            "DELETE FROM rt_logs WHERE id <= (SELECT id FROM rt_logs ORDER BY id DESC LIMIT 1 OFFSET ?)");
        qPrepared->bind(1, kLogRows);
        qPrepared->exec();
    } catch (const SQLite::Exception&) {
        if (strict) throw;
    }
}

}  // namespace ombrix::router
