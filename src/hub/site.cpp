// The public site: figures, listing and model pages from the store, page handlers and the
// public JSON.
#include "hub/site.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- request origin

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    while (start <= h.size()) {
        auto dot = h.find('.', start);
        if (dot == std::string_view::npos) dot = h.size();
        std::string_view label = h.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
        for (char c : label) {
            if (!isAlnum(c) && c != '-') return false;
        }
        start = dot + 1;
    }
    return true;
}

bool validPort(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool equalsLower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool validHostHeader(std::string_view host) {
    if (host.empty()) return false;
    std::string_view name = host;
    std::string_view port;
    bool hasPort = false;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string literal(host.substr(1, close - 1));
        in6_addr addr{};
        if (literal.empty() || inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
        std::string_view rest = host.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        return validPort(rest.substr(1));
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort && !validPort(port)) return false;
    // Dotted decimal addresses are host names syntactically; they pass the same test.
    return validHostName(name);
}

std::string forwardedScheme(std::string_view forwardedProto, std::string_view fallback) {
    if (equalsLower(forwardedProto, "https")) return "https";
    if (equalsLower(forwardedProto, "http")) return "http";
    return std::string(fallback);
}

std::optional<std::string> requestOrigin(const net::Exchange& ex) {
    std::string_view host = ex.header("Host");
    if (!validHostHeader(host)) return std::nullopt;
    return forwardedScheme(ex.header("X-Forwarded-Proto")) + "://" + std::string(host);
}

void markOriginDependent(net::Exchange& ex) {
    ex.setHeader("Cache-Control", "no-store");
    ex.setHeader("Vary", "Host, X-Forwarded-Proto");
}

net::awaitable<void> replyBadHost(net::Exchange& ex) {
    markOriginDependent(ex);
    co_await ex.reply(400, "text/plain; charset=utf-8", "400 Bad Request: invalid Host header\n");
}

// ---------------------------------------------------------------- pure pieces

std::optional<std::vector<std::string>> decodeTextList(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto v = json::parse(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v->as_array()) {
        if (!item.is_string()) return std::nullopt;
        out.emplace_back(item.as_string());
    }
    return out;
}

void orderListing(std::vector<cardModel>& cards) {
    auto isChat = [](const cardModel& c) {
        return c.Types && std::find(c.Types->begin(), c.Types->end(), "chat") != c.Types->end();
    };
    std::stable_sort(cards.begin(), cards.end(), [&](const cardModel& a, const cardModel& b) {
        const bool ca = isChat(a), cb = isChat(b);
        if (ca != cb) return ca;
        if (a.Context != b.Context) return a.Context > b.Context;
        return a.Providers > b.Providers;
    });
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i].Featured = i < kFeaturedCount;
}

std::vector<cardModel> pickRelated(const std::vector<cardModel>& listing, std::string_view maker, std::string_view id) {
    std::vector<cardModel> out;
    for (const auto& c : listing) {
        if (out.size() >= kRelatedCount) break;
        if (c.Maker == maker && c.ID != id) out.push_back(c);
    }
    return out;
}

std::string humanTokens(std::int64_t monthTokens) {
    std::string h = HumanCount(monthTokens);
    return h == "0" ? "\u2014" : h;
}

namespace {

void writeStats(json::Writer& w, const siteStats& s) {
    w.beginObject();
    w.key("models").value(s.Models);
    w.key("providers").value(s.Providers);
    w.key("endpoints").value(s.Endpoints);
    w.key("month_tokens").value(s.MonthTokens);
    w.key("version").value(s.Version);
    w.key("published_at").value(s.PublishedAt);
    w.key("human_tokens").value(s.HumanTokens);
    w.endObject();
}

void writeCard(json::Writer& w, const cardModel& c) {
    w.beginObject();
    w.key("id").value(c.ID);
    w.key("slug").value(c.Slug);
    w.key("name").value(c.Name);
    w.key("maker").value(c.Maker);
    w.key("types").value(c.Types);
    w.key("caps").value(c.Caps);
    w.key("context").value(c.Context);
    w.key("providers").value(c.Providers);
    w.key("provider_ids").value(c.ProviderIDs);
    w.key("featured").value(c.Featured);
    w.endObject();
}

}  // namespace

