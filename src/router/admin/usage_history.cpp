/*
 * Builds the admin page's usage history and serves it as JSON: fixed-width recent buckets ending
 * at the one that holds `now`, and a window of local days ending today, each with one requests and
 * one tokens series per provider. readUsageHistory first derives the bucket starts and day keys
 * from `now`, loads provider names and sort order, then reads rt_usage minute rows once, adding
 * each into its recent bucket and its day's tokens, and reads rt_daily_usage for the daily request
 * counts. Series are created zero-filled on first use by seriesFor and finally put in provider
 * order by ordered. handleUsageHistory runs the read through Router::db and replies 200 with the
 * history or 500 with the database's message.
 */
#include "router/admin/usage_history.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "router/service.hpp"

namespace ombrix::router {

namespace {

// Unix seconds of a local "YYYYMMDDHHMM" minute key; -1 when it is not one.
std::int64_t minuteStart(const std::string& key) {
    // Only exactly twelve digits pass, so the stoi calls below never see a non-digit.
    if (key.size() != 12) return -1;
    for (char c : key) {
        if (c < '0' || c > '9') return -1;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(key.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(key.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(key.substr(6, 2));
    tm.tm_hour = std::stoi(key.substr(8, 2));
    tm.tm_min = std::stoi(key.substr(10, 2));
    // mktime reads the fields as local time, picks daylight saving itself and normalises
    // out-of-range fields (a month field of 13 rolls into the next year); it may return -1, which
    // callers reject like a bad key.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// The local day `back` days before the day of `now`.
std::string dayBefore(std::int64_t now, int back) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // mktime normalises a day number of zero or below into the previous month, so going back
    // across a month or year edge needs no special case.
    tm.tm_mday -= back;
    tm.tm_hour = 12;  // clear of any daylight-saving jump
    tm.tm_isdst = -1;
    return clock::dayKey(static_cast<std::int64_t>(std::mktime(&tm)));
}

// Name and sort of one catalog provider, used to label series and order them.
struct Provider {
    std::string name;
    std::int64_t sort = 0;
};

// Series in provider order, only those with a count.
std::vector<UsageSeries> ordered(std::map<std::string, UsageSeries>& byId,
                                 const std::map<std::string, Provider>& providers) {
    // Each series is keyed by (sort, id): providers missing from the catalog get INT64_MAX and so
    // follow all known ones, ordered by id among themselves.
    std::vector<std::pair<std::pair<std::int64_t, std::string>, UsageSeries*>> keyed;
    for (auto& [id, series] : byId) {
        auto p = providers.find(id);
        keyed.push_back({{p == providers.end() ? INT64_MAX : p->second.sort, id}, &series});
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsageSeries> out;
    // Series are moved out, leaving the map's entries empty; the map is not read again afterwards.
    for (auto& [key, series] : keyed) out.push_back(std::move(*series));
    return out;
}

// Returns the provider's series, creating it on first use with `length` zeros in both counters and
// the catalog name, or the id itself when the provider is not in the catalog.
UsageSeries& seriesFor(std::map<std::string, UsageSeries>& byId, const std::map<std::string, Provider>& providers,
                       const std::string& id, std::size_t length) {
    auto it = byId.find(id);
    if (it != byId.end()) return it->second;
    UsageSeries s;
    s.provider = id;
    auto p = providers.find(id);
    s.name = p == providers.end() ? id : p->second.name;
    s.requests.assign(length, 0);
    s.tokens.assign(length, 0);
    return byId.emplace(id, std::move(s)).first->second;
}

}  // namespace

Result<UsageHistory> readUsageHistory(Store& store, std::int64_t now) {
    UsageHistory h;
    // Floors `now` to a multiple of kRecentStep, also for negative values: with a step of 300, now
    // 1000 gives 900 and now -100 gives -300.
    const std::int64_t lastStart = now - ((now % kRecentStep) + kRecentStep) % kRecentStep;
    // The recent window covers [firstStart, lastStart + kRecentStep), so its last bucket is the
    // one holding `now`.
    const std::int64_t firstStart = lastStart - (kRecentBuckets - 1) * kRecentStep;
    for (int i = 0; i < kRecentBuckets; ++i) h.recentStarts.push_back(firstStart + i * kRecentStep);
    // Days are listed oldest first, so the last entry is today and index order matches the series
    // slots.
    for (int i = kDailyBuckets - 1; i >= 0; --i) h.days.push_back(dayBefore(now, i));
    std::map<std::string, int> dayIndex;
    for (std::size_t i = 0; i < h.days.size(); ++i) dayIndex[h.days[i]] = static_cast<int>(i);

    try {
        std::map<std::string, Provider> providers;
        {
            SQLite::Statement q(store.db, "SELECT id, name, sort FROM rt_providers");
            while (q.executeStep()) {
                // A NULL provider id is skipped; a NULL sort reads as 0.
                if (q.getColumn(0).isNull()) continue;
                providers[q.getColumn(0).getString()] = Provider{q.getColumn(1).isNull() ? std::string()
                                                                                         : q.getColumn(1).getString(),
                                                                 q.getColumn(2).getInt64()};
            }
        }
        std::map<std::string, UsageSeries> recent, daily;
        {
            // Minute keys sort as text; the first day of the daily window bounds both reads.
            SQLite::Statement q(store.db,
                                "SELECT provider_id, minute, COALESCE(requests, 0), "
                                "COALESCE(tokens_in, 0) + COALESCE(tokens_out, 0) FROM rt_usage "
                                "WHERE minute >= ? AND provider_id IS NOT NULL");
            // Turns the first day key, in YYYY-MM-DD form, into the minute key YYYYMMDD0000, the
            // first minute of that day; minute keys compare as text in time order.
            q.bind(1, h.days.front().substr(0, 4) + h.days.front().substr(5, 2) + h.days.front().substr(8, 2) + "0000");
            while (q.executeStep()) {
                const std::string id = q.getColumn(0).getString();
                const std::string key = q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
                const std::int64_t requests = q.getColumn(2).getInt64(), tokens = q.getColumn(3).getInt64();
                // Malformed minute keys, including NULL ones read as "", are skipped entirely.
                const std::int64_t at = minuteStart(key);
                if (at < 0) continue;
                if (at >= firstStart && at < lastStart + kRecentStep) {
                    auto& s = seriesFor(recent, providers, id, kRecentBuckets);
                    // Example with a step of 300: a minute starting 650 seconds after firstStart
                    // lands in bucket 2.
                    const auto i = static_cast<std::size_t>((at - firstStart) / kRecentStep);
                    s.requests[i] += requests;
                    s.tokens[i] += tokens;
                }
                // The day comes from the key's own digits; only days inside the window and rows
                // with tokens add to the daily series, so a zero-token row creates no daily
                // series.
                const std::string day = key.substr(0, 4) + "-" + key.substr(4, 2) + "-" + key.substr(6, 2);
                if (auto d = dayIndex.find(day); d != dayIndex.end() && tokens > 0) {
                    seriesFor(daily, providers, id, kDailyBuckets).tokens[static_cast<std::size_t>(d->second)] +=
                        tokens;
                }
            }
        }
        {
            // Daily requests come from their own daily table, not from summing minute rows.
            SQLite::Statement q(store.db,
                                "SELECT provider_id, day, COALESCE(requests, 0) FROM rt_daily_usage "
                                "WHERE day >= ? AND provider_id IS NOT NULL");
            q.bind(1, h.days.front());
            while (q.executeStep()) {
                const std::string day = q.getColumn(1).isNull() ? std::string() : q.getColumn(1).getString();
                auto d = dayIndex.find(day);
                // Day keys that sort at or after the first day but are not in the window, such as
                // a later day, are skipped.
                if (d == dayIndex.end()) continue;
                seriesFor(daily, providers, q.getColumn(0).getString(), kDailyBuckets)
                    .requests[static_cast<std::size_t>(d->second)] += q.getColumn(2).getInt64();
            }
        }
        h.recent = ordered(recent, providers);
        h.daily = ordered(daily, providers);
    } catch (const SQLite::Exception& e) {
        return makeError(e.what());
    }
    return h;
}

namespace {

boost::json::array seriesJSON(const std::vector<UsageSeries>& list) {
    boost::json::array out;
    for (const auto& s : list) {
        boost::json::object o;
        o["provider"] = s.provider;
        o["name"] = s.name;
        o["requests"] = boost::json::value_from(s.requests);
        o["tokens"] = boost::json::value_from(s.tokens);
        out.emplace_back(std::move(o));
    }
    return out;
}

std::string historyJSON(const UsageHistory& h) {
    boost::json::object recent;
    recent["starts"] = boost::json::value_from(h.recentStarts);
    recent["step"] = kRecentStep;
    recent["providers"] = seriesJSON(h.recent);
    boost::json::object daily;
    daily["days"] = boost::json::value_from(h.days);
    daily["providers"] = seriesJSON(h.daily);
    boost::json::object out;
    out["recent"] = std::move(recent);
    out["daily"] = std::move(daily);
    return json::write(out);
}

std::string errorJSON(const std::string& text) {
    boost::json::object o;
    o["error"] = text;
    return json::write(o);
}

}  // namespace

net::awaitable<void> handleUsageHistory(Router& r, net::Exchange& ex) {
    // The clock is read inside the store call, so the window reflects when the read actually runs.
    auto read = [](Store& s) { return readUsageHistory(s, clock::now()); };
    auto h = co_await r.db(read);
    // Any failure of the read becomes a 500 carrying the database's message as {"error": text}.
    if (!h) {
        co_await ex.replyJSON(500, errorJSON(h.error().text));
        co_return;
    }
    co_await ex.replyJSON(200, historyJSON(*h));
}

}  // namespace ombrix::router
