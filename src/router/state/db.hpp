// The router's one SQLite file: opening it, its schema and the key-value settings.
//
// A Store holds the single connection of the process. It is not safe to use from two
// threads at once: the service reaches it only from its one store thread (net::offload),
// which also keeps every statement and transaction one at a time.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unordered_map>
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ombrix::router {

// How long a statement waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

struct Store {
    explicit Store(SQLite::Database database) : db(std::move(database)) {}
    SQLite::Database db;

    // A statement prepared once per SQL text and kept for the life of the store: parsing
    // SQL costs more than running these small queries. The handle resets the statement and
    // its bindings when it goes, so no read stays open between uses.
    class Prepared {
    public:
        explicit Prepared(SQLite::Statement& s) : s_(&s) {}
        Prepared(Prepared&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Prepared(const Prepared&) = delete;
        ~Prepared() {
            if (!s_) return;
            try {
                s_->reset();
                s_->clearBindings();
            } catch (...) {}
        }
        SQLite::Statement& operator*() const { return *s_; }
        SQLite::Statement* operator->() const { return s_; }

    private:
        SQLite::Statement* s_;
    };
    Prepared statement(const std::string& sql) {
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            it = prepared_.emplace(sql, std::make_unique<SQLite::Statement>(db, sql)).first;
        }
        it->second->reset();
        it->second->clearBindings();
        return Prepared(*it->second);
    }

    // Runs `sql` (BEGIN, COMMIT, ROLLBACK) as a kept statement rather than parsing it anew
    // on every store job. Throws SQLite::Exception as Database::exec does.
    void run(const std::string& sql) { statement(sql)->exec(); }

private:
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> prepared_;
};

// Runs the reads of one store job as one read transaction: one snapshot, and the file's
// locks taken once instead of once per statement. Never around writes; a failure to begin
// leaves each statement in its own transaction as before.
class ReadScope {
public:
    explicit ReadScope(Store& store);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    Store& store_;
    bool open_ = false;
};

// Opens (creating when absent, mode 0600) the file at `path` in WAL mode with a
// 5000 ms busy timeout and creates any missing table.
// Errors: "ombrix router: 迁移失败: <SQLite's text>" when the file cannot be opened or a
// table cannot be created (tables made before the failure stay).
Result<std::shared_ptr<Store>> OpenDB(const std::string& path);

// Creates the eleven tables when absent, one statement each, stopping at the first failure.
Result<void> migrate(Store& store);

// The value stored under `key`; the empty text when absent, NULL or unreadable.
std::string getSetting(Store& store, std::string_view key);
// Inserts or replaces the value in one statement. A failure is deliberately not reported:
// settings are best-effort and callers have no way to recover.
void setSetting(Store& store, std::string_view key, std::string_view value);

// A text column's value; NULL reads as empty.
inline std::string text(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

}  // namespace ombrix::router
