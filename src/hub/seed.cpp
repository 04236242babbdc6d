// Seed catalog: decoding the document, the merge decisions, and the store writes.
#include "hub/seed.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <limits>

#include "common/json.hpp"

namespace ombrix::hub {
namespace {

namespace bj = boost::json;

// ---------------------------------------------------------------- decoding

// Member readers in the manner of a struct decoder: absent or null leaves the default,
// the wrong JSON type is an error naming the path.
Error typeError(std::string_view path, std::string_view want) {
    // Every decoding error uses badRequest, with messages such as "providers[2].sort: expected an
    // integer".
    return makeError(Errc::badRequest, fmt::format("{}: expected {}", path, want));
}

// Treating absent and null the same way means every reader below leaves its default in place for
// both.
const bj::value* member(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) return nullptr;
    return v;
}

Result<void> readString(const bj::object& o, std::string_view key, std::string_view path, std::string& out) {
    auto* v = member(o, key);
    if (!v) return {};
    if (!v->is_string()) return typeError(fmt::format("{}.{}", path, key), "a string");
    out = std::string(v->get_string());
    return {};
}

Result<void> readInt(const bj::object& o, std::string_view key, std::string_view path, std::int64_t& out) {
    auto* v = member(o, key);
    if (!v) return {};
    if (v->is_int64()) {
        out = v->get_int64();
        return {};
    }
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->get_uint64());
        return {};
    }
    return typeError(fmt::format("{}.{}", path, key), "an integer");
}

// out is assigned only after the whole array passes, so an absent or null member keeps nullopt and
// stays distinct from an empty array; one non-string item refuses the whole array.
Result<void> readStrings(const bj::object& o, std::string_view key, std::string_view path,
                         std::optional<std::vector<std::string>>& out) {
    auto* v = member(o, key);
    if (!v) return {};
    if (!v->is_array()) return typeError(fmt::format("{}.{}", path, key), "an array of strings");
    std::vector<std::string> list;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return typeError(fmt::format("{}.{}", path, key), "an array of strings");
        list.emplace_back(item.get_string());
    }
    out = std::move(list);
    return {};
}

using TextField = std::pair<std::string_view, std::string*>;
using IntField = std::pair<std::string_view, std::int64_t*>;

const bj::object* asObject(const bj::value& v) { return v.is_object() ? &v.get_object() : nullptr; }

// A null limit yields all-zero rates and an empty budget. Member errors name paths like
// "providers[0].default.rpm".
Result<SeedLimit> readLimit(const bj::value& v, std::string_view path) {
    SeedLimit l;
    if (v.is_null()) return l;
    auto* o = asObject(v);
    if (!o) return typeError(path, "an object");
    if (auto r = readInt(*o, "rpm", path, l.rpm); !r) return r.error();
    if (auto r = readInt(*o, "rpd", path, l.rpd); !r) return r.error();
    if (auto r = readInt(*o, "tpm", path, l.tpm); !r) return r.error();
    if (auto r = readString(*o, "free_budget", path, l.freeBudget); !r) return r.error();
    return l;
}

// A null list item yields a provider with every field at its default; anything else that is not an
// object is an error.
Result<SeedProvider> readProvider(const bj::value& v, std::string_view path) {
    SeedProvider p;
    if (v.is_null()) return p;
    auto* o = asObject(v);
    if (!o) return typeError(path, "an object");
    const TextField texts[] = {{"id", &p.id},
                               {"name", &p.name},
                               {"kind", &p.kind},
                               {"base_url", &p.baseUrl},
                               {"signup_url", &p.signupUrl},
                               {"home_url", &p.homeUrl},
                               {"notes", &p.notes}};
    for (const auto& [key, field] : texts) {
        if (auto r = readString(*o, key, path, *field); !r) return r.error();
    }
    const IntField ints[] = {{"sort", &p.sort}, {"verified", &p.verified}, {"blanket", &p.blanket}};
    for (const auto& [key, field] : ints) {
        if (auto r = readInt(*o, key, path, *field); !r) return r.error();
    }
    // Without a "default" member the provider's defaults stay zero, and both its listed endpoints
    // without overrides and all its blanket endpoints inherit those zeros.
    if (auto* d = member(*o, "default")) {
        auto l = readLimit(*d, fmt::format("{}.default", path));
        if (!l) return l.error();
        p.defaults = std::move(*l);
    }
    return p;
}

