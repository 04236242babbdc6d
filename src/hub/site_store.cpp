// The public site's reads of the store: the figures, the listing, model pages and the
// snapshot the pages are rendered from. Each read blocks; handlers run them on the pool's
// threads.
#include "hub/site_store.hpp"

#include <fmt/format.h>

#include "hub/site.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- store reads

namespace {

// Runs three reads in turn (counts, the token estimate, the latest catalog version); a query error
// ends the read with that error, while a query that returns no row leaves its figures at zero.
Result<siteStats> readFigures(const Ctx& ctx, Pool& db) {
    siteStats s;
    auto counts = db.queryRow(ctx,
                              "SELECT (SELECT COUNT(*) FROM ox_models WHERE enabled = 1), "
                              "(SELECT COUNT(*) FROM ox_providers WHERE enabled = 1), "
                              "(SELECT COUNT(*) FROM ox_endpoints e "
                              " JOIN ox_models m ON m.id = e.model_id AND m.enabled = 1 "
                              " JOIN ox_providers p ON p.id = e.provider_id AND p.enabled = 1 "
                              " WHERE e.enabled = 1)");
    // stats() turns this error into zero figures; readSnapshot passes it on, so the cache keeps
    // its last snapshot.
    if (!counts) return counts.error();
    // No row leaves the defaults. The endpoint count includes only endpoints whose model and
    // provider are both enabled.
    if (*counts) {
        s.Models = (*counts)->int64(0);
        s.Providers = (*counts)->int64(1);
        s.Endpoints = (*counts)->int64(2);
    }
    // The model's own flag plays no part in the estimate.
    auto tokens = db.queryRow(ctx,
                              "SELECT COALESCE(SUM(CAST(e.rpm AS SIGNED) * 43200), 0) FROM ox_endpoints e "
                              "JOIN ox_providers p ON p.id = e.provider_id "
                              "WHERE e.enabled = 1 AND p.enabled = 1 AND e.rpm > 0");
    if (!tokens) return tokens.error();
    // Worked example: two enabled endpoints at rpm 5 and 20 give 25 * 43200 = 1,080,000. COALESCE
    // yields 0 when nothing matches.
    if (*tokens) s.MonthTokens = (*tokens)->int64(0);
    auto latest = db.queryRow(ctx,
                              "SELECT version, published_at FROM ox_catalog_versions ORDER BY version DESC LIMIT 1");
    if (!latest) return latest.error();
    // Before any catalog version exists, Version and PublishedAt stay at their defaults.
    if (*latest) {
        s.Version = (*latest)->int64(0);
        s.PublishedAt = (*latest)->int64(1);
    }
    // Derived last so the wording always matches MonthTokens; an estimate of 0 shows as "—".
    s.HumanTokens = humanTokens(s.MonthTokens);
    return s;
}

// The whole listing, ordered and with the featured ones marked.
Result<std::vector<cardModel>> readListing(const Ctx& ctx, Pool& db) {
    // One row per listed endpoint, grouped by model in the order the listing starts from.
    auto rows =
        db.query(ctx,
                 "SELECT m.id, m.slug, m.display_name, m.maker, m.types, m.capabilities, m.context_window, p.id "
                 "FROM ox_models m "
                 "JOIN ox_endpoints e ON e.model_id = m.id "
                 "JOIN ox_providers p ON p.id = e.provider_id "
                 "WHERE m.enabled = 1 AND e.enabled = 1 AND p.enabled = 1 "
                 "ORDER BY m.context_window DESC, m.id ASC, p.sort ASC, p.id ASC");
    // listModels turns this error into an empty listing.
    if (!rows) return rows.error();
    std::vector<cardModel> cards;
    for (const auto& row : *rows) {
        // Short rows and rows without a model id are skipped, so they never open a card.
        if (row.size() < 8 || row.isNull(0)) continue;
        // Relies on the ORDER BY keeping a model's rows together: a new card starts only when the
        // id changes. Rows A/p1, A/p2, B/p1 give card A with two providers and card B with one.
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
        // Each row adds one provider, in p.sort then p.id order, and raises the count to match.
        cards.back().ProviderIDs.push_back(row.text(7));
        cards.back().Providers++;
    }
    // Re-sorts stably into the listing order and marks the first ten Featured.
    orderListing(cards);
    return cards;
}

// The order must match the indices modelFromRow reads, 0 through 8.
constexpr std::string_view kModelColumns =
    "id, slug, display_name, maker, types, capabilities, context_window, max_output, notes";

modelDetail modelFromRow(const Row& row) {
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
    return m;
}

// Endpoint columns from `first` on, as the endpoint queries give them.
endpointDetail endpointFromRow(const Row& e, std::size_t first) {
    endpointDetail d;
    d.ProviderID = e.text(first + 0);
    d.Provider = e.text(first + 1);
    d.Kind = e.text(first + 2);
    // Verified only when the stored value is exactly 1; anything else is false.
    d.Verified = e.int64(first + 3) == 1;
    d.Upstream = e.text(first + 4);
    d.RPM = e.int64(first + 5);
    d.RPD = e.int64(first + 6);
    d.TPM = e.int64(first + 7);
    d.FreeBudget = e.text(first + 8);
    d.Notes = e.text(first + 9);
    d.SignupURL = e.text(first + 10);
    return d;
}

}  // namespace

