// The JSON admin API under /admin/api that drives the local admin page: status, catalog
// model switches, provider keys, manual sync, unified-key reset, request log, usage,
// custom providers and custom models. Objects are written in map order (members sorted
// by name); the group's local-only guard runs before every handler here.
#include <algorithm>
#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "router/admin/store.hpp"
#include "router/relay/aliases.hpp"
#include "router/sync/builtin_catalog.hpp"
#include "router/admin/endpoint_states.hpp"
#include "router/service.hpp"
#include "router/sync/catalog.hpp"
#include "router/admin/usage_history.hpp"
#include "router/util.hpp"

namespace ombrix::router {
namespace {

// Generic 400 message for the key and toggle handlers, used both when the body fails binding and
// when a required member is empty.
constexpr std::string_view kBadParams = "参数错误";
constexpr std::string_view kProviderRequired = "id 与 base_url 必填";
constexpr std::string_view kModelRequired = "id / provider_id / upstream_model 必填";

// Reads a request body the way a typed JSON decoder fills a record: the body must be one
// JSON object (`null` counts as {}); a member present with the wrong type fails the whole
// binding; absent and null members keep their zero values; unknown members are ignored.
class Binding {
public:
    // A body that does not parse, or whose top level is an array, string or number (for example
    // "[1]"), leaves obj_ empty and ok_ false, so every getter returns zero values and ok()
    // reports failure; a top-level null gives an empty object with ok() true.
    explicit Binding(std::string_view body) {
        auto v = json::parse(body);
        if (!v) return;
        if (v->is_object()) obj_ = std::move(v->as_object());
        ok_ = v->is_object() || v->is_null();
    }
    bool ok() const { return ok_; }

    // Keeps "absent or null" (nullopt) apart from an empty string, which handleSaveCustomProvider
    // passes on unchanged as apiKey; a non-string such as 5 or true fails the binding.
    std::optional<std::string> optionalText(std::string_view key) {
        const auto* v = member(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) return fail<std::optional<std::string>>();
        return std::string(v->get_string());
    }
    // Absent and empty both come back as "", so the handlers' required-member checks are plain
    // empty() tests.
    std::string text(std::string_view key) { return optionalText(key).value_or(std::string()); }
    // An absent or null flag reads as false, so a toggle request with body {} disables the model
    // rather than leaving it as it was.
    bool flag(std::string_view key) {
        const auto* v = member(key);
        if (!v) return false;
        if (!v->is_bool()) return fail<bool>();
        return v->get_bool();
    }
    // Whole numbers only: a fraction or a number past the signed 64-bit range fails.
    std::int64_t integer(std::string_view key) {
        const auto* v = member(key);
        if (!v) return 0;
        if (v->is_int64()) return v->get_int64();
        return fail<std::int64_t>();
    }

private:
    // Treating an explicit null like a missing member is what gives every getter the "null keeps
    // its zero value" rule.
    const boost::json::value* member(std::string_view key) const {
        auto it = obj_.find(key);
        if (it == obj_.end() || it->value().is_null()) return nullptr;
        return &it->value();
    }
    // Once cleared, ok_ is never set again, so callers read every member first and test ok() once
    // at the end; the order of the getter calls does not matter.
    template <class T>
    T fail() {
        ok_ = false;
        return T{};
    }