std::string statsJSON(const siteStats& s) {
    json::Writer w;
    writeStats(w, s);
    return w.take();
}

std::string modelsJSON(const std::vector<cardModel>& listing, const siteStats& s) {
    json::Writer w;
    w.beginObject().key("models");
    if (listing.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& c : listing) writeCard(w, c);
        w.endArray();
    }
    w.key("stats");
    writeStats(w, s);
    w.endObject();
    return w.take();
}

// ---------------------------------------------------------------- store reads

siteStats stats(const Ctx& ctx, Pool& db) {
    siteStats s;
    if (auto r = db.queryRow(ctx,
                             "SELECT (SELECT COUNT(*) FROM ox_models WHERE enabled = 1), "
                             "(SELECT COUNT(*) FROM ox_providers WHERE enabled = 1), "
                             "(SELECT COUNT(*) FROM ox_endpoints e "
                             " JOIN ox_models m ON m.id = e.model_id AND m.enabled = 1 "
                             " JOIN ox_providers p ON p.id = e.provider_id AND p.enabled = 1 "
                             " WHERE e.enabled = 1)");
        r && *r) {
        s.Models = (*r)->int64(0);
        s.Providers = (*r)->int64(1);
        s.Endpoints = (*r)->int64(2);
    }
    // The model's own flag plays no part in the estimate.
    if (auto r = db.queryRow(ctx,
                             "SELECT COALESCE(SUM(CAST(e.rpm AS SIGNED) * 43200), 0) FROM ox_endpoints e "
                             "JOIN ox_providers p ON p.id = e.provider_id "
                             "WHERE e.enabled = 1 AND p.enabled = 1 AND e.rpm > 0");
        r && *r) {
        s.MonthTokens = (*r)->int64(0);
    }
    if (auto r = db.queryRow(ctx, "SELECT version, published_at FROM ox_catalog_versions ORDER BY version DESC LIMIT 1");
        r && *r) {
        s.Version = (*r)->int64(0);
        s.PublishedAt = (*r)->int64(1);
    }
    s.HumanTokens = humanTokens(s.MonthTokens);
    return s;
}

std::vector<cardModel> listModels(const Ctx& ctx, Pool& db, bool featuredOnly) {
    // One row per listed endpoint, grouped by model in the order the listing starts from.
    auto rows = db.query(ctx,
                         "SELECT m.id, m.slug, m.display_name, m.maker, m.types, m.capabilities, m.context_window, p.id "
                         "FROM ox_models m "
                         "JOIN ox_endpoints e ON e.model_id = m.id "
                         "JOIN ox_providers p ON p.id = e.provider_id "
                         "WHERE m.enabled = 1 AND e.enabled = 1 AND p.enabled = 1 "
                         "ORDER BY m.context_window DESC, m.id ASC, p.sort ASC, p.id ASC");
    if (!rows) return {};
    std::vector<cardModel> cards;
    for (const auto& row : *rows) {
        if (row.size() < 8 || row.isNull(0)) continue;
        if (cards.empty() || cards.back().ID != row.text(0)) {
            cardModel c;
            c.ID = row.text(0);
            c.Slug = row.text(1);
            c.Name = row.text(2);
            c.Maker = row.text(3);
            c.Types = decodeTextList(row.text(4));
            c.Caps = decodeTextList(row.text(5));
            c.Context = row.int64(6);
            cards.push_back(std::move(c));
        }
        cards.back().ProviderIDs.push_back(row.text(7));
        cards.back().Providers++;
    }
    orderListing(cards);
    if (featuredOnly && cards.size() > kFeaturedCount) cards.resize(kFeaturedCount);
    return cards;
}