// A failed read gives zero figures, with HumanTokens filled so the page still shows "—".
siteStats stats(const Ctx& ctx, Pool& db) {
    auto s = readFigures(ctx, db);
    if (s) return std::move(*s);
    siteStats zero;
    zero.HumanTokens = humanTokens(0);
    return zero;
}

std::vector<cardModel> listModels(const Ctx& ctx, Pool& db, bool featuredOnly) {
    auto cards = readListing(ctx, db);
    if (!cards) return {};
    // The ordering has already put the featured ones first, so truncating to ten keeps exactly
    // those.
    if (featuredOnly && cards->size() > kFeaturedCount) cards->resize(kFeaturedCount);
    return std::move(*cards);
}

std::optional<modelDetail> modelBySlug(const Ctx& ctx, Pool& db, std::string_view slug) {
    auto r = db.queryRow(ctx,
                         fmt::format("SELECT {} FROM ox_models WHERE slug = ? AND enabled = 1 ORDER BY id LIMIT 1",
                                     kModelColumns),
                         {slug});
    // A query error and a missing slug both give nullopt. ORDER BY id picks the lowest id among
    // duplicate slugs, the same model the snapshot keeps.
    if (!r || !*r) return std::nullopt;
    modelDetail m = modelFromRow(**r);
    auto eps = db.query(ctx,
                        "SELECT p.id, p.name, p.kind, p.verified, e.upstream_model, e.rpm, e.rpd, e.tpm, "
                        "e.free_budget, e.notes, p.signup_url "
                        "FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id "
                        "WHERE e.model_id = ? AND e.enabled = 1 AND p.enabled = 1 "
                        "ORDER BY p.sort ASC, p.id ASC",
                        {m.ID});
    // A failed endpoint read leaves the page with no endpoints instead of failing it.
    if (eps) {
        for (const auto& e : *eps) {
            if (e.size() < 11) continue;
            m.Endpoints.push_back(endpointFromRow(e, 0));
        }
    }
    // Counts endpoint rows kept, not distinct providers.
    m.Providers = static_cast<std::int64_t>(m.Endpoints.size());
    return m;
}

std::vector<cardModel> relatedModels(const Ctx& ctx, Pool& db, std::string_view maker, std::string_view id) {
    // Reads and orders the whole listing on every call.
    return pickRelated(listModels(ctx, db, false), maker, id);
}

// Any failed read fails the whole snapshot, so no partly filled snapshot is ever returned.
Result<SiteSnapshot> readSnapshot(const Ctx& ctx, Pool& db) {
    SiteSnapshot snap;
    auto figures = readFigures(ctx, db);
    if (!figures) return figures.error();
    snap.figures = std::move(*figures);
    auto listing = readListing(ctx, db);
    if (!listing) return listing.error();
    snap.listing = std::move(*listing);

    auto models = db.query(ctx, fmt::format("SELECT {} FROM ox_models WHERE enabled = 1 ORDER BY id", kModelColumns));
    if (!models) return models.error();
    std::map<std::string, std::string, std::less<>> slugOf;  // model id -> its slug, for the kept models
    for (const auto& row : *models) {
        if (row.size() < 9) continue;
        modelDetail m = modelFromRow(row);
        // Rows come in id order, so the lowest id keeps the slug. Later duplicates stay out of
        // slugOf, and their endpoints are dropped below.
        if (snap.models.contains(m.Slug)) continue;  // the first by id answers for the slug
        slugOf.emplace(m.ID, m.Slug);
        std::string slug = m.Slug;
        snap.models.emplace(std::move(slug), std::move(m));
    }
    auto eps = db.query(ctx,
                        "SELECT e.model_id, p.id, p.name, p.kind, p.verified, e.upstream_model, e.rpm, e.rpd, e.tpm, "
                        "e.free_budget, e.notes, p.signup_url "
                        "FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id "
                        "WHERE e.enabled = 1 AND p.enabled = 1 "
                        "ORDER BY e.model_id ASC, p.sort ASC, p.id ASC");
    if (!eps) return eps.error();
    for (const auto& e : *eps) {
        if (e.size() < 12) continue;
        auto owner = slugOf.find(e.text(0));
        // Endpoints of models not kept here (disabled, or a later duplicate slug) are skipped.
        if (owner == slugOf.end()) continue;
        // The find cannot miss, because slugOf only holds slugs already inserted into snap.models.
        modelDetail& m = snap.models.find(owner->second)->second;
        m.Endpoints.push_back(endpointFromRow(e, 1));
        // Recomputed after each row, so it ends equal to the model's endpoint count.
        m.Providers = static_cast<std::int64_t>(m.Endpoints.size());
    }
    return snap;
}

}  // namespace ombrix::hub