    // Stays empty for a null body or a failed parse, so member() finds nothing.
    boost::json::object obj_;
    // Starts false so a parse failure, which returns from the constructor early, reports not ok.
    bool ok_ = false;
};

// The id a route names. Catalog and custom ids may hold "/" ("meta-llama/llama-4-scout"),
// which the client sends as %2F and the router matches after decoding, so each id route
// also has a wildcard form whose value starts with "/".
std::string pathID(const net::Exchange& ex, std::string_view name) {
    // Named-segment routes give the id as it is; wildcard routes give it with a leading "/", e.g.
    // "/meta-llama/llama-4-scout" becomes "meta-llama/llama-4-scout". A wildcard that matched only
    // "/" yields "", which the handlers answer with 404.
    std::string id = ex.param(name);
    if (!id.empty() && id.front() == '/') id.erase(0, 1);
    return id;
}

// Turns a Result<void> into the optional error that jsonOK takes, nullopt meaning success.
std::optional<Error> errorOf(const Result<void>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// No type list becomes JSON null, which the page can tell apart from [] for an empty one.
boost::json::value typesValue(const std::optional<std::vector<std::string>>& types) {
    if (!types) return nullptr;
    boost::json::array a;
    for (const auto& t : *types) a.emplace_back(t);
    return a;
}

// A list reply, or 500 with the database's message.
template <class T, class ToJSON>
net::awaitable<void> replyList(net::Exchange& ex, const Result<std::vector<T>>& rows, ToJSON toJSON) {
    // A failed read sends only the 500 with the database's message; no partial list is written.
    if (!rows) {
        co_await jsonError(ex, 500, rows.error().text);
        co_return;
    }
    boost::json::array out;
    for (const auto& row : *rows) out.emplace_back(toJSON(row));
    std::string reply = json::write(out);
    co_await ex.replyJSON(200, std::move(reply));
}

// ---- status, models, keys, sync, reset

net::awaitable<void> handleStatus(Router& r, net::Exchange& ex) {
    auto read = [](Store& s) { return readAdminStatus(s); };
    // Counts, the unified key and version fields come from the store; hub URL, sync interval and
    // the router's version come from the options held in memory.
    const AdminStatus st = co_await r.db(read);
    const Options& o = r.opts();
    boost::json::object out{
        {"unified_key", st.unifiedKey},
        {"catalog_version", st.catalogVersion},
        {"catalog_builtin", isBuiltinCatalogVersion(st.catalogVersion)},
        {"fetched_at", st.fetchedAt},
        {"hub", o.HubURL},
        {"sync_hours", o.SyncHours},
        {"models", st.models},
        {"providers", st.providers},
        {"endpoints", st.endpoints},
        {"keyed_providers", st.keyedProviders},
        {"router_version", o.Version},
        {"latest_version", st.latestVersion},
        {"update_notes", st.updateNotes},
    };
    std::string reply = json::write(out);
    co_await ex.replyJSON(200, std::move(reply));
}

net::awaitable<void> handleAdminModels(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listAdminModels(s); };
    // The rows are mapped one-to-one; the enabled, endpoints and keyed values are passed through
    // from the store as read.
    auto rows = co_await r.db(list);
    co_await replyList(ex, rows, [](const AdminModel& m) {
        return boost::json::object{
            {"id", m.id},
            {"display_name", m.displayName},
            {"maker", m.maker},
            {"types", typesValue(m.types)},
            {"context_window", m.contextWindow},
            {"enabled", m.enabled},
            {"endpoints", m.endpoints},
            {"keyed", m.keyed},
        };
    });
}

net::awaitable<void> handleToggleModel(Router& r, net::Exchange& ex) {
    // For the named route the id is already complete; for the wildcard route it still ends in
    // "/toggle" here.
    std::string id = pathID(ex, "id");
    if (ex.param("id").starts_with('/')) {
        // Wildcard form: "/<id>/toggle".
        constexpr std::string_view kToggle = "/toggle";
        // Example: param "/meta-llama/llama-4-scout/toggle" becomes id
        // "meta-llama/llama-4-scout/toggle", loses its last seven characters and leaves
        // "meta-llama/llama-4-scout". A bare "/toggle" (size equal to the suffix) or a path
        // without the suffix gets 404, so no empty id reaches the store.
        if (id.size() <= kToggle.size() || !id.ends_with(kToggle)) {
            co_await ex.replyStatus(404);
            co_return;
        }
        id.resize(id.size() - kToggle.size());
    }
    // The body is read only after the path is settled, so a bad path answers 404 before any 400
    // for the body.
    Binding body(ex.body());
    const bool enabled = body.flag("enabled");
    if (!body.ok()) {
        co_await jsonError(ex, 400, kBadParams);
        co_return;
    }
    // The id and flag are captured by value, so the closure carries its own copies into r.db.
    auto toggle = [id = std::move(id), enabled](Store& s) { return setModelEnabled(s, id, enabled); };
    auto res = co_await r.db(toggle);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleListKeys(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listProviderKeys(s); };
    // Each stored key is described by has_key and key_tail in the reply rather than by its full
    // value.
    auto rows = co_await r.db(list);
    co_await replyList(ex, rows, [](const ProviderKeyInfo& p) {
        return boost::json::object{
            {"id", p.id},          {"name", p.name},        {"kind", p.kind},   {"signup_url", p.signupURL},
            {"has_key", p.hasKey}, {"key_tail", p.keyTail}, {"notes", p.notes},
        };
    });
}

net::awaitable<void> handleSetKey(Router& r, net::Exchange& ex) {
    Binding body(ex.body());
    // Only provider is required; an absent key binds to "" and is passed to setProviderKey as it
    // is.
    std::string provider = body.text("provider");
    std::string key = body.text("key");
    if (!body.ok() || provider.empty()) {
        co_await jsonError(ex, 400, kBadParams);
        co_return;
    }
    auto store = [provider = std::move(provider), key = std::move(key)](Store& s) {
        return setProviderKey(s, provider, key);
    };
    auto res = co_await r.db(store);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleDeleteKey(Router& r, net::Exchange& ex) {
    // Both the named and the wildcard route land here; pathID strips the wildcard's leading "/".
    std::string provider = pathID(ex, "provider");
    if (provider.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [provider = std::move(provider)](Store& s) { return deleteProviderKey(s, provider); };
    auto res = co_await r.db(remove);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleSyncNow(Router& r, net::Exchange& ex) {
    // A failed sync answers 502 with its error text and reads nothing from the store.
    auto res = co_await syncNow(r);
    if (!res) {
        co_await jsonError(ex, 502, res.error().text);
        co_return;
    }
    // The version is read after the sync, so the reply carries the version the sync left in the
    // settings.
    auto readVersion = [](Store& s) { return getSetting(s, "catalog_version"); };
    const std::string version = co_await r.db(readVersion);
    std::string reply = json::write(boost::json::object{{"ok", true}, {"version", version}});
    co_await ex.replyJSON(200, std::move(reply));
}

net::awaitable<void> handleResetKey(Router& r, net::Exchange& ex) {
    // A fresh key is generated on every call; nothing is reused from the current one.
    const std::string key = "ombrix-" + crypto::randHex(24);
    auto store = [key](Store& s) { return storeUnifiedKey(s, key); };
    auto res = co_await r.db(store);
    // Runs on both outcomes, so whatever the Router keeps of the unified key is dropped whether or
    // not the store took the new one.
    r.forgetUnifiedKey();
    if (!res) {
        // The old key stays in force; handing out the new one would lock the user out.
        co_await jsonError(ex, 500, res.error().text);
        co_return;
    }
    std::string reply = json::write(boost::json::object{{"ok", true}, {"unified_key", key}});
    co_await ex.replyJSON(200, std::move(reply));
}

// ---- logs, usage, custom providers and models

net::awaitable<void> handleLogs(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listLogs(s); };
    // Every row the store returns is sent; this handler adds no paging or filtering.
    auto rows = co_await r.db(list);
    co_await replyList(ex, rows, [](const LogEntry& l) {
        boost::json::object row{
            {"ts", l.ts},         {"model", l.model},          {"provider", l.provider}, {"upstream", l.upstream},
            {"status", l.status}, {"latency_ms", l.latencyMs}, {"stream", l.stream},     {"error", l.error},
        };
        // Chat completions rows keep their members; other client APIs say which they were.
        if (!l.surface.empty()) row["surface"] = l.surface;
        // Rows with an empty surface carry no "surface" member at all.
        return row;
    });
}

net::awaitable<void> handleUsage(Router& r, net::Exchange& ex) {
    // The time is captured when the request is handled and travels into the closure, so the
    // store's windows are measured against that moment.
    auto list = [now = clock::now()](Store& s) { return listUsage(s, now); };
    auto rows = co_await r.db(list);
    // The store has everything queued so far; the kept windows also hold the slots of the
    // requests still running, which it hears of only when they end.
    if (rows) {
        // Each counter takes the larger of the two sources, e.g. store 10 and kept 12 minute
        // requests gives 12; dayRequests, minuteRequests and minuteTokens are merged, other
        // members come from the store alone.
        for (auto& u : *rows) {
            const auto kept = r.state().windows(u.provider);
            u.minuteRequests = std::max(u.minuteRequests, kept.minuteRequests);
            u.minuteTokens = std::max(u.minuteTokens, kept.minuteTokens);
            u.dayRequests = std::max(u.dayRequests, kept.dayRequests);
        }
    }
    // When the read failed, the merge above is skipped and replyList answers 500.
    co_await replyList(ex, rows, [](const UsageEntry& u) {
        return boost::json::object{
            {"provider", u.provider},
            {"name", u.name},
            {"minute_requests", u.minuteRequests},
            {"minute_tokens", u.minuteTokens},
            {"day_requests", u.dayRequests},
            {"endpoints", u.endpoints},
        };
    });
}

net::awaitable<void> handleListCustomProviders(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listCustomProviders(s); };
    auto rows = co_await r.db(list);
    // The list reply has no api_key member.
    co_await replyList(ex, rows, [](const CustomProvider& p) {
        return boost::json::object{
            {"id", p.id},           {"name", p.name},
            {"kind", p.kind},       {"base_url", p.baseURL},
            {"enabled", p.enabled}, {"created_at", p.createdAt},
        };
    });
}

net::awaitable<void> handleSaveCustomProvider(Router& r, net::Exchange& ex) {
    // Name, kind and enabled may be missing; enabled then saves as false.
    Binding body(ex.body());
    CustomProviderSave p{
        .id = body.text("id"),
        .name = body.text("name"),
        .kind = body.text("kind"),
        .baseURL = body.text("base_url"),
        .apiKey = body.optionalText("api_key"),
        .enabled = body.flag("enabled"),
    };
    // Missing id or base_url and a wrongly typed member share one 400 message.
    if (!body.ok() || p.id.empty() || p.baseURL.empty()) {
        co_await jsonError(ex, 400, kProviderRequired);
        co_return;
    }
    // The save time is taken here, when the request is handled, and handed to the store with the
    // record.
    auto save = [p = std::move(p), now = clock::now()](Store& s) { return saveCustomProvider(s, p, now); };
    auto res = co_await r.db(save);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleDeleteCustomProvider(Router& r, net::Exchange& ex) {
    std::string id = pathID(ex, "id");
    if (id.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [id = std::move(id)](Store& s) { return deleteCustomProvider(s, id); };
    auto res = co_await r.db(remove);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleListCustomModels(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listCustomModels(s); };
    auto rows = co_await r.db(list);
    co_await replyList(ex, rows, [](const CustomModel& m) {
        return boost::json::object{
            {"id", m.id},
            {"display_name", m.displayName},
            {"provider_id", m.providerID},
            {"upstream_model", m.upstreamModel},
            {"types", m.types},
            {"context_window", m.contextWindow},
            {"enabled", m.enabled},
        };
    });
}

net::awaitable<void> handleSaveCustomModel(Router& r, net::Exchange& ex) {
    Binding body(ex.body());
    // Here types is one string passed through as sent, unlike the list form the catalog models
    // report.
    CustomModel m{
        .id = body.text("id"),
        .displayName = body.text("display_name"),
        .providerID = body.text("provider_id"),
        .upstreamModel = body.text("upstream_model"),
        .types = body.text("types"),
        .contextWindow = body.integer("context_window"),
        .enabled = body.flag("enabled"),
    };
    // Only id, provider_id and upstream_model are required; context_window defaults to 0 when
    // absent.
    if (!body.ok() || m.id.empty() || m.providerID.empty() || m.upstreamModel.empty()) {
        co_await jsonError(ex, 400, kModelRequired);
        co_return;
    }
    auto save = [m = std::move(m), now = clock::now()](Store& s) { return saveCustomModel(s, m, now); };
    auto res = co_await r.db(save);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleDeleteCustomModel(Router& r, net::Exchange& ex) {
    // An empty id after stripping, as from a wildcard that matched only "/", answers 404 without
    // touching the store.
    std::string id = pathID(ex, "id");
    if (id.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [id = std::move(id)](Store& s) { return deleteCustomModel(s, id); };
    auto res = co_await r.db(remove);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleListAliases(Router& r, net::Exchange& ex) {
    auto list = [](Store& s) { return listAliases(s); };
    auto rows = co_await r.db(list);
    // Pattern and target are written exactly as stored.
    co_await replyList(ex, rows, [](const ModelAlias& a) {
        return boost::json::object{{"pattern", a.pattern}, {"target", a.target}};
    });
}

net::awaitable<void> handleSaveAlias(Router& r, net::Exchange& ex) {
    Binding body(ex.body());
    ModelAlias a{body.text("pattern"), body.text("target")};
    // Pattern syntax is checked by validAliasPattern before the store sees it; target only has to
    // be non-empty.
    if (!body.ok() || !validAliasPattern(a.pattern) || a.target.empty()) {
        co_await jsonError(ex, 400, "pattern（完整名称或以 * 结尾的前缀）与 target 必填");
        co_return;
    }
    auto save = [a = std::move(a)](Store& s) { return saveAlias(s, a); };
    auto res = co_await r.db(save);
    co_await jsonOK(ex, errorOf(res));
}

net::awaitable<void> handleDeleteAlias(Router& r, net::Exchange& ex) {
    // Aliases have only a wildcard route, so the pattern always arrives with a leading "/" that
    // pathID removes; a pattern holding "/" survives whole.
    std::string pattern = pathID(ex, "pattern");
    if (pattern.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [pattern = std::move(pattern)](Store& s) { return deleteAlias(s, pattern); };
    auto res = co_await r.db(remove);
    co_await jsonOK(ex, errorOf(res));
}

}  // namespace

// bound turns each plain function pointer into a route handler that passes this Router along; each
// handler takes the Router by reference and stores nothing from it.
void Router::installAdminAPI(net::Group g) {
    using Handler = net::awaitable<void> (*)(Router&, net::Exchange&);
    // Safe: Run closes every connection and runs its requests to their end before the Router goes.
    auto bound = [this](Handler h) { return [this, h](net::Exchange& ex) { return h(*this, ex); }; };

    g.get("/status", bound(handleStatus));
    g.get("/models", bound(handleAdminModels));
    g.get("/endpoints", bound(handleEndpointStates));
    g.post("/endpoints/retry", bound(handleEndpointRetry));
    // Ids without "/" match the named segment; ids with "/" reach the wildcard form, which
    // handleToggleModel splits itself.
    g.post("/models/:id/toggle", bound(handleToggleModel));
    g.post("/models/*id", bound(handleToggleModel));
    g.get("/keys", bound(handleListKeys));
    g.post("/keys", bound(handleSetKey));
    // Each delete by id is registered twice, named and wildcard, so ids with "/" can still be
    // deleted.
    g.del("/keys/:provider", bound(handleDeleteKey));
    g.del("/keys/*provider", bound(handleDeleteKey));
    g.post("/sync", bound(handleSyncNow));
    g.post("/reset-key", bound(handleResetKey));

    g.get("/logs", bound(handleLogs));
    g.get("/usage", bound(handleUsage));
    // handleUsageHistory and the endpoint handlers above are defined in their own sources and take
    // the same (Router&, Exchange&) shape.
    g.get("/usage/history", bound(handleUsageHistory));
    g.get("/custom-providers", bound(handleListCustomProviders));
    g.post("/custom-providers", bound(handleSaveCustomProvider));
    g.del("/custom-providers/:id", bound(handleDeleteCustomProvider));
    g.del("/custom-providers/*id", bound(handleDeleteCustomProvider));
    g.get("/custom-models", bound(handleListCustomModels));
    g.post("/custom-models", bound(handleSaveCustomModel));
    g.del("/custom-models/:id", bound(handleDeleteCustomModel));
    g.del("/custom-models/*id", bound(handleDeleteCustomModel));
    g.get("/aliases", bound(handleListAliases));
    g.post("/aliases", bound(handleSaveAlias));
    // Only the wildcard form exists here; pathID strips its leading "/".
    g.del("/aliases/*pattern", bound(handleDeleteAlias));
}

}  // namespace ombrix::router
