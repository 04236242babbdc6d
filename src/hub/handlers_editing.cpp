// The catalog editing API over ox_providers, ox_models and ox_endpoints. Each operation is
// one statement (a delete of a provider or model: one count, then one statement, in one
// transaction), run on the store threads without the request's deadline.
#include "hub/handlers_editing.hpp"

#include <boost/json.hpp>
#include <charconv>

#include "common/json.hpp"
#include "hub/seed.hpp"
#include "hub/util.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

namespace {

// A text member: only a JSON string counts; anything else reads as "".
std::string textMember(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// The row id named by the path. Catalog ids such as "qwen/qwen3-32b" travel as %2F,
// arrive decoded and so reach the wildcard route, whose parameter starts with "/".
std::string pathId(const net::Exchange& ex) {
    std::string id = ex.param("id");
    if (id.starts_with('/')) id.erase(0, 1);
    return id;
}

Error badRequest(std::string_view text) { return makeError(Errc::badRequest, std::string(text)); }

// Stored list text as a reply value: "" is [], JSON is re-written with its member order
// kept (and the writer's escaping), anything else null so the reply stays valid JSON.
void storedListValue(json::Writer& w, const std::string& text) {
    if (text.empty()) {
        w.beginArray().endArray();
        return;
    }
    auto v = json::parse(text);
    if (!v) {
        w.null();
        return;
    }
    w.value(*v, false);
}

net::awaitable<void> replyError(net::Exchange& ex, const Error& e) {
    co_await ex.replyJSON(e.is(Errc::badRequest) ? 400 : 500, errorBody(e.text));
}

net::awaitable<void> replySaved(net::Exchange& ex, const Result<ExecResult>& r) {
    if (!r) {
        co_await ex.replyJSON(500, errorBody(r.error().text));
        co_return;
    }
    co_await ex.replyJSON(200, R"({"ok":true})");
}

Result<void> asVoid(const Result<ExecResult>& r) {
    if (!r) return r.error();
    return {};
}

}  // namespace

// ---------------------------------------------------------------- bodies

Result<ProviderRow> parseProviderBody(std::string_view body) {
    auto o = json::parseObject(body);
    if (!o) return badRequest(kBadParams);
    ProviderRow p;
    p.id = textMember(*o, "id");
    p.name = textMember(*o, "name");
    if (p.id.empty() || p.name.empty()) return badRequest(kProviderRequired);
    p.kind = textMember(*o, "kind");
    if (p.kind.empty()) p.kind = "openai";
    p.baseUrl = textMember(*o, "base_url");
    p.signupUrl = textMember(*o, "signup_url");
    p.homeUrl = textMember(*o, "home_url");
    p.notes = textMember(*o, "notes");
    p.sort = toInt(*o, "sort", 100);
    p.enabled = toInt(*o, "enabled", 1);
    return p;
}

Result<ModelRow> parseModelBody(std::string_view body) {
    auto o = json::parseObject(body);
    if (!o) return badRequest(kBadParams);
    ModelRow m;
    m.id = textMember(*o, "id");
    m.displayName = textMember(*o, "display_name");
    if (m.id.empty() || m.displayName.empty()) return badRequest(kModelRequired);
    m.slug = textMember(*o, "slug");
    if (m.slug.empty()) m.slug = slugify(m.id);
    m.maker = textMember(*o, "maker");
    m.types = toJsonArray(*o, "types", "chat");
    m.capabilities = toJsonArray(*o, "capabilities");
    m.contextWindow = toInt(*o, "context_window", 0);
    m.maxOutput = toInt(*o, "max_output", 0);
    m.notes = textMember(*o, "notes");
    m.enabled = toInt(*o, "enabled", 1);
    return m;
}

Result<EndpointSave> parseEndpointBody(std::string_view body) {
    auto o = json::parseObject(body);
    if (!o) return badRequest(kBadParams);
    EndpointSave e;
    e.modelId = textMember(*o, "model_id");
    e.providerId = textMember(*o, "provider_id");
    e.upstreamModel = textMember(*o, "upstream_model");
    if (e.modelId.empty() || e.providerId.empty() || e.upstreamModel.empty()) return badRequest(kEndpointRequired);
    e.id = toInt(*o, "id", 0);
    e.rpm = toInt(*o, "rpm", 0);
    e.rpd = toInt(*o, "rpd", 0);
    e.tpm = toInt(*o, "tpm", 0);
    e.freeBudget = textMember(*o, "free_budget");
    e.enabled = toInt(*o, "enabled", 1);
    return e;
}

std::int64_t pathRowId(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return 0;
    return v;
}

// ---------------------------------------------------------------- providers

net::awaitable<void> handleListProviders(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] {
        return pool->query(Ctx::background(),
                           "SELECT id, name, kind, base_url, signup_url, home_url, notes, sort, enabled "
                           "FROM ox_providers ORDER BY sort ASC, id ASC");
    };
    auto rows = co_await net::offload(s.db->workers(), read);
    if (!rows) {
        co_await replyError(ex, rows.error());
        co_return;
    }
    json::Writer w;
    w.beginArray();
    for (const auto& r : *rows) {
        w.beginObject()
            .key("base_url").value(r.text(3))
            .key("enabled").value(r.int64(8))
            .key("home_url").value(r.text(5))
            .key("id").value(r.text(0))
            .key("kind").value(r.text(2))
            .key("name").value(r.text(1))
            .key("notes").value(r.text(6))
            .key("signup_url").value(r.text(4))
            .key("sort").value(r.int64(7))
            .endObject();
    }
    w.endArray();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handleSaveProvider(Server& s, net::Exchange& ex) {
    auto p = parseProviderBody(ex.body());
    if (!p) {
        co_await replyError(ex, p.error());
        co_return;
    }
    auto save = [pool = s.db.get(), p = std::move(*p)] {
        return pool->exec(Ctx::background(),
                          "INSERT INTO ox_providers (id, name, kind, base_url, signup_url, home_url, notes, sort, enabled) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE name = VALUES(name), "
                          "kind = VALUES(kind), base_url = VALUES(base_url), signup_url = VALUES(signup_url), "
                          "home_url = VALUES(home_url), notes = VALUES(notes), sort = VALUES(sort), "
                          "enabled = VALUES(enabled)",
                          {p.id, p.name, p.kind, p.baseUrl, p.signupUrl, p.homeUrl, p.notes, p.sort, p.enabled});
    };
    auto r = co_await net::offload(s.db->workers(), save);
    co_await replySaved(ex, r);
}

namespace {
// A delete that an endpoint still referring to the row refuses.
struct GuardedDelete {
    bool refused = false;
    Result<void> result;
};

// The count and the delete in one transaction. The count is a locking read, so an endpoint
// naming the row that another session adds but has not yet committed is waited for and
// counted, and none can be added between the count and the delete. A failed count is the
// outcome, never a count of 0.
GuardedDelete guardedDelete(Pool& pool, std::string_view countSql, std::string_view deleteSql, const std::string& id) {
    GuardedDelete out;
    auto run = [&](Conn& c) -> Result<void> {
        auto n = c.queryRow(Ctx::background(), countSql, {id});
        if (!n) return n.error();
        if (*n && (*n)->int64(0) > 0) {
            out.refused = true;
            return {};
        }
        return asVoid(c.exec(Ctx::background(), deleteSql, {id}));
    };
    out.result = pool.transaction(Ctx::background(), run);
    if (!out.result) out.refused = false;
    return out;
}
}  // namespace

net::awaitable<void> handleDeleteProvider(Server& s, net::Exchange& ex) {
    std::string id = pathId(ex);
    if (id.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [pool = s.db.get(), id = std::move(id)]() -> GuardedDelete {
        return guardedDelete(*pool, "SELECT COUNT(*) FROM ox_endpoints WHERE provider_id = ? LOCK IN SHARE MODE",
                             "DELETE FROM ox_providers WHERE id = ?", id);
    };
    auto done = co_await net::offload(s.db->workers(), remove);
    if (done.refused) {
        co_await ex.replyJSON(409, errorBody(kProviderInUse));
        co_return;
    }
    co_await jsonOK(ex, std::move(done.result));
}

// ---------------------------------------------------------------- models

net::awaitable<void> handleListModels(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] {
        return pool->query(Ctx::background(),
                           "SELECT id, slug, display_name, maker, types, capabilities, context_window, max_output, "
                           "notes, enabled FROM ox_models ORDER BY context_window DESC, id ASC");
    };
    auto rows = co_await net::offload(s.db->workers(), read);
    if (!rows) {
        co_await replyError(ex, rows.error());
        co_return;
    }
    json::Writer w;
    w.beginArray();
    for (const auto& r : *rows) {
        w.beginObject().key("capabilities");
        storedListValue(w, r.text(5));
        w.key("context_window").value(r.int64(6))
            .key("display_name").value(r.text(2))
            .key("enabled").value(r.int64(9))
            .key("id").value(r.text(0))
            .key("maker").value(r.text(3))
            .key("max_output").value(r.int64(7))
            .key("notes").value(r.text(8))
            .key("slug").value(r.text(1))
            .key("types");
        storedListValue(w, r.text(4));
        w.endObject();
    }
    w.endArray();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handleSaveModel(Server& s, net::Exchange& ex) {
    auto m = parseModelBody(ex.body());
    if (!m) {
        co_await replyError(ex, m.error());
        co_return;
    }
    auto save = [pool = s.db.get(), m = std::move(*m)] {
        return pool->exec(Ctx::background(),
                          "INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, context_window, "
                          "max_output, notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
                          "slug = VALUES(slug), display_name = VALUES(display_name), maker = VALUES(maker), "
                          "types = VALUES(types), capabilities = VALUES(capabilities), "
                          "context_window = VALUES(context_window), max_output = VALUES(max_output), "
                          "notes = VALUES(notes), enabled = VALUES(enabled)",
                          {m.id, m.slug, m.displayName, m.maker, m.types, m.capabilities, m.contextWindow, m.maxOutput,
                           m.notes, m.enabled});
    };
    auto r = co_await net::offload(s.db->workers(), save);
    co_await replySaved(ex, r);
}

net::awaitable<void> handleDeleteModel(Server& s, net::Exchange& ex) {
    std::string id = pathId(ex);
    if (id.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [pool = s.db.get(), id = std::move(id)]() -> GuardedDelete {
        return guardedDelete(*pool, "SELECT COUNT(*) FROM ox_endpoints WHERE model_id = ? LOCK IN SHARE MODE",
                             "DELETE FROM ox_models WHERE id = ?", id);
    };
    auto done = co_await net::offload(s.db->workers(), remove);
    if (done.refused) {
        co_await ex.replyJSON(409, errorBody(kModelInUse));
        co_return;
    }
    co_await jsonOK(ex, std::move(done.result));
}

// ---------------------------------------------------------------- endpoints

net::awaitable<void> handleListEndpoints(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get(), model = ex.query("model_id")] {
        // Only endpoints whose provider exists; the provider's id breaks ties of sort so
        // the list keeps one order from call to call.
        constexpr std::string_view head =
            "SELECT e.id, e.model_id, e.provider_id, e.upstream_model, e.rpm, e.rpd, e.tpm, e.free_budget, "
            "e.enabled, p.name FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id ";
        constexpr std::string_view order = " ORDER BY e.model_id ASC, p.sort ASC, p.id ASC";
        if (model.empty()) return pool->query(Ctx::background(), std::string(head) + std::string(order));
        return pool->query(Ctx::background(), std::string(head) + "WHERE e.model_id = ?" + std::string(order),
                           {model});
    };
    auto rows = co_await net::offload(s.db->workers(), read);
    if (!rows) {
        co_await replyError(ex, rows.error());
        co_return;
    }
    json::Writer w;
    w.beginArray();
    for (const auto& r : *rows) {
        w.beginObject()
            .key("enabled").value(r.int64(8))
            .key("free_budget").value(r.text(7))
            .key("id").value(r.int64(0))
            .key("model_id").value(r.text(1))
            .key("provider_id").value(r.text(2))
            .key("provider_name").value(r.text(9))
            .key("rpd").value(r.int64(5))
            .key("rpm").value(r.int64(4))
            .key("tpm").value(r.int64(6))
            .key("upstream_model").value(r.text(3))
            .endObject();
    }
    w.endArray();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> handleSaveEndpoint(Server& s, net::Exchange& ex) {
    auto e = parseEndpointBody(ex.body());
    if (!e) {
        co_await replyError(ex, e.error());
        co_return;
    }
    auto save = [pool = s.db.get(), e = std::move(*e)] {
        if (e.id > 0) {
            // The row keeps its model, provider and notes; an unknown id changes nothing.
            return pool->exec(Ctx::background(),
                              "UPDATE ox_endpoints SET upstream_model = ?, rpm = ?, rpd = ?, tpm = ?, free_budget = ?, "
                              "enabled = ? WHERE id = ?",
                              {e.upstreamModel, e.rpm, e.rpd, e.tpm, e.freeBudget, e.enabled, e.id});
        }
        return pool->exec(Ctx::background(),
                          "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm, free_budget, "
                          "notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?) ON DUPLICATE KEY UPDATE "
                          "upstream_model = VALUES(upstream_model), rpm = VALUES(rpm), rpd = VALUES(rpd), "
                          "tpm = VALUES(tpm), free_budget = VALUES(free_budget), enabled = VALUES(enabled)",
                          {e.modelId, e.providerId, e.upstreamModel, e.rpm, e.rpd, e.tpm, e.freeBudget, e.enabled});
    };
    auto r = co_await net::offload(s.db->workers(), save);
    co_await replySaved(ex, r);
}

net::awaitable<void> handleDeleteEndpoint(Server& s, net::Exchange& ex) {
    auto remove = [pool = s.db.get(), id = pathRowId(ex.param("id"))] {
        return asVoid(pool->exec(Ctx::background(), "DELETE FROM ox_endpoints WHERE id = ?", {id}));
    };
    auto r = co_await net::offload(s.db->workers(), remove);
    co_await jsonOK(ex, std::move(r));
}

}  // namespace ombrix::hub