Result<SeedModel> readModel(const bj::value& v, std::string_view path) {
    SeedModel m;
    if (v.is_null()) return m;
    auto* o = asObject(v);
    if (!o) return typeError(path, "an object");
    const TextField texts[] = {{"id", &m.id},
                               {"display_name", &m.displayName},
                               {"maker", &m.maker},
                               {"notes", &m.notes}};
    for (const auto& [key, field] : texts) {
        if (auto r = readString(*o, key, path, *field); !r) return r.error();
    }
    if (auto r = readStrings(*o, "types", path, m.types); !r) return r.error();
    if (auto r = readStrings(*o, "capabilities", path, m.capabilities); !r) return r.error();
    if (auto r = readInt(*o, "context_window", path, m.contextWindow); !r) return r.error();
    if (auto r = readInt(*o, "max_output", path, m.maxOutput); !r) return r.error();
    std::optional<std::vector<std::string>> providers;
    if (auto r = readStrings(*o, "providers", path, providers); !r) return r.error();
    // An absent providers list leaves m.providers empty, so the model gets no listed endpoints.
    if (providers) m.providers = std::move(*providers);
    // Overrides keep the document's key order, and findOverride later takes the first entry whose
    // key equals the provider id.
    if (auto* ov = member(*o, "limit_overrides")) {
        auto* oo = asObject(*ov);
        if (!oo) return typeError(fmt::format("{}.limit_overrides", path), "an object");
        for (const auto& kv : *oo) {
            auto l = readLimit(kv.value(), fmt::format("{}.limit_overrides.{}", path, std::string_view(kv.key())));
            if (!l) return l.error();
            m.limitOverrides.emplace_back(std::string(kv.key()), std::move(*l));
        }
    }
    return m;
}

// Stops at the first bad item with an indexed path such as "models[3].types". Items read before it
// stay in out, but parseSeed then discards the whole SeedFile.
template <class T, class Read>
Result<void> readList(const bj::object& doc, std::string_view key, std::vector<T>& out, Read read) {
    auto* v = member(doc, key);
    if (!v) return {};
    if (!v->is_array()) return typeError(key, "an array");
    const auto& arr = v->get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
        auto item = read(arr[i], fmt::format("{}[{}]", key, i));
        if (!item) return item.error();
        out.push_back(std::move(*item));
    }
    return {};
}

bool listsProvider(const SeedModel& m, std::string_view providerId) {
    for (const auto& id : m.providers) {
        if (id == providerId) return true;
    }
    return false;
}

// Prefixes a store error with the object being written, keeping its code.
Error importError(std::string prefix, const Error& inner) { return Error{inner.code, std::move(prefix) + inner.text}; }

}  // namespace

// Unknown top-level members are ignored; a document that is not JSON reports Boost.JSON's parse
// message, and one that is not an object reports "document: expected an object".
Result<SeedFile> parseSeed(std::string_view json) {
    boost::system::error_code ec;
    bj::value doc = bj::parse(json, ec);
    if (ec) return makeError(Errc::badRequest, ec.message());
    auto* o = asObject(doc);
    if (!o) return typeError("document", "an object");
    SeedFile f;
    if (auto r = readString(*o, "date", "document", f.date); !r) return r.error();
    if (auto r = readList(*o, "providers", f.providers, readProvider); !r) return r.error();
    if (auto r = readList(*o, "models", f.models, readModel); !r) return r.error();
    return f;
}

// ---------------------------------------------------------------- decisions

std::string slugify(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Starting as true drops leading separators, and the flag collapses each run of separators
    // into a single '-', so "  A__B  " gives "a-b".
    bool sep = true;  // the last output was a separator (or nothing has been written)
    auto emit = [&](char c) {
        out.push_back(c);
        sep = false;
    };
    auto separate = [&] {
        if (!sep) out.push_back('-');
        sep = true;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            // Only ASCII letters and digits survive; "GPT-4o Mini" becomes "gpt-4o-mini".
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) emit(static_cast<char>(c));
            else separate();
            ++i;
            continue;
        }
        // Only two non-ASCII characters lower-case to ASCII letters by Unicode's simple
        // case mapping: U+0130 (capital I with dot) to "i" and U+212A (Kelvin sign) to "k".
        // Every other character, and every byte that is not valid UTF-8, is a separator.
        if (c == 0xC4 && i + 1 < n && s[i + 1] == 0xB0) {
            emit('i');
            i += 2;
            continue;
        }
        if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA) {
            emit('k');
            i += 3;
            continue;
        }
        // The sequence length comes from the lead byte; a stray continuation byte (0x80 to 0xBF)
        // counts as length 1.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        std::size_t step = 1;
        while (step < len && i + step < n && (s[i + step] & 0xC0) == 0x80) ++step;
        separate();
        i += step;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Absent and empty types both become ["chat"], so the front() in isBlanketCandidate always has an
