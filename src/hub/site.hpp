// The hub's public site: the listing's order and figures' wording, the snapshot cache, the
// page handlers, and the public JSON of /api/stats and /api/models. The store reads it
// shows are in hub/site_store.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "hub/request_origin.hpp"
#include "hub/site_store.hpp"
#include "hub/templates.hpp"
#include "net/exchange.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- pure pieces

// A JSON array of texts; nullopt for "", invalid JSON, null, or anything but an array of
// texts.
std::optional<std::vector<std::string>> decodeTextList(std::string_view json);

// Listing order: chat models first (a "chat" type anywhere in Types), then the larger
// context window, then more providers; stable, so equal models keep their read order.
// The first ten are marked Featured.
void orderListing(std::vector<cardModel>& cards);
inline constexpr std::size_t kFeaturedCount = 10;

// Up to four models of `maker` from the listing, in listing order, never `id` itself.
std::vector<cardModel> pickRelated(const std::vector<cardModel>& listing, std::string_view maker, std::string_view id);
inline constexpr std::size_t kRelatedCount = 4;

// "—" stands for an estimate of 0.
std::string humanTokens(std::int64_t monthTokens);

// The /api/stats object, and the /api/models reply ({"models": [...] or null, "stats": {...}}).
std::string statsJSON(const siteStats& s);
std::string modelsJSON(const std::vector<cardModel>& listing, const siteStats& s);

// Title, Desc, Path, Base, Stats, Year and Canonical filled; everything else empty.
// Canonical is the request's origin, the base path and `path` ("" when the Host is not
// valid; page handlers refuse such requests before they get here).
pageData baseData(const Server& s, const net::Exchange& ex, std::string title, std::string desc, std::string path,
                  siteStats figures);

// ---------------------------------------------------------------- the public snapshot

// The snapshot kept in memory and read anew from the store when it is older than
// `refreshEvery` (the store, not this process, is the source: several hubs may serve
// one database, and each shows what the store holds within that time), plus the pages
// rendered from it. A failed read keeps the last snapshot (zeros and empty lists before
// the first good one) until the next attempt, one interval later.
class SiteCache {
public:
    static constexpr std::chrono::milliseconds kRefreshEvery{10000};
    explicit SiteCache(std::chrono::milliseconds refreshEvery = kRefreshEvery);

    // The current snapshot, or nullptr when it is due to be read again.
    std::shared_ptr<const SiteSnapshot> fresh() const;
    // The snapshot, read first when due (blocking: runs on the pool's threads). While one
    // thread reads, others keep getting the one before.
    std::shared_ptr<const SiteSnapshot> get(Pool& db);
    // The next get reads the store (after this process changed what pages show).
    void invalidate();

    // Pages rendered from a snapshot. `key` names everything else the page depends on (the
    // template, the canonical address, the year); an entry counts only for the snapshot
    // and template generations it was rendered from.
    std::shared_ptr<const std::string> page(const std::string& key, std::uint64_t snapshot,
                                            std::uint64_t templates) const;
    void keepPage(const std::string& key, std::uint64_t snapshot, std::uint64_t templates,
                  std::shared_ptr<const std::string> html);
    // Pages kept at most; a full table starts over (Host values are the client's choice).
    static constexpr std::size_t kPageLimit = 256;

private:
    struct Page {
        std::uint64_t snapshot = 0;
        std::uint64_t templates = 0;
        std::shared_ptr<const std::string> html;
    };
    const std::chrono::milliseconds refreshEvery_;
    mutable std::mutex mu_;
    std::shared_ptr<const SiteSnapshot> snap_;
    std::chrono::steady_clock::time_point readAt_{};
    bool due_ = true;
    std::uint64_t generation_ = 0;
    std::mutex readMu_;  // one store read at a time
    std::map<std::string, Page, std::less<>> pages_;
};

// The server's cache, made on first use with the default interval (a test may set
// `Server::siteCache` first).
SiteCache& siteCacheOf(Server& s);

// ---------------------------------------------------------------- handlers

// Renders `name` on the store threads and replies with `status` as text/html, marked
// origin-dependent (every page carries its canonical address). A template
// that is missing or fails keeps the status and whatever output was produced; the error is
// logged. `t` may be null (no template set): every page is then empty.
net::awaitable<void> replyPage(Server& s, const Templates* t, net::Exchange& ex, std::string name, int status,
                               pageData data);

// A page whose data are only the figures: the information pages and the admin console.
struct PageInfo {
    std::string_view templateName;
    std::string_view title;
    std::string_view desc;
    std::string_view path;
};
extern const PageInfo kModelsPage, kFaqPage, kAboutPage, kTermsPage, kPrivacyPage, kAdminPage;

net::awaitable<void> handleHome(Server& s, const Templates* t, net::Exchange& ex);
net::awaitable<void> handleModelPage(Server& s, const Templates* t, net::Exchange& ex);
net::awaitable<void> handleSimplePage(Server& s, const Templates* t, const PageInfo& page, net::Exchange& ex);
net::awaitable<void> handleSiteStats(Server& s, net::Exchange& ex);
net::awaitable<void> handleSiteModels(Server& s, net::Exchange& ex);

}  // namespace ombrix::hub
