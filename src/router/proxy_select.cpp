// Candidate order, local windows and failure state of endpoints, over the router store.
#include "router/proxy_select.hpp"

#include <optional>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "common/clock.hpp"
#include "router/retry_after.hpp"

namespace ombrix::router {
namespace {

// Shared by the chat and embedding chains: the endpoint, its provider and the user's key,
// for models the user has switched on. Columns: model_id, provider_id, name, kind,
// base_url, key, upstream_model, max_output.
constexpr const char* kCatalogColumns =
    "SELECT e.model_id, e.provider_id, p.name, p.kind, p.base_url, COALESCE(k.api_key, ''), e.upstream_model, "
    "COALESCE(m.max_output, 0) ";
constexpr const char* kCatalogFrom =
    "FROM rt_endpoints e "
    "JOIN rt_providers p ON p.id = e.provider_id "
    "JOIN rt_models m ON m.id = e.model_id AND m.user_enabled = 1 "
    "LEFT JOIN rt_provider_keys k ON k.provider_id = e.provider_id ";
const std::string kCatalogSelect = std::string(kCatalogColumns) + kCatalogFrom;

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
    };
}

// Absent when they cannot be read.
std::optional<std::vector<Upstream>> customCandidates(Store& store, std::string_view model) {
    std::vector<Upstream> out;
    try {
        auto qPrepared = store.statement("SELECT cp.name, cp.kind, cp.base_url, cp.api_key, cm.id, cm.upstream_model "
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
            });
        }
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    return out;
}

// The endpoint's limits and whether it carries a failure streak or cool-down; all zero and
// healthy when there is no such endpoint (custom models) or it cannot be read.
struct EndpointState {
    EndpointLimits limits{};
    bool failing = false;
};

}  // namespace

// What the choice reads from tables the bookkeeping never writes, for the store contents
// they were read from: per model, the rows chooseUpstreams derives before the cool-down
// filter (which depends on the time): the custom candidates, then the catalog endpoints in
// order, each with its cool-down end; per endpoint, its limits and failure flag.
struct CandidateCache {
    struct Row {
        Upstream up;
        std::optional<std::int64_t> cooldownUntil;  // absent for custom models and NULL
    };
    Store::Stamp stamp{};
    std::unordered_map<std::string, std::vector<Row>> byModel;
    std::unordered_map<std::string, EndpointState> endpoints;  // by model id, NUL, provider id
};

namespace {

// Client-chosen model names are keys, so the cache starts over rather than grow past this.
constexpr std::size_t kCachedEntries = 256;

// The cache as it stands for the store's current contents, emptied when they may have
// changed; none when the stamp cannot be read.
CandidateCache* freshCache(Store& store) {
    const auto stamp = store.stamp();
    if (!stamp) return nullptr;
    auto& cache = store.candidateCache;
    if (!cache) cache = std::make_shared<CandidateCache>();
    if (cache->stamp != *stamp || cache->byModel.size() >= kCachedEntries || cache->endpoints.size() >= kCachedEntries) {
        cache->byModel.clear();
        cache->endpoints.clear();
        cache->stamp = *stamp;
    }
    return cache.get();
}

// The rows for `model`; `complete` is false when a query failed, and then what could be read
// (the custom candidates alone when the catalog query failed) must not be kept.
struct ReadRows {
    std::vector<CandidateCache::Row> rows;
    bool complete = true;
};

ReadRows readCandidates(Store& store, std::string_view model) {
    ReadRows out;
    auto custom = customCandidates(store, model);
    if (custom) {
        for (auto& up : *custom) out.rows.push_back({std::move(up), std::nullopt});
    } else {
        out.complete = false;
    }
    try {
        // Column 8 is the cool-down end, which the cache keeps and filters by at each use.
        static const std::string sql = std::string(kCatalogColumns) + ", e.cooldown_until " + kCatalogFrom +
                                       "WHERE e.model_id = ? ORDER BY COALESCE(k.api_key, '') = '', p.sort, e.provider_id";
        auto qPrepared = store.statement(sql);
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(model));
        std::vector<CandidateCache::Row> catalog;
        while (q.executeStep()) {
            const auto& until = q.getColumn(8);
            catalog.push_back({catalogRow(q), until.isNull() ? std::nullopt : std::optional(until.getInt64())});
        }
        out.rows.insert(out.rows.end(), std::make_move_iterator(catalog.begin()), std::make_move_iterator(catalog.end()));
    } catch (const SQLite::Exception&) {
        out.complete = false;
    }
    return out;
}

