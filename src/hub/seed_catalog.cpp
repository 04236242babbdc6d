/*
 * Builds, without a store, the catalog a hub would publish after importing a seed document into an
 * empty one. The import's keyed upserts are replayed through maps keyed by provider id, model id
 * and (model id, provider id), so a later row with a repeated key replaces the earlier one. Rows
 * then become catalog types, ordered as the store's reads order them, and go to assembleCatalog
 * with the version and time.
 */
#include "hub/seed_catalog.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/publish.hpp"

namespace ombrix::hub {

namespace {

// The store's text order: its default collation ignores the case of letters.
std::string folded(std::string_view s) {
    // Only ASCII A-Z is folded; every other byte, including UTF-8 sequences, passes unchanged.
    std::string out(s);
    for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

bool textLess(const std::string& a, const std::string& b) {
    const std::string fa = folded(a), fb = folded(b);
    // Folded text decides first and raw bytes only break a tie, so the order is total: "Abc" and
    // "abc" fold equal, and "Abc" sorts first because 'A' (65) is below 'a' (97).
    return fa != fb ? fa < fb : a < b;
}

}  // namespace

catalog::Catalog seedCatalog(const SeedFile& f, std::int64_t version, std::int64_t generatedAt) {
    // The import upserts by key, so a later row with the same key replaces the earlier one.
    std::map<std::string, const SeedProvider*> providers;
    for (const auto& p : f.providers) providers[p.id] = &p;
    std::map<std::string, const SeedModel*> models;
    for (const auto& m : f.models) models[m.id] = &m;
    std::map<std::pair<std::string, std::string>, SeedEndpoint> endpoints;
    // Listed endpoints of every model go in before blanket ones, the order the import writes them,
    // so on a shared key the later write wins.
    auto put = [&](const SeedEndpoint& e) { endpoints[{e.modelId, e.providerId}] = e; };
    for (const auto& m : f.models) {
        for (const auto& e : listedEndpoints(f, m)) put(e);
    }
    for (const auto& e : blanketEndpoints(f)) put(e);

    std::vector<catalog::Provider> outProviders;
    for (const auto& [id, p] : providers) {
        outProviders.push_back(catalog::Provider{
            .ID = p->id,
            .Name = p->name,
            .Kind = p->kind,
            .BaseURL = p->baseUrl,
            .SignupURL = p->signupUrl,
            .HomeURL = p->homeUrl,
            .Notes = p->notes,
            .Sort = p->sort,
        });
    }
    std::stable_sort(outProviders.begin(), outProviders.end(), [](const auto& a, const auto& b) {
        return a.Sort != b.Sort ? a.Sort < b.Sort : textLess(a.ID, b.ID);
    });

    std::vector<catalog::Model> outModels;
    // effectiveTypes turns an absent or empty types list into ["chat"], while an absent
    // capabilities list is encoded as the text null before decoding.
    for (const auto& [id, m] : models) {
        // Lists go through their stored text, as the hub's rows do.
        outModels.push_back(catalog::Model{
            .ID = m->id,
            .Slug = slugify(m->id),
            .DisplayName = m->displayName,
            .Maker = m->maker,
            .Types = decodeStoredList(seedListJson(effectiveTypes(*m))),
            .Capabilities = decodeStoredList(seedListJson(m->capabilities)),
            .ContextWindow = m->contextWindow,
            .MaxOutput = m->maxOutput,
            .Notes = m->notes,
            .Endpoints = std::nullopt,
        });
    }
    // Largest context first, e.g. 131072 before 32768; equal windows fall back to textLess on the
    // id.
    std::stable_sort(outModels.begin(), outModels.end(), [](const auto& a, const auto& b) {
        return a.ContextWindow != b.ContextWindow ? a.ContextWindow > b.ContextWindow : textLess(a.ID, b.ID);
    });

    std::vector<EndpointRow> rows;
    for (const auto& [key, e] : endpoints) {
        rows.push_back(EndpointRow{
            .modelId = e.modelId,
            .endpoint =
                catalog::Endpoint{
                    .ProviderID = e.providerId,
                    .UpstreamModel = e.upstreamModel,
                    .RPM = e.limit.rpm,
                    .RPD = e.limit.rpd,
                    .TPM = e.limit.tpm,
                    .FreeBudget = e.limit.freeBudget,
                    .Notes = "",
                    .Enabled = true,
                },
        });
    }
    // at() cannot miss here: listedEndpoints drops provider ids absent from the document, and
    // blanketEndpoints uses only the document's providers, all of which are in the map.
    auto sortOf = [&](const std::string& providerId) { return providers.at(providerId)->sort; };
    std::stable_sort(rows.begin(), rows.end(), [&](const EndpointRow& a, const EndpointRow& b) {
        if (a.modelId != b.modelId) return textLess(a.modelId, b.modelId);
        const auto sa = sortOf(a.endpoint.ProviderID), sb = sortOf(b.endpoint.ProviderID);
        if (sa != sb) return sa < sb;
        return textLess(a.endpoint.ProviderID, b.endpoint.ProviderID);
    });
    return assembleCatalog(version, generatedAt, std::move(outProviders), std::move(outModels), std::move(rows));
}

}  // namespace ombrix::hub
