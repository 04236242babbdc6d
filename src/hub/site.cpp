// The public site: the listing's order, the snapshot cache, page handlers and the public
// JSON.
#include "hub/site.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- pure pieces

std::optional<std::vector<std::string>> decodeTextList(std::string_view text) {
    // An empty text, or any text that is not a JSON array of strings, gives nullopt; a single
    // non-string item, as in ["chat", 1], drops the whole list rather than that item.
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

// Chat cards come first, then larger context, then more providers; stable_sort keeps the incoming
// order among full ties. After sorting, the first kFeaturedCount cards are flagged featured and
// every other card is cleared.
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

// The listing is scanned in its own order, so the result is the first kRelatedCount cards of the
// same maker, never the model itself.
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
    // A count that HumanCount renders as "0" is shown as an em dash instead.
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
    // An empty listing is written as null, not as an empty array.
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

// ---------------------------------------------------------------- the public snapshot

SiteCache::SiteCache(std::chrono::milliseconds refreshEvery) : refreshEvery_(refreshEvery) {}

std::shared_ptr<const SiteSnapshot> SiteCache::fresh() const {
    std::lock_guard lk(mu_);
    // Nothing is returned once invalidate() has run, or once the last read started at least
    // refreshEvery_ ago; callers then go through get().
    if (due_ || std::chrono::steady_clock::now() - readAt_ >= refreshEvery_) return nullptr;
    return snap_;
}

std::shared_ptr<const SiteSnapshot> SiteCache::get(Pool& db) {
    if (auto s = fresh()) return s;
    // Only one thread reads the store at a time; try_to_lock lets the other threads decide what to
    // do without waiting.
    std::unique_lock reading(readMu_, std::try_to_lock);
    if (!reading.owns_lock()) {
        // Another thread is reading: the one before will do, unless there is none yet.
        {
            std::lock_guard lk(mu_);
            if (snap_) return snap_;
        }
        // With no snapshot to serve, this waits for the running read and then checks again. That
        // read has usually just left a fresh snapshot, so no second read follows.
        reading.lock();
        if (auto s = fresh()) return s;
    }
    const auto started = std::chrono::steady_clock::now();
    // The read runs without mu_ held, so callers of fresh(), page() and keepPage() are not held up
    // by a slow store; the read gets a ten-second context.
    auto read = readSnapshot(Ctx::withTimeout(std::chrono::seconds(10)), db);
    std::lock_guard lk(mu_);
    if (read) {
        // Each new snapshot takes the next generation, and kept pages are tied to it, so a new
        // read retires every page rendered from the old one.
        read->generation = ++generation_;
        snap_ = std::make_shared<const SiteSnapshot>(std::move(*read));
    } else {
        log::logLine(fmt::format("[!] 读取站点数据失败: {}", read.error().text));
        // A failed read keeps the last snapshot. Only when there has never been one does an empty
        // snapshot stand in, so get() never returns null.
        if (!snap_) {
            auto empty = std::make_shared<SiteSnapshot>();
            empty->figures.HumanTokens = humanTokens(0);
            empty->generation = ++generation_;
            snap_ = std::move(empty);
        }
    }
    // Timed from the start of the read: what it saw is at most one interval old when it goes.
    readAt_ = started;
    // A failed read also resets the timer and the invalidation, so the store is tried again only
    // after a full interval or the next invalidate().
    due_ = false;
    return snap_;
}

void SiteCache::invalidate() {
    std::lock_guard lk(mu_);
    // The snapshot itself stays in place, so threads that find another read running still have one
    // to serve.
    due_ = true;
}

std::shared_ptr<const std::string> SiteCache::page(const std::string& key, std::uint64_t snapshot,
                                                   std::uint64_t templates) const {
    std::lock_guard lk(mu_);
    auto it = pages_.find(key);
    // A kept page counts only for the exact snapshot and template-set generations it was rendered
    // from; any other pair is a miss.
    if (it == pages_.end() || it->second.snapshot != snapshot || it->second.templates != templates) return nullptr;
    return it->second.html;
}

void SiteCache::keepPage(const std::string& key, std::uint64_t snapshot, std::uint64_t templates,
                         std::shared_ptr<const std::string> html) {
    std::lock_guard lk(mu_);
    // At kPageLimit entries, a new key empties the whole map rather than evicting a single entry;
    // replacing an existing key never clears it.
    if (pages_.size() >= kPageLimit && !pages_.contains(key)) pages_.clear();
    pages_[key] = Page{snapshot, templates, std::move(html)};
}

SiteCache& siteCacheOf(Server& s) {
    std::lock_guard lk(s.partsMu);
    // The cache is created on first use under partsMu, so concurrent first calls share one cache.
    if (!s.siteCache) s.siteCache = std::make_shared<SiteCache>();
    return *s.siteCache;
}

namespace {
int localYear() {
    std::time_t t = static_cast<std::time_t>(clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    // localtime_r fills the caller's tm, and tm_year counts years from 1900.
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
    // Without a request origin the canonical address stays empty. Otherwise it is origin + base +
    // path, e.g. base "/hub" and path "/faq" give an address ending in "/hub/faq".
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

}  // namespace

net::awaitable<void> replyPage(Server& s, const Templates* t, net::Exchange& ex, std::string name, int status,
                               pageData data) {
    auto job = [t, name = std::move(name), data = std::move(data)] {
        if (!t) return Templates::Rendered{{}, std::string("no template set loaded")};
        return t->render(name, data);
    };
    // Rendering runs on the store's worker threads, not on the event loop; a missing template set
    // comes back as a render error, which is logged.
    auto out = co_await net::offload(s.db->workers(), job);
    if (out.error) log::logLine(fmt::format("[!] 页面模板出错 {}: {}", ex.path(), *out.error));
    // The page is marked origin-dependent because its canonical address comes from the request's
    // origin.
    markOriginDependent(ex);
    co_await ex.reply(status, kHtml, std::move(out.html));
}

namespace {

// What a rendered page depends on besides the snapshot and the template set.
std::string pageKey(std::string_view templateName, const pageData& d) {
    // Canonical carries the origin, base and path, and Year the local year, so a page kept for one
    // host or year is never served for another.
    return fmt::format("{}\n{}\n{}", templateName, d.Canonical, d.Year);
}

// Answers from the page rendered for the current snapshot, when there is one: no store
// read, no render, no other thread.
net::awaitable<bool> replyKeptPage(Server& s, const Templates* t, net::Exchange& ex, const std::string& key) {
    // This runs on the calling thread with no offloading. A missing template set, a stale snapshot
    // or an unkept page each send the caller on to a full render.
    if (!t) co_return false;
    SiteCache& cache = siteCacheOf(s);
    auto snap = cache.fresh();
    if (!snap) co_return false;
    auto html = cache.page(key, snap->generation, t->generation());
    if (!html) co_return false;
    markOriginDependent(ex);
    co_await ex.reply(200, kHtml, *html);
    co_return true;
}

// Renders on the pool's threads a page made from the snapshot by `fill` (which returns
// false when the snapshot does not have what the page needs) and keeps it for the next
// views of the same snapshot. Without it, `fallback` makes the page from the store.
struct SnapshotPage {
    std::string templateName;
    pageData data;
    std::string key;
    bool kept = false;  // made from the snapshot (and kept for it)
};

SnapshotPage snapshotPage(std::string templateName, pageData data) {
    SnapshotPage p;
    // The key is computed before templateName and data are moved out.
    p.key = pageKey(templateName, data);
    p.templateName = std::move(templateName);
    p.data = std::move(data);
    return p;
}

template <class Fill, class Fallback>
net::awaitable<void> replySnapshotPage(Server& s, const Templates* t, net::Exchange& ex, SnapshotPage page, Fill fill,
                                       Fallback fallback) {
    const bool kept = co_await replyKeptPage(s, t, ex, page.key);
    if (kept) co_return;
    SiteCache* cache = &siteCacheOf(s);
    // Safe: the pool and the cache live as long as the server.
    auto job = [cache, pool = s.db.get(), t, page = std::move(page), fill = std::move(fill),
                fallback = std::move(fallback)]() mutable {
        // get() may read the store or wait for another reader, which is why it runs on a worker
        // thread.
        auto snap = cache->get(*pool);
        // Every page carries the snapshot's figures, whatever fill and fallback decide.
        page.data.Stats = snap->figures;
        int status = 200;
        // The fallback runs only when fill finds nothing, and it chooses the status, e.g. 404 for
        // an unknown model.
        if (!fill(*snap, page)) status = fallback(*pool, page);
        if (!t) return std::pair{status, Templates::Rendered{{}, std::string("no template set loaded")}};
        // The generation is read before rendering, so a kept page is tagged with the template set
        // that was current when its render began.
        const std::uint64_t generation = t->generation();
        auto out = t->render(page.templateName, page.data);
        // Only a 200 render without error that fill built is kept. A fallback never sets kept, so
        // pages built from store lookups, and 404 pages, are rendered afresh each time.
        if (!out.error && status == 200 && page.kept) {
            // The copy kept is the one later views send.
            cache->keepPage(page.key, snap->generation, generation, std::make_shared<const std::string>(out.html));
        }
        return std::pair{status, std::move(out)};
    };
    // The chosen status stands even when the template failed; the error is only logged.
    auto [status, out] = co_await net::offload(s.db->workers(), job);
    if (out.error) log::logLine(fmt::format("[!] 页面模板出错 {}: {}", ex.path(), *out.error));
    markOriginDependent(ex);
    co_await ex.reply(status, kHtml, std::move(out.html));
}

// Moves a page made by baseData to another path; the canonical address follows.
void movePage(pageData& d, std::string_view base, std::string path) {
    if (!d.Canonical.empty()) {
        // Canonical ends in base + old path, so that many characters are cut off and base + new
        // path appended: with base "/hub", old path "/model/x" and new path "/404", the tail
        // "/hub/model/x" becomes "/hub/404".
        d.Canonical = d.Canonical.substr(0, d.Canonical.size() - d.Path.size() - base.size()) + std::string(base) +
                      path;
    }
    d.Path = std::move(path);
}

}  // namespace

net::awaitable<void> handleHome(Server& s, const Templates* t, net::Exchange& ex) {
    // A request with no usable origin gets replyBadHost instead of a page.
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    SnapshotPage page = snapshotPage("home.html",
                                     baseData(s, ex, std::string(kHomeTitle), std::string(kHomeDesc), "/", {}));
    auto fill = [](const SiteSnapshot& snap, SnapshotPage& p) {
        // This takes at most kFeaturedCount cards, fewer when the listing is shorter. fill always
        // succeeds, so the fallback is never reached.
        const std::size_t n = std::min(snap.listing.size(), kFeaturedCount);
        p.data.Featured.assign(snap.listing.begin(), snap.listing.begin() + static_cast<std::ptrdiff_t>(n));
        p.kept = true;
        return true;
    };
    auto never = [](Pool&, SnapshotPage&) { return 200; };
    co_await replySnapshotPage(s, t, ex, std::move(page), fill, never);
}

net::awaitable<void> handleModelPage(Server& s, const Templates* t, net::Exchange& ex) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    const std::string slug(ex.param("slug"));
    SnapshotPage page = snapshotPage("model.html", baseData(s, ex, {}, {}, "/model/" + slug, {}));
    auto show = [base = s.base](SnapshotPage& p, modelDetail m, std::vector<cardModel> related) {
        p.data.Title = m.Name + " — Free on Ombrix";
        p.data.Desc = fmt::format("{} — free via {} provider(s), {} context. One Ombrix key, every free model.", m.Name,
                                  m.Providers, m.Context);
        // The address is the model's own slug (a lookup may match another spelling).
        movePage(p.data, base, "/model/" + m.Slug);
        p.data.Model = std::move(m);
        p.data.Related = std::move(related);
    };
    // The snapshot has every model by its exact slug.
    auto fill = [show](const SiteSnapshot& snap, SnapshotPage& p) {
        // The slug is recovered from Path, which still holds the requested "/model/<slug>" because
        // movePage has not run yet.
        const std::string wanted = p.data.Path.substr(std::string_view("/model/").size());
        auto found = snap.models.find(wanted);
        if (found == snap.models.end()) return false;
        show(p, found->second, pickRelated(snap.listing, found->second.Maker, found->second.ID));
        p.kept = true;
        return true;
    };
    // Other spellings the store matches, and models added since the snapshot was read.
    auto fallback = [show, &s = std::as_const(s)](Pool& pool, SnapshotPage& p) {
        const std::string wanted = p.data.Path.substr(std::string_view("/model/").size());
        auto m = modelBySlug(Ctx::background(), pool, wanted);
        // An unknown slug renders the 404 template under the path "/404" and returns 404, which
        // also keeps the page out of the cache.
        if (!m) {
            p.templateName = "404.html";
            p.data.Title = std::string(kNotFoundTitle);
            p.data.Desc = std::string(kNotFoundDesc);
            movePage(p.data, s.base, "/404");
            return 404;
        }
        // Related models come from the store here, not from the snapshot's listing.
        auto related = relatedModels(Ctx::background(), pool, m->Maker, m->ID);
        show(p, std::move(*m), std::move(related));
        return 200;
    };
    co_await replySnapshotPage(s, t, ex, std::move(page), fill, fallback);
}

net::awaitable<void> handleSimplePage(Server& s, const Templates* t, const PageInfo& page, net::Exchange& ex) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    SnapshotPage p = snapshotPage(std::string(page.templateName),
                                  baseData(s, ex, std::string(page.title), std::string(page.desc),
                                           std::string(page.path), {}));
    // Simple pages use nothing from the snapshot but its figures, so they are always built from it
    // and kept.
    auto fill = [](const SiteSnapshot&, SnapshotPage& sp) {
        sp.kept = true;
        return true;
    };
    auto never = [](Pool&, SnapshotPage&) { return 200; };
    co_await replySnapshotPage(s, t, ex, std::move(p), fill, never);
}

net::awaitable<void> handleSiteStats(Server& s, net::Exchange& ex) {
    SiteCache* cache = &siteCacheOf(s);
    // A fresh snapshot is answered on the calling thread; otherwise get() runs on a worker thread,
    // since it may read the store.
    if (auto snap = cache->fresh()) {
        co_await ex.replyJSON(200, statsJSON(snap->figures));
        co_return;
    }
    auto read = [cache, pool = s.db.get()] { return statsJSON(cache->get(*pool)->figures); };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}

net::awaitable<void> handleSiteModels(Server& s, net::Exchange& ex) {
    SiteCache* cache = &siteCacheOf(s);
    // This uses the same split as handleSiteStats: a fresh snapshot is answered at once, and a
    // stale one goes through get() on a worker thread.
    if (auto snap = cache->fresh()) {
        co_await ex.replyJSON(200, modelsJSON(snap->listing, snap->figures));
        co_return;
    }
    auto read = [cache, pool = s.db.get()] {
        auto snap = cache->get(*pool);
        return modelsJSON(snap->listing, snap->figures);
    };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}

}  // namespace ombrix::hub