std::optional<modelDetail> modelBySlug(const Ctx& ctx, Pool& db, std::string_view slug) {
    auto r = db.queryRow(ctx,
                         "SELECT id, slug, display_name, maker, types, capabilities, context_window, max_output, notes "
                         "FROM ox_models WHERE slug = ? AND enabled = 1 ORDER BY id LIMIT 1",
                         {slug});
    if (!r || !*r) return std::nullopt;
    const Row& row = **r;
    modelDetail m;
    m.ID = row.text(0);
    m.Slug = row.text(1);
    m.Name = row.text(2);
    m.Maker = row.text(3);
    m.Types = decodeTextList(row.text(4));
    m.Caps = decodeTextList(row.text(5));
    m.Context = row.int64(6);
    m.MaxOutput = row.int64(7);
    m.Notes = row.text(8);

    auto eps = db.query(ctx,
                        "SELECT p.id, p.name, p.kind, p.verified, e.upstream_model, e.rpm, e.rpd, e.tpm, "
                        "e.free_budget, e.notes, p.signup_url "
                        "FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id "
                        "WHERE e.model_id = ? AND e.enabled = 1 AND p.enabled = 1 "
                        "ORDER BY p.sort ASC, p.id ASC",
                        {m.ID});
    if (eps) {
        for (const auto& e : *eps) {
            if (e.size() < 11) continue;
            endpointDetail d;
            d.ProviderID = e.text(0);
            d.Provider = e.text(1);
            d.Kind = e.text(2);
            d.Verified = e.int64(3) == 1;
            d.Upstream = e.text(4);
            d.RPM = e.int64(5);
            d.RPD = e.int64(6);
            d.TPM = e.int64(7);
            d.FreeBudget = e.text(8);
            d.Notes = e.text(9);
            d.SignupURL = e.text(10);
            m.Endpoints.push_back(std::move(d));
        }
    }
    m.Providers = static_cast<std::int64_t>(m.Endpoints.size());
    return m;
}

std::vector<cardModel> relatedModels(const Ctx& ctx, Pool& db, std::string_view maker, std::string_view id) {
    return pickRelated(listModels(ctx, db, false), maker, id);
}

namespace {
int localYear() {
    std::time_t t = static_cast<std::time_t>(clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}
}  // namespace

pageData baseData(const Server& s, const net::Exchange& ex, std::string title, std::string desc, std::string path,
                  siteStats figures) {
    pageData d;
    d.Title = std::move(title);
    d.Desc = std::move(desc);
    d.Base = s.base;
    d.Stats = std::move(figures);
    d.Year = localYear();
    if (auto origin = requestOrigin(ex)) d.Canonical = *origin + s.base + path;
    d.Path = std::move(path);
    return d;
}

// ---------------------------------------------------------------- handlers

const PageInfo kModelsPage{"models.html", "Model Catalog — Ombrix",
                           "Browse every free model indexed by Ombrix: context windows, free limits and providers at a "
                           "glance.",
                           "/models"};
const PageInfo kFaqPage{"faq.html", "FAQ — Ombrix", "Frequently asked questions about the Ombrix free model gateway.",
                        "/faq"};
const PageInfo kAboutPage{"about.html", "About — Ombrix", "What Ombrix is.", "/about"};
const PageInfo kTermsPage{"terms.html", "Terms of Service — Ombrix", "Ombrix terms of service.", "/terms"};
const PageInfo kPrivacyPage{"privacy.html", "Privacy Policy — Ombrix", "Ombrix privacy policy.", "/privacy"};
const PageInfo kAdminPage{"admin.html", "管理后台 — Ombrix", "目录维护", "/admin"};

namespace {
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kHomeTitle = "Ombrix — The free LLM API. Every model. Live.";
constexpr std::string_view kHomeDesc =
    "One OpenAI-compatible key for every free LLM: 100+ models across 30+ providers. Self-hosted — your keys stay on "
    "your machine. Live catalog, Ed25519-signed.";
constexpr std::string_view kNotFoundTitle = "Page Not Found — Ombrix";
constexpr std::string_view kNotFoundDesc = "The page you requested does not exist.";

struct HomeRead {
    siteStats figures;
    std::vector<cardModel> featured;
};

struct ModelRead {
    siteStats figures;
    std::optional<modelDetail> model;
    std::vector<cardModel> related;
};

struct ListingRead {
    siteStats figures;
    std::vector<cardModel> listing;
};
}  // namespace

net::awaitable<void> replyPage(Server& s, const Templates* t, net::Exchange& ex, std::string name, int status,
                               pageData data) {
    auto job = [t, name = std::move(name), data = std::move(data)] {
        if (!t) return Templates::Rendered{{}, std::string("no template set loaded")};
        return t->render(name, data);
    };
    auto out = co_await net::offload(s.db->workers(), job);
    if (out.error) log::logLine(fmt::format("[!] 页面模板出错 {}: {}", ex.path(), *out.error));
    markOriginDependent(ex);
    co_await ex.reply(status, kHtml, std::move(out.html));
}

net::awaitable<void> handleHome(Server& s, const Templates* t, net::Exchange& ex) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    // Safe: the pool lives as long as the process.
    auto read = [pool = s.db.get()] {
        HomeRead r;
        r.figures = stats(Ctx::background(), *pool);
        r.featured = listModels(Ctx::background(), *pool, true);
        return r;
    };
    HomeRead got = co_await net::offload(s.db->workers(), read);
    pageData data = baseData(s, ex, std::string(kHomeTitle), std::string(kHomeDesc), "/", std::move(got.figures));
    data.Featured = std::move(got.featured);
    co_await replyPage(s, t, ex, "home.html", 200, std::move(data));
}

