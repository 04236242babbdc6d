/*
 * Reports the health of every model endpoint for the admin page and lets the admin clear an
 * endpoint's failure. listEndpointStates reads endpoints joined with their providers and keys and
 * classifies each row, in order of precedence, as no_key, quarantined, cooling_down or
 * rate_limited, or available; handleEndpointStates runs it through the router's database call and
 * writes the rows as a JSON array. handleEndpointRetry does not touch the database: it clears the
 * failure in the router's kept state.
 */
#include "router/admin/endpoint_states.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "router/relay/select.hpp"
#include "router/service.hpp"

namespace ombrix::router {

Result<std::vector<EndpointStateRow>> listEndpointStates(Store& store, std::int64_t now) {
    std::vector<EndpointStateRow> out;
    try {
        // The LEFT JOIN keeps endpoints whose provider has no key row, and each COALESCE turns
        // NULL into 0 or '' so the column getters never see NULL.
        SQLite::Statement q(
            store.db,
            "SELECT e.model_id, e.provider_id, p.name, e.upstream_model, p.kind, "
            "COALESCE(k.api_key, '') <> '', COALESCE(e.cooldown_until, 0), COALESCE(e.error_streak, 0), "
            "COALESCE(e.quarantine_reason, ''), COALESCE(e.quarantine_message, '') "
            "FROM rt_endpoints e JOIN rt_providers p ON p.id = e.provider_id "
            "LEFT JOIN rt_provider_keys k ON k.provider_id = e.provider_id "
            "ORDER BY e.model_id, p.sort, e.provider_id");
        while (q.executeStep()) {
            EndpointStateRow row{text(q.getColumn(0)), text(q.getColumn(1)), text(q.getColumn(2)),
                                 text(q.getColumn(3))};
            // A provider of kind "horde" counts as keyed even with no stored key.
            const bool keyed = q.getColumn(5).getInt() != 0 || text(q.getColumn(4)) == "horde";
            const std::int64_t until = q.getColumn(6).getInt64();
            const std::int64_t streak = q.getColumn(7).getInt64();
            if (!keyed) {
                row.state = "no_key";
            } else if (until >= now && until > 0 && !text(q.getColumn(8)).empty()) {
                row.state = "quarantined";
                row.until = until;
                row.reason = text(q.getColumn(8));
                row.message = text(q.getColumn(9));
            } else if (until >= now && until > 0) {
                // A pause the upstream asked for leaves the streak under the threshold.
                row.state = streak >= kCooldownThreshold ? "cooling_down" : "rate_limited";
                row.until = until;
            } else {
                row.state = "available";
            }
            out.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        // One SQL error drops every row read so far and returns only the message.
        return makeError(e.what());
    }
    return out;
}

namespace {

std::string statesJSON(const std::vector<EndpointStateRow>& rows) {
    boost::json::array list;
    for (const auto& row : rows) {
        boost::json::object o;
        o["model"] = row.model;
        o["provider"] = row.provider;
        o["provider_name"] = row.providerName;
        o["upstream_model"] = row.upstreamModel;
        o["state"] = row.state;
        // until, reason and message are always written, with whatever the row holds for states
        // that set none.
        o["until"] = row.until;
        o["reason"] = row.reason;
        o["message"] = row.message;
        list.emplace_back(std::move(o));
    }
    return json::write(list);
}

std::string errorJSON(const std::string& text) {
    boost::json::object o;
    o["error"] = text;
    return json::write(o);
}

}  // namespace

net::awaitable<void> handleEndpointStates(Router& r, net::Exchange& ex) {
    auto read = [](Store& s) { return listEndpointStates(s, clock::now()); };
    auto rows = co_await r.db(read);
    if (!rows) {
        co_await ex.replyJSON(500, errorJSON(rows.error().text));
        co_return;
    }
    co_await ex.replyJSON(200, statesJSON(*rows));
}

namespace {

// Clears the endpoint named by a retry request's body; the reply's body.
std::pair<int, std::string> retryEndpoint(Router& r, std::string_view body) {
    // A body that is not an object, or lacks either member, gets 400.
    auto o = json::parseObject(body);
    const std::string model = o ? json::getString(*o, "model") : std::string();
    const std::string provider = o ? json::getString(*o, "provider") : std::string();
    if (model.empty() || provider.empty()) return {400, errorJSON("参数错误")};
    // Only the provider and model ids are set; clearFailure gets nothing else of the endpoint.
    Upstream up;
    up.ProviderID = provider;
    up.ModelID = model;
    // Through the kept state, so the next request already finds the endpoint.
    r.state().clearFailure(up);
    return {200, json::write(boost::json::object{{"ok", true}})};
}

}  // namespace

net::awaitable<void> handleEndpointRetry(Router& r, net::Exchange& ex) {
    auto [status, reply] = retryEndpoint(r, ex.body());
    co_await ex.replyJSON(status, std::move(reply));
}

}  // namespace ombrix::router