// element.
std::vector<std::string> effectiveTypes(const SeedModel& m) {
    if (!m.types || m.types->empty()) return {"chat"};
    return *m.types;
}

// Passes the optional through unchanged, so an absent capabilities list reaches the writer
// differently from an empty one.
std::string seedListJson(const std::optional<std::vector<std::string>>& list) {
    json::Writer w;
    w.value(list);
    return w.take();
}

// A model qualifies only when its first type is "chat", so ["embedding","chat"] is excluded, and
// its context window is at least kBlanketMinContext.
bool isBlanketCandidate(const SeedModel& m) {
    return effectiveTypes(m).front() == "chat" && m.contextWindow >= kBlanketMinContext;
}

// The three rate limits are replaced together when any one is positive: defaults rpm 30 rpd 1000
// tpm 0 with override rpm 10 give rpm 10, rpd 0, tpm 0. The budget is replaced on its own, and
// only when the override's is non-empty.
SeedLimit endpointLimit(const SeedLimit& defaults, const SeedLimit* override) {
    SeedLimit l = defaults;
    if (!override) return l;
    if (override->rpm > 0 || override->rpd > 0 || override->tpm > 0) {
        l.rpm = override->rpm;
        l.rpd = override->rpd;
        l.tpm = override->tpm;
    }
    if (!override->freeBudget.empty()) l.freeBudget = override->freeBudget;
    return l;
}

const SeedLimit* findOverride(const SeedModel& m, std::string_view providerId) {
    for (const auto& [id, limit] : m.limitOverrides) {
        if (id == providerId) return &limit;
    }
    return nullptr;
}