net::awaitable<void> handleModelPage(Server& s, const Templates* t, net::Exchange& ex) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    auto read = [pool = s.db.get(), slug = ex.param("slug")] {
        ModelRead r;
        r.figures = stats(Ctx::background(), *pool);
        r.model = modelBySlug(Ctx::background(), *pool, slug);
        if (r.model) r.related = relatedModels(Ctx::background(), *pool, r.model->Maker, r.model->ID);
        return r;
    };
    ModelRead got = co_await net::offload(s.db->workers(), read);
    if (!got.model) {
        pageData data = baseData(s, ex, std::string(kNotFoundTitle), std::string(kNotFoundDesc), "/404",
                                 std::move(got.figures));
        co_await replyPage(s, t, ex, "404.html", 404, std::move(data));
        co_return;
    }
    const modelDetail& m = *got.model;
    std::string title = m.Name + " — Free on Ombrix";
    std::string desc = fmt::format("{} — free via {} provider(s), {} context. One Ombrix key, every free model.", m.Name,
                                   m.Providers, m.Context);
    pageData data = baseData(s, ex, std::move(title), std::move(desc), "/model/" + m.Slug, std::move(got.figures));
    data.Model = std::move(got.model);
    data.Related = std::move(got.related);
    co_await replyPage(s, t, ex, "model.html", 200, std::move(data));
}

net::awaitable<void> handleSimplePage(Server& s, const Templates* t, const PageInfo& page, net::Exchange& ex) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    auto read = [pool = s.db.get()] { return stats(Ctx::background(), *pool); };
    siteStats figures = co_await net::offload(s.db->workers(), read);
    pageData data = baseData(s, ex, std::string(page.title), std::string(page.desc), std::string(page.path),
                             std::move(figures));
    co_await replyPage(s, t, ex, std::string(page.templateName), 200, std::move(data));
}

net::awaitable<void> handleSiteStats(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] { return statsJSON(stats(Ctx::background(), *pool)); };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}

net::awaitable<void> handleSiteModels(Server& s, net::Exchange& ex) {
    auto read = [pool = s.db.get()] {
        ListingRead r;
        r.figures = stats(Ctx::background(), *pool);
        r.listing = listModels(Ctx::background(), *pool, false);
        return modelsJSON(r.listing, r.figures);
    };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}

}  // namespace ombrix::hub