std::vector<Upstream> coolCandidates(const std::vector<CandidateCache::Row>& rows, std::int64_t now) {
    std::vector<Upstream> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        if (!r.cooldownUntil || *r.cooldownUntil < now) out.push_back(r.up);
    }
    return out;
}

}  // namespace

std::vector<Upstream> chooseUpstreams(Store& store, std::string_view model) {
    if (model == kAutoModel) return autoChain(store);
    const auto now = clock::now();
    CandidateCache* cache = freshCache(store);
    if (cache) {
        const auto hit = cache->byModel.find(std::string(model));
        if (hit != cache->byModel.end()) return coolCandidates(hit->second, now);
    }
    auto read = readCandidates(store, model);
    auto out = coolCandidates(read.rows, now);
    if (cache && read.complete) cache->byModel.emplace(std::string(model), std::move(read.rows));
    return out;
}

std::vector<Upstream> autoChain(Store& store) {
    const auto now = clock::now();
    std::vector<Upstream> out;
    try {
        // rpm 0 or NULL means unlimited and is tested as 9999; the order still uses the stored
        // value, so those rank last (SQLite sorts NULL below every number).
        auto qPrepared = store.statement(std::string(kCatalogSelect) +
                                "LEFT JOIN rt_usage u ON u.provider_id = e.provider_id AND u.minute = ? "
                                "WHERE (e.cooldown_until IS NULL OR e.cooldown_until < ?) "
                                "AND COALESCE(u.requests, 0) < "
                                "CASE WHEN e.rpm IS NULL OR e.rpm = 0 THEN 9999 ELSE e.rpm END "
                                "ORDER BY COALESCE(k.api_key, '') = '', e.rpm DESC, p.sort, e.provider_id, e.model_id "
                                "LIMIT ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, clock::minuteKey(now));
        q.bind(2, now);
        q.bind(3, static_cast<std::int64_t>(kAutoChainLength));
        while (q.executeStep()) out.push_back(catalogRow(q));
    } catch (const SQLite::Exception&) {
        return {};
    }
    return out;
}

namespace {

// Absent when it cannot be read.
std::optional<EndpointState> readEndpointState(Store& store, const Upstream& up) {
    try {
        auto qPrepared = store.statement(
            "SELECT rpm, rpd, tpm, COALESCE(error_streak, 0) <> 0 OR COALESCE(cooldown_until, 0) <> 0 "
            "FROM rt_endpoints WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, up.ModelID);
        q.bind(2, up.ProviderID);
        if (!q.executeStep()) return EndpointState{};
        return EndpointState{{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), q.getColumn(2).getInt64()},
                             q.getColumn(3).getInt() != 0};
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

EndpointState endpointState(Store& store, const Upstream& up) {
    CandidateCache* cache = freshCache(store);
    if (!cache) return readEndpointState(store, up).value_or(EndpointState{});
    std::string key = up.ModelID + '\0' + up.ProviderID;
    const auto hit = cache->endpoints.find(key);
    if (hit != cache->endpoints.end()) return hit->second;
    const auto state = readEndpointState(store, up);
    if (!state) return EndpointState{};
    cache->endpoints.emplace(std::move(key), *state);
    return *state;
}

}  // namespace

EndpointLimits getEndpointLimits(Store& store, const Upstream& up) { return endpointState(store, up).limits; }

namespace {

// Which of the provider's windows are full under `limits` at `now`.
struct WindowFill {
    bool minute = false;
    bool day = false;
};

WindowFill windowFill(Store& store, const Upstream& up, const EndpointLimits& limits, std::int64_t now) {
    std::int64_t minuteRequests = 0, minuteTokens = 0, dayRequests = 0;
    try {
        auto mPrepared = store.statement("SELECT requests, tokens_in, tokens_out FROM rt_usage WHERE provider_id = ? AND minute = ?");
        SQLite::Statement& m = *mPrepared;
        m.bind(1, up.ProviderID);
        m.bind(2, clock::minuteKey(now));
        if (m.executeStep()) {
            minuteRequests = m.getColumn(0).getInt64();
            minuteTokens = m.getColumn(1).getInt64() + m.getColumn(2).getInt64();
        }
        auto dPrepared = store.statement("SELECT requests FROM rt_daily_usage WHERE provider_id = ? AND day = ?");
        SQLite::Statement& d = *dPrepared;
        d.bind(1, up.ProviderID);
        d.bind(2, clock::dayKey(now));
        if (d.executeStep()) dayRequests = d.getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
        // Counters that cannot be read count as zero: an unreadable window never blocks.
    }
    WindowFill f;
    f.minute = (limits.rpm > 0 && minuteRequests >= limits.rpm) || (limits.tpm > 0 && minuteTokens >= limits.tpm);
    f.day = limits.rpd > 0 && dayRequests >= limits.rpd;
    return f;
}

}  // namespace

bool underLimit(Store& store, const Upstream& up, const EndpointLimits& limits) {
    // One reading of the clock for both keys, so a check at 23:59:59.9 cannot mix days.
    const WindowFill f = windowFill(store, up, limits, clock::now());
    return !f.minute && !f.day;
}

namespace {

// Adds `requests` (may be -1) to the provider's minute and day windows under the given keys,
// and tokens to the minute window; a count never goes below 0.
void addToWindows(Store& store, const std::string& provider, const std::string& minute, const std::string& day,
                  std::int64_t requests, std::int64_t tokensIn, std::int64_t tokensOut) {
    try {
        auto qPrepared = store.statement("INSERT INTO rt_usage (provider_id, minute, requests, tokens_in, tokens_out) "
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
        store.countAsBookkeeping();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: usage counting never fails a request.
    }
    if (requests == 0) return;
    try {
        auto qPrepared = store.statement("INSERT INTO rt_daily_usage (provider_id, day, requests) VALUES (?, ?, MAX(?, 0)) "
                                         "ON CONFLICT (provider_id, day) DO UPDATE SET "
                                         "requests = MAX(COALESCE(requests, 0) + excluded.requests + MIN(?, 0), 0)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, provider);
        q.bind(2, day);
        q.bind(3, requests);
        q.bind(4, requests);
        q.exec();
        store.countAsBookkeeping();
    } catch (const SQLite::Exception&) {
    }
}

}  // namespace

Admission admit(Store& store, const Upstream& up, bool reserve) {
    const EndpointState state = endpointState(store, up);
    const auto now = clock::now();
    const WindowFill f = windowFill(store, up, state.limits, now);
    Admission a{state.limits, !f.minute && !f.day, state.failing};
    a.wait = localWindowWait(now, f.minute, f.day);
    if (!a.room) a.window = f.day ? "day" : "minute";
    if (a.room && reserve) {
        a.slotMinute = clock::minuteKey(now);
        a.slotDay = clock::dayKey(now);
        addToWindows(store, up.ProviderID, a.slotMinute, a.slotDay, 1, 0, 0);
    }
    return a;
}

void releaseSlot(Store& store, const Upstream& up, const Admission& admission) {
    if (admission.slotMinute.empty()) return;
    addToWindows(store, up.ProviderID, admission.slotMinute, admission.slotDay, -1, 0, 0);
}

void recordTokens(Store& store, const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut) {
    if (tokensIn == 0 && tokensOut == 0) return;
    const auto now = clock::now();
    addToWindows(store, up.ProviderID, clock::minuteKey(now), clock::dayKey(now), 0, tokensIn, tokensOut);
}

void recordUsage(Store& store, const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut) {
    // Two separate statements, no transaction: each counter is applied whole on its own.
    try {
        auto qPrepared = store.statement("INSERT INTO rt_usage (provider_id, minute, requests, tokens_in, tokens_out) "
                            "VALUES (?, ?, 1, ?, ?) ON CONFLICT (provider_id, minute) DO UPDATE SET "
                            "requests = requests + 1, tokens_in = tokens_in + excluded.tokens_in, "
                            "tokens_out = tokens_out + excluded.tokens_out");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, up.ProviderID);
        q.bind(2, clock::minuteKey(clock::now()));
        q.bind(3, tokensIn);
        q.bind(4, tokensOut);
        q.exec();
        store.countAsBookkeeping();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: usage counting never fails a request that already succeeded.
    }
    try {
        auto qPrepared = store.statement("INSERT INTO rt_daily_usage (provider_id, day, requests) VALUES (?, ?, 1) "
                            "ON CONFLICT (provider_id, day) DO UPDATE SET requests = requests + 1");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, up.ProviderID);
        q.bind(2, clock::dayKey(clock::now()));
        q.exec();
        store.countAsBookkeeping();
    } catch (const SQLite::Exception&) {
    }
}

void markFailure(Store& store, const Upstream& up) {
    try {
        // Both assignments read the old streak, so "+ 1" in the test is the new streak.
        auto qPrepared = store.statement("UPDATE rt_endpoints SET error_streak = COALESCE(error_streak, 0) + 1, "
                            "cooldown_until = CASE WHEN COALESCE(error_streak, 0) + 1 >= ? THEN ? ELSE 0 END "
                            "WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, kCooldownThreshold);
        q.bind(2, clock::now() + kCooldownSeconds);
        q.bind(3, up.ModelID);
        q.bind(4, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose: failure state is advisory.
    }
}

void markRateLimited(Store& store, const Upstream& up, std::int64_t until) {
    try {
        // The streak is left alone: an upstream that names its own wait is not failing.
        auto qPrepared = store.statement("UPDATE rt_endpoints SET cooldown_until = MAX(COALESCE(cooldown_until, 0), ?) "
                                         "WHERE model_id = ? AND provider_id = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, until);
        q.bind(2, up.ModelID);
        q.bind(3, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose, like the failure state.
    }
}

void clearFailure(Store& store, const Upstream& up) {
    try {
        auto qPrepared = store.statement("UPDATE rt_endpoints SET error_streak = 0, cooldown_until = 0 "
                            "WHERE model_id = ? AND provider_id = ? AND (error_streak <> 0 OR cooldown_until <> 0)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, up.ModelID);
        q.bind(2, up.ProviderID);
        q.exec();
    } catch (const SQLite::Exception&) {
    }
}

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

std::vector<ModelEntry> modelEntries(Store& store) {
    std::vector<ModelEntry> out;
    auto collect = [&](const char* sql) {
        try {
            auto qPrepared = store.statement(sql);
        SQLite::Statement& q = *qPrepared;
            while (q.executeStep()) {
                if (q.getColumn(0).isNull() || q.getColumn(1).isNull()) continue;
                out.push_back(ModelEntry{q.getColumn(0).getString(), q.getColumn(1).getString()});
            }
        } catch (const SQLite::Exception&) {
            // A failed query contributes no entries; rows read before the failure stay.
        }
    };
    collect("SELECT id, maker FROM rt_models WHERE user_enabled = 1 ORDER BY id");
    collect("SELECT id, provider_id FROM rt_custom_models WHERE enabled = 1 ORDER BY id");
    return out;
}

void logRequest(Store& store, const LogRow& row) {
    try {
        auto qPrepared = store.statement("INSERT INTO rt_logs (ts, model, provider, upstream_model, status, latency_ms, stream, "
                            "error, surface) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, clock::now());
        q.bind(2, row.model);
        q.bind(3, row.provider);
        q.bind(4, row.upstreamModel);
        q.bind(5, row.status);
        q.bind(6, row.latencyMs);
        q.bind(7, row.stream ? 1 : 0);
        q.bind(8, row.error);
        q.bind(9, row.surface);
        q.exec();
        store.countAsBookkeeping();
        if (store.logRows) ++*store.logRows;
    } catch (const SQLite::Exception&) {
        // Lost on purpose: the request log never fails a request.
    }
    if (store.batchingLogTrim) {
        store.logTrimDue = true;
        return;
    }
    trimLog(store);
}

void trimLog(Store& store) {
    // The count is known while nothing but the log's own writes and the other bookkeeping
    // changed the file; then only the oldest surplus rows are visited, not the 500 kept.
    const auto stamp = store.stamp();
    if (!stamp || !store.logRows || store.logRowsStamp != *stamp) {
        store.logRows.reset();
        if (stamp) {
            try {
                auto qPrepared = store.statement("SELECT count(*) FROM rt_logs");
                if (qPrepared->executeStep()) store.logRows = qPrepared->getColumn(0).getInt64();
            } catch (const SQLite::Exception&) {
            }
        }
    }
    try {
        if (!store.logRows) {
            auto qPrepared = store.statement("DELETE FROM rt_logs WHERE id <= (SELECT id FROM rt_logs ORDER BY id DESC LIMIT 1 OFFSET ?)");
            qPrepared->bind(1, kLogRows);
            qPrepared->exec();
            store.countAsBookkeeping();
            return;
        }
        const std::int64_t surplus = *store.logRows - kLogRows;
        if (surplus > 0) {
            auto qPrepared = store.statement("DELETE FROM rt_logs WHERE id IN (SELECT id FROM rt_logs ORDER BY id LIMIT ?)");
            qPrepared->bind(1, surplus);
            *store.logRows -= qPrepared->exec();
            store.countAsBookkeeping();
        }
        store.logRowsStamp = *stamp;
    } catch (const SQLite::Exception&) {
        store.logRows.reset();
    }
}

}  // namespace ombrix::router