// With duplicate provider ids the first one in the file supplies the defaults.
const SeedProvider* findProvider(const SeedFile& f, std::string_view id) {
    for (const auto& p : f.providers) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// Listed ids missing from the file's providers are skipped without error; the upstream model is
// always the model's own id.
std::vector<SeedEndpoint> listedEndpoints(const SeedFile& f, const SeedModel& m) {
    std::vector<SeedEndpoint> out;
    for (const auto& pid : m.providers) {
        const SeedProvider* p = findProvider(f, pid);
        if (!p) continue;
        out.push_back({m.id, pid, m.id, endpointLimit(p->defaults, findOverride(m, pid))});
    }
    return out;
}

// A descending exchange that does not keep ties in order: contexts A 8, B 8, C 16 end as C, B, A,
// with B now ahead of A.
void orderCandidates(std::vector<const SeedModel*>& c) {
    // Deliberately this exchange procedure and not a library sort: it decides the order
    // of equal context windows, and with it which models the blanket providers receive.
    for (std::size_t i = 0; i < c.size(); ++i) {
        for (std::size_t j = i + 1; j < c.size(); ++j) {
            if (c[i]->contextWindow < c[j]->contextWindow) std::swap(c[i], c[j]);
        }
    }
}

std::vector<const SeedModel*> blanketCandidates(const SeedFile& f) {
    std::vector<const SeedModel*> out;
    for (const auto& m : f.models) {
        if (isBlanketCandidate(m)) out.push_back(&m);
    }
    orderCandidates(out);
    return out;
}

// Providers are visited in file order, and each with blanket n above 0 gets the first n candidates
// that do not already list it, using its plain defaults with no per-model override. A provider
// with fewer eligible candidates gets fewer.
std::vector<SeedEndpoint> blanketEndpoints(const SeedFile& f) {
    const auto candidates = blanketCandidates(f);
    std::vector<SeedEndpoint> out;
    for (const auto& p : f.providers) {
        if (p.blanket <= 0) continue;
        std::int64_t given = 0;
        for (const SeedModel* m : candidates) {
            if (given >= p.blanket) break;
            if (listsProvider(*m, p.id)) continue;
            out.push_back({m->id, p.id, m->id, p.defaults});
            ++given;
        }
    }
    return out;
}

// ---------------------------------------------------------------- store writes

Result<void> upsertEndpoint(const Ctx& ctx, Pool& db, std::string_view modelId, std::string_view providerId,
                            std::string_view upstreamModel, std::int64_t rpm, std::int64_t rpd, std::int64_t tpm,
                            std::string_view freeBudget) {
    // On a duplicate key only the upstream model, rates and budget are updated; notes and enabled
    // are set only when the row is new, so a re-import keeps their stored values.
    auto r = db.exec(ctx,
                     "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm, free_budget, "
                     "notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, '', 1) "
                     "ON DUPLICATE KEY UPDATE upstream_model = VALUES(upstream_model), rpm = VALUES(rpm), "
                     "rpd = VALUES(rpd), tpm = VALUES(tpm), free_budget = VALUES(free_budget)",
                     {modelId, providerId, upstreamModel, static_cast<long long>(rpm), static_cast<long long>(rpd),
                      static_cast<long long>(tpm), freeBudget});
    if (!r) return r.error();
    return {};
}

namespace {

Result<void> writeProvider(const Ctx& ctx, Pool& db, const SeedProvider& p) {
    // enabled is written only on insert; every other column follows the seed each time it is
    // imported.
    auto r = db.exec(ctx,
                     "INSERT INTO ox_providers (id, name, kind, base_url, signup_url, home_url, notes, sort, enabled, "
                     "verified) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?) "
                     "ON DUPLICATE KEY UPDATE name = VALUES(name), kind = VALUES(kind), base_url = VALUES(base_url), "
                     "signup_url = VALUES(signup_url), home_url = VALUES(home_url), notes = VALUES(notes), "
                     "sort = VALUES(sort), verified = VALUES(verified)",
                     {p.id, p.name, p.kind, p.baseUrl, p.signupUrl, p.homeUrl, p.notes, static_cast<long long>(p.sort),
                      static_cast<long long>(p.verified)});
    if (!r) return r.error();
    return {};
}

Result<void> writeModel(const Ctx& ctx, Pool& db, const SeedModel& m) {
    // The slug is derived from the id on every import, and the types column always holds at least
    // ["chat"]; enabled is set only when the row is new.
    auto r = db.exec(ctx,
                     "INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, context_window, "
                     "max_output, notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1) "
                     "ON DUPLICATE KEY UPDATE slug = VALUES(slug), display_name = VALUES(display_name), "
                     "maker = VALUES(maker), types = VALUES(types), capabilities = VALUES(capabilities), "
                     "context_window = VALUES(context_window), max_output = VALUES(max_output), notes = VALUES(notes)",
                     {m.id, slugify(m.id), m.displayName, m.maker, seedListJson(effectiveTypes(m)),
                      seedListJson(m.capabilities), static_cast<long long>(m.contextWindow),
                      static_cast<long long>(m.maxOutput), m.notes});
    if (!r) return r.error();
    return {};
}

Result<void> writeEndpoint(const Ctx& ctx, Pool& db, const SeedEndpoint& e) {
    auto r = upsertEndpoint(ctx, db, e.modelId, e.providerId, e.upstreamModel, e.limit.rpm, e.limit.rpd, e.limit.tpm,
                            e.limit.freeBudget);
    // The prefix names the endpoint as model@provider and keeps the store's error code.
    if (!r) return importError(fmt::format("导入端点 {}@{}: ", e.modelId, e.providerId), r.error());
    return {};
}

}  // namespace

// Writes providers, then each model followed by its listed endpoints, then the blanket endpoints.
// The first failure returns at once, and writes already made are not undone here. The counts
// record statements run, not new rows.
Result<SeedCounts> importSeedDocument(const Ctx& ctx, Pool& db, std::string_view json) {
    auto file = parseSeed(json);
    if (!file) return wrap("ombrix hub: 种子 JSON 解析失败: %w", file.error());

    SeedCounts counts;
    for (const auto& p : file->providers) {
        if (auto r = writeProvider(ctx, db, p); !r) return importError(fmt::format("导入提供商 {}: ", p.id), r.error());
        ++counts.providers;
    }
    for (const auto& m : file->models) {
        if (auto r = writeModel(ctx, db, m); !r) return importError(fmt::format("导入模型 {}: ", m.id), r.error());
        ++counts.models;
        for (const auto& e : listedEndpoints(*file, m)) {
            if (auto r = writeEndpoint(ctx, db, e); !r) return r.error();
            ++counts.endpoints;
        }
    }
    for (const auto& e : blanketEndpoints(*file)) {
        if (auto r = writeEndpoint(ctx, db, e); !r) return r.error();
        ++counts.endpoints;
    }
    return counts;
}

// Imports the document built into the executable, kSeedJson.
Result<SeedCounts> ImportSeed(const Ctx& ctx, Pool& db) { return importSeedDocument(ctx, db, kSeedJson); }

}  // namespace ombrix::hub
