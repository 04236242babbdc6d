// The catalog editing API: request bodies read into typed rows, the catalog store called
// on the store threads, the rows written back as JSON.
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

// One member of a row as the editing page sends and reads it. A text that arrives empty
// (or as anything but a JSON string) takes its default; numbers go through toInt and lists
// through toJsonArray with theirs. A required text left empty refuses the body.
template <class Row>
struct Member {
    enum class Kind { text, required, number, list, listedOnly, link };
    std::string_view name;
    Kind kind;
    std::string Row::*text = nullptr;
    std::int64_t Row::*number = nullptr;
    std::string_view textDefault{};
    std::int64_t numberDefault = 0;

    void read(const boost::json::object& o, Row& row) const {
        switch (kind) {
        case Kind::number: row.*number = toInt(o, name, numberDefault); return;
        case Kind::list: row.*text = toJsonArray(o, name, textDefault); return;
        case Kind::listedOnly: return;
        case Kind::text:
        case Kind::required:
        case Kind::link:
            row.*text = textMember(o, name);
            if ((row.*text).empty()) row.*text = std::string(textDefault);
            return;
        }
    }
    bool missing(const Row& row) const { return kind == Kind::required && (row.*text).empty(); }
    // A link member holds nothing or an http(s) address: pages turn it into a link.
    bool badLink(const Row& row) const { return kind == Kind::link && !(row.*text).empty() && !isWebLink(row.*text); }
    void write(json::Writer& w, const Row& row) const {
        w.key(name);
        if (number) w.value(row.*number);
        else if (kind == Kind::list) storedListValue(w, row.*text);
        else w.value(row.*text);
    }
};

template <class Row>
constexpr Member<Row> required(std::string_view name, std::string Row::*f) {
    return {name, Member<Row>::Kind::required, f};
}
template <class Row>
constexpr Member<Row> textOf(std::string_view name, std::string Row::*f, std::string_view def = {}) {
    return {name, Member<Row>::Kind::text, f, nullptr, def};
}
template <class Row>
constexpr Member<Row> linkOf(std::string_view name, std::string Row::*f) {
    return {name, Member<Row>::Kind::link, f};
}
template <class Row>
constexpr Member<Row> numberOf(std::string_view name, std::int64_t Row::*f, std::int64_t def) {
    return {name, Member<Row>::Kind::number, nullptr, f, {}, def};
}
template <class Row>
constexpr Member<Row> listOf(std::string_view name, std::string Row::*f, std::string_view def = {}) {
    return {name, Member<Row>::Kind::list, f, nullptr, def};
}

// The members of each kind of row, in name order (the order replies write them in).
using P = ProviderRow;
using M = ModelRow;
using E = ListedEndpoint;
const Member<P> kProviderMembers[] = {
    linkOf<P>("base_url", &P::baseUrl), numberOf<P>("enabled", &P::enabled, 1), linkOf<P>("home_url", &P::homeUrl),
    required<P>("id", &P::id),          textOf<P>("kind", &P::kind, "openai"),  required<P>("name", &P::name),
    textOf<P>("notes", &P::notes),      linkOf<P>("signup_url", &P::signupUrl), numberOf<P>("sort", &P::sort, 100),
};
const Member<M> kModelMembers[] = {
    listOf<M>("capabilities", &M::capabilities),
    numberOf<M>("context_window", &M::contextWindow, 0),
    required<M>("display_name", &M::displayName),
    numberOf<M>("enabled", &M::enabled, 1),
    required<M>("id", &M::id),
    textOf<M>("maker", &M::maker),
    numberOf<M>("max_output", &M::maxOutput, 0),
    textOf<M>("notes", &M::notes),
    textOf<M>("slug", &M::slug),
    listOf<M>("types", &M::types, "chat"),
};
const Member<E> kEndpointMembers[] = {
    numberOf<E>("enabled", &E::enabled, 1),
    textOf<E>("free_budget", &E::freeBudget),
    numberOf<E>("id", &E::id, 0),
    required<E>("model_id", &E::modelId),
    required<E>("provider_id", &E::providerId),
    {"provider_name", Member<E>::Kind::listedOnly, &E::providerName},
    numberOf<E>("rpd", &E::rpd, 0),
    numberOf<E>("rpm", &E::rpm, 0),
    numberOf<E>("tpm", &E::tpm, 0),
    required<E>("upstream_model", &E::upstreamModel),
};

const auto& membersOf(const ProviderRow&) { return kProviderMembers; }
const auto& membersOf(const ModelRow&) { return kModelMembers; }
const auto& membersOf(const ListedEndpoint&) { return kEndpointMembers; }

// A save body read through the members' table; `requiredText` is the refusal when a
// required member is missing.
template <class Row>
Result<Row> parseRow(std::string_view body, std::string_view requiredText) {
    auto o = json::parseObject(body);
    if (!o) return badRequest(kBadParams);
    Row row;
    for (const auto& m : membersOf(row)) m.read(*o, row);
    for (const auto& m : membersOf(row)) {
        if (m.missing(row)) return badRequest(requiredText);
    }
    for (const auto& m : membersOf(row)) {
        if (m.badLink(row)) return badRequest(kBadLink);
    }
    return row;
}

