/*
 * Maps the three catalog tables to typed rows with one statement per call, each run on the pool
 * with a background context and so with no deadline. Reads go through typedRows, which fills
 * fields from column positions. Writes go through asVoid, which drops the affected-row count, so
 * callers learn only success or failure. Provider and model deletes use guardedTable's statements
 * inside one transaction that counts referencing endpoints before deleting.
 */
#include "hub/catalog_store.hpp"

#include <string_view>

namespace ombrix::hub {

namespace {

// The rows of a read, each made into a typed row by `make`.
template <class Typed, class Make>
Result<std::vector<Typed>> typedRows(const Result<Rows>& rows, Make make) {
    // A failed read returns its error with no rows; otherwise `make` is applied to the rows in the
    // order the query returned them, so each list keeps its ORDER BY.
    if (!rows) return rows.error();
    std::vector<Typed> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(make(r));
    return out;
}

// The affected-row count is dropped, so a statement that matched nothing, such as an update of an
// unknown id, still reports success.
Result<void> asVoid(const Result<ExecResult>& r) {
    if (!r) return r.error();
    return {};
}

// Per referenced table: the statements that differ only in names.
struct GuardedTable {
    std::string_view countReferences;
    std::string_view deleteRow;
};

// Each case supplies both the count and the delete, so a count always guards the delete of its own
// table.
GuardedTable guardedTable(Referenced which) {
    switch (which) {
    case Referenced::provider:
        // LOCK IN SHARE MODE makes the count a locking read, which holds its locks only within the
        // transaction deleteUnreferenced opens.
        return {"SELECT COUNT(*) FROM ox_endpoints WHERE provider_id = ? LOCK IN SHARE MODE",
                "DELETE FROM ox_providers WHERE id = ?"};
    case Referenced::model:
        return {"SELECT COUNT(*) FROM ox_endpoints WHERE model_id = ? LOCK IN SHARE MODE",
                "DELETE FROM ox_models WHERE id = ?"};
    }
    return {};
}

}  // namespace

Result<std::vector<ProviderRow>> listProviders(Pool& pool) {
    auto rows = pool.query(Ctx::background(),
                           "SELECT id, name, kind, base_url, signup_url, home_url, notes, sort, enabled "
                           "FROM ox_providers ORDER BY sort ASC, id ASC");
    // Fields follow the SELECT's column positions: column 7 is sort and 8 is enabled, so
    // reordering the columns means reordering these indexes.
    return typedRows<ProviderRow>(rows, [](const Row& r) {
        return ProviderRow{r.text(0), r.text(1), r.text(2),  r.text(3), r.text(4),
                           r.text(5), r.text(6), r.int64(7), r.int64(8)};
    });
}

Result<std::vector<ModelRow>> listModels(Pool& pool) {
    auto rows = pool.query(Ctx::background(),
                           "SELECT id, slug, display_name, maker, types, capabilities, context_window, max_output, "
                           "notes, enabled FROM ox_models ORDER BY context_window DESC, id ASC");
    return typedRows<ModelRow>(rows, [](const Row& r) {
        return ModelRow{r.text(0), r.text(1),  r.text(2),  r.text(3), r.text(4),
                        r.text(5), r.int64(6), r.int64(7), r.text(8), r.int64(9)};
    });
}

Result<std::vector<ListedEndpoint>> listEndpoints(Pool& pool, const std::string& modelId) {
    // Only endpoints whose provider exists; the provider's id breaks ties of sort so the
    // list keeps one order from call to call.
    constexpr std::string_view head =
        "SELECT e.id, e.model_id, e.provider_id, e.upstream_model, e.rpm, e.rpd, e.tpm, e.free_budget, "
        "e.enabled, p.name FROM ox_endpoints e JOIN ox_providers p ON p.id = e.provider_id ";
    constexpr std::string_view order = " ORDER BY e.model_id ASC, p.sort ASC, p.id ASC";
    // An empty modelId adds no WHERE and lists every model; head ends in a space so the clause
    // joins cleanly, and the model id is bound as a parameter.
    auto rows = modelId.empty()
                    ? pool.query(Ctx::background(), std::string(head) + std::string(order))
                    : pool.query(Ctx::background(), std::string(head) + "WHERE e.model_id = ?" + std::string(order),
                                 {modelId});
    return typedRows<ListedEndpoint>(rows, [](const Row& r) {
        // Columns 0 to 8 fill the saved fields, and column 9, the provider's name from the join,
        // becomes providerName.
        EndpointSave saved{r.int64(0), r.text(1),  r.text(2), r.text(3), r.int64(4),
                           r.int64(5), r.int64(6), r.text(7), r.int64(8)};
        return ListedEndpoint{std::move(saved), r.text(9)};
    });
}

Result<void> saveProvider(Pool& pool, const ProviderRow& p) {
    // A duplicate key overwrites every column except id, so a save replaces the whole row rather
    // than merging fields.
    return asVoid(pool.exec(Ctx::background(),
                            "INSERT INTO ox_providers (id, name, kind, base_url, signup_url, home_url, notes, sort, "
                            "enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE name = VALUES(name), "
                            "kind = VALUES(kind), base_url = VALUES(base_url), signup_url = VALUES(signup_url), "
                            "home_url = VALUES(home_url), notes = VALUES(notes), sort = VALUES(sort), "
                            "enabled = VALUES(enabled)",
                            {p.id, p.name, p.kind, p.baseUrl, p.signupUrl, p.homeUrl, p.notes, p.sort, p.enabled}));
}

Result<void> saveModel(Pool& pool, const ModelRow& m) {
    return asVoid(pool.exec(Ctx::background(),
                            "INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, "
                            "context_window, max_output, notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                            "ON DUPLICATE KEY UPDATE slug = VALUES(slug), display_name = VALUES(display_name), "
                            "maker = VALUES(maker), types = VALUES(types), capabilities = VALUES(capabilities), "
                            "context_window = VALUES(context_window), max_output = VALUES(max_output), "
                            "notes = VALUES(notes), enabled = VALUES(enabled)",
                            {m.id, m.slug, m.displayName, m.maker, m.types, m.capabilities, m.contextWindow,
                             m.maxOutput, m.notes, m.enabled}));
}

Result<void> saveEndpoint(Pool& pool, const EndpointSave& e) {
    // A positive id takes the update path even when no row has that id; the update then matches
    // nothing and still succeeds.
    if (e.id > 0) {
        // The row keeps its model, provider and notes.
        return asVoid(pool.exec(Ctx::background(),
                                "UPDATE ox_endpoints SET upstream_model = ?, rpm = ?, rpd = ?, tpm = ?, "
                                "free_budget = ?, enabled = ? WHERE id = ?",
                                {e.upstreamModel, e.rpm, e.rpd, e.tpm, e.freeBudget, e.enabled, e.id}));
    }
    // New rows start with empty notes; an existing row hit by the duplicate key keeps its notes,
    // since notes is not in the update list. e.id is not used on this path.
    return asVoid(pool.exec(Ctx::background(),
                            "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm, "
                            "free_budget, notes, enabled) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?) ON DUPLICATE KEY UPDATE "
                            "upstream_model = VALUES(upstream_model), rpm = VALUES(rpm), rpd = VALUES(rpd), "
                            "tpm = VALUES(tpm), free_budget = VALUES(free_budget), enabled = VALUES(enabled)",
                            {e.modelId, e.providerId, e.upstreamModel, e.rpm, e.rpd, e.tpm, e.freeBudget, e.enabled}));
}

// The count and the delete in one transaction. The count is a locking read, so an endpoint
// naming the row that another session adds but has not yet committed is waited for and
// counted, and none can be added between the count and the delete. A failed count is the
// outcome, never a count of 0.
Result<bool> deleteUnreferenced(Pool& pool, Referenced which, const std::string& id) {
    const GuardedTable table = guardedTable(which);
    bool referenced = false;
    // A referenced row is reported as success, so the transaction commits with nothing deleted and
    // only the flag carries the outcome.
    auto run = [&](Conn& c) -> Result<void> {
        auto n = c.queryRow(Ctx::background(), table.countReferences, {id});
        if (!n) return n.error();
        if (*n && (*n)->int64(0) > 0) {
            referenced = true;
            return {};
        }
        return asVoid(c.exec(Ctx::background(), table.deleteRow, {id}));
    };
    // A failure of the start, count, delete or commit comes back as an error, and the flag is then
    // ignored.
    auto done = pool.transaction(Ctx::background(), run);
    if (!done) return done.error();
    // Deleting an id that matches no row still succeeds, so an absent row reads as deleted: true.
    return !referenced;
}

Result<void> deleteEndpoint(Pool& pool, std::int64_t id) {
    return asVoid(pool.exec(Ctx::background(), "DELETE FROM ox_endpoints WHERE id = ?", {id}));
}

}  // namespace ombrix::hub