template <class Row>
void writeRow(json::Writer& w, const Row& row) {
    w.beginObject();
    for (const auto& m : membersOf(row)) m.write(w, row);
    w.endObject();
}

template <class Row>
net::awaitable<void> replyRows(net::Exchange& ex, const Result<std::vector<Row>>& rows) {
    if (!rows) {
        co_await replyError(ex, rows.error());
        co_return;
    }
    json::Writer w;
    w.beginArray();
    for (const auto& row : *rows) writeRow(w, row);
    w.endArray();
    co_await ex.replyJSON(200, w.take());
}

template <class Row>
net::awaitable<void> listAndReply(Server& s, net::Exchange& ex, Result<std::vector<Row>> (*list)(Pool&)) {
    auto read = [pool = s.db.get(), list] { return list(*pool); };
    auto rows = co_await net::offload(s.db->workers(), read);
    co_await replyRows(ex, rows);
}

template <class Row>
net::awaitable<void> parseAndSave(Server& s, net::Exchange& ex, Result<Row> (*parse)(std::string_view),
                                  Result<void> (*save)(Pool&, const Row&)) {
    auto row = parse(ex.body());
    if (!row) {
        co_await replyError(ex, row.error());
        co_return;
    }
    auto write = [pool = s.db.get(), save, row = std::move(*row)] { return save(*pool, row); };
    auto done = co_await net::offload(s.db->workers(), write);
    co_await jsonOK(ex, std::move(done));
}

// Providers and models differ only in what the store deletes and the refusal's text.
net::awaitable<void> deleteUnreferencedAndReply(Server& s, net::Exchange& ex, Referenced which,
                                                std::string_view inUse) {
    std::string id = pathId(ex);
    if (id.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    auto remove = [pool = s.db.get(), which, id = std::move(id)] { return deleteUnreferenced(*pool, which, id); };
    auto deleted = co_await net::offload(s.db->workers(), remove);
    if (deleted && !*deleted) {
        co_await ex.replyJSON(409, errorBody(inUse));
        co_return;
    }
    Result<void> outcome;
    if (!deleted) outcome = deleted.error();
    co_await jsonOK(ex, std::move(outcome));
}

}  // namespace

// ---------------------------------------------------------------- bodies

Result<ProviderRow> parseProviderBody(std::string_view body) { return parseRow<ProviderRow>(body, kProviderRequired); }

Result<ModelRow> parseModelBody(std::string_view body) {
    auto m = parseRow<ModelRow>(body, kModelRequired);
    if (m && m->slug.empty()) m->slug = slugify(m->id);
    return m;
}

Result<EndpointSave> parseEndpointBody(std::string_view body) {
    auto e = parseRow<ListedEndpoint>(body, kEndpointRequired);
    if (!e) return e.error();
    return static_cast<EndpointSave>(std::move(*e));
}

std::int64_t pathRowId(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return 0;
    return v;
}

// ---------------------------------------------------------------- handlers

net::awaitable<void> handleListProviders(Server& s, net::Exchange& ex) { return listAndReply(s, ex, listProviders); }
net::awaitable<void> handleListModels(Server& s, net::Exchange& ex) { return listAndReply(s, ex, listModels); }

net::awaitable<void> handleListEndpoints(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get(), model = ex.query("model_id")] { return listEndpoints(*pool, model); };
    auto rows = co_await net::offload(s.db->workers(), read);
    co_await replyRows(ex, rows);
}

net::awaitable<void> handleSaveProvider(Server& s, net::Exchange& ex) {
    return parseAndSave(s, ex, parseProviderBody, saveProvider);
}
net::awaitable<void> handleSaveModel(Server& s, net::Exchange& ex) {
    return parseAndSave(s, ex, parseModelBody, saveModel);
}
net::awaitable<void> handleSaveEndpoint(Server& s, net::Exchange& ex) {
    return parseAndSave(s, ex, parseEndpointBody, saveEndpoint);
}

net::awaitable<void> handleDeleteProvider(Server& s, net::Exchange& ex) {
    return deleteUnreferencedAndReply(s, ex, Referenced::provider, kProviderInUse);
}
net::awaitable<void> handleDeleteModel(Server& s, net::Exchange& ex) {
    return deleteUnreferencedAndReply(s, ex, Referenced::model, kModelInUse);
}

net::awaitable<void> handleDeleteEndpoint(Server& s, net::Exchange& ex) {
    auto remove = [pool = s.db.get(), id = pathRowId(ex.param("id"))] { return deleteEndpoint(*pool, id); };
    auto done = co_await net::offload(s.db->workers(), remove);
    co_await jsonOK(ex, std::move(done));
}

}  // namespace ombrix::hub
