// Opening the router's SQLite file, its schema and the settings table.
#include "router/state/db.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>

namespace ombrix::router {
namespace {

constexpr std::string_view kMigrateFailed = "ombrix router: 迁移失败: %w";

// Every table, in creation order. Types, defaults and keys are the stored file format:
// changing one breaks files written by earlier versions.
constexpr std::array<const char*, 12> kTables = {
    "CREATE TABLE IF NOT EXISTS rt_meta (k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS rt_providers (id TEXT PRIMARY KEY, name TEXT, kind TEXT, base_url TEXT, "
    "signup_url TEXT, home_url TEXT, notes TEXT, sort INTEGER)",
    "CREATE TABLE IF NOT EXISTS rt_models (id TEXT PRIMARY KEY, slug TEXT, display_name TEXT, maker TEXT, "
    "types TEXT, capabilities TEXT, context_window INTEGER, max_output INTEGER, notes TEXT, "
    "user_enabled INTEGER DEFAULT 1)",
    "CREATE TABLE IF NOT EXISTS rt_endpoints (model_id TEXT, provider_id TEXT, upstream_model TEXT, "
    "rpm INTEGER, rpd INTEGER, tpm INTEGER, free_budget TEXT, notes TEXT, cooldown_until INTEGER DEFAULT 0, "
    "error_streak INTEGER DEFAULT 0, PRIMARY KEY (model_id, provider_id))",
    "CREATE TABLE IF NOT EXISTS rt_custom_providers (id TEXT PRIMARY KEY, name TEXT, kind TEXT, base_url TEXT, "
    "api_key TEXT, enabled INTEGER DEFAULT 1, created_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS rt_custom_models (id TEXT PRIMARY KEY, display_name TEXT, provider_id TEXT, "
    "upstream_model TEXT, types TEXT, context_window INTEGER, enabled INTEGER DEFAULT 1, created_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS rt_usage (provider_id TEXT, minute TEXT, requests INTEGER DEFAULT 0, "
    "tokens_in INTEGER DEFAULT 0, tokens_out INTEGER DEFAULT 0, PRIMARY KEY (provider_id, minute))",
    "CREATE TABLE IF NOT EXISTS rt_daily_usage (provider_id TEXT, day TEXT, requests INTEGER DEFAULT 0, "
    "PRIMARY KEY (provider_id, day))",
    "CREATE TABLE IF NOT EXISTS rt_provider_keys (provider_id TEXT PRIMARY KEY, api_key TEXT NOT NULL, "
    "updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS rt_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, model TEXT, "
    "provider TEXT, upstream_model TEXT, status INTEGER, latency_ms INTEGER, stream INTEGER, error TEXT)",
    "CREATE TABLE IF NOT EXISTS rt_settings (k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS rt_model_aliases (pattern TEXT PRIMARY KEY, target TEXT NOT NULL)",
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file holds provider keys, so it must never exist with wider rights, not even for
// the moment between SQLite creating it and a later chmod: create it ourselves first.
// Failure is left for SQLite to meet and report in its own words.
void precreatePrivate(const std::string& path) {
    if (path.empty() || path == ":memory:") return;
#ifdef _WIN32
        // Windows keeps a new file to its owner through the directory's access list (the
        // user's profile by default); there are no mode bits to narrow.
#else
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);  // the umask may have taken bits away; 0600 exactly is wanted
    ::close(fd);
#endif
}

void keepToOwner(const std::string& path) {
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);
#endif
}

bool hasColumn(Store& store, const char* table, std::string_view column) {
    SQLite::Statement q(store.db, std::string("PRAGMA table_info(") + table + ")");
    while (q.executeStep()) {
        if (q.getColumn(1).getString() == column) return true;
    }
    return false;
}

}  // namespace

Result<void> migrate(Store& store) {
    for (const char* sql : kTables) {
        try {
            store.db.exec(sql);
        } catch (const SQLite::Exception& e) {
            return wrap(kMigrateFailed, makeError(e.what()));
        }
    }
    // Columns added after the first release; files written before get them empty.
    try {
        if (!hasColumn(store, "rt_logs", "surface"))
            store.db.exec("ALTER TABLE rt_logs ADD COLUMN surface TEXT DEFAULT ''");
        // Why an endpoint is out for longer than a cool-down (until its cooldown_until), and
        // the upstream's words; NULL when it is not. A catalog rewrite of the row clears them.
        if (!hasColumn(store, "rt_endpoints", "quarantine_reason")) {
            store.db.exec("ALTER TABLE rt_endpoints ADD COLUMN quarantine_reason TEXT");
        }
        if (!hasColumn(store, "rt_endpoints", "quarantine_message")) {
            store.db.exec("ALTER TABLE rt_endpoints ADD COLUMN quarantine_message TEXT");
        }
    } catch (const SQLite::Exception& e) {
        return wrap(kMigrateFailed, makeError(e.what()));
    }
    return {};
}

Result<std::shared_ptr<Store>> OpenDB(const std::string& path) {
    precreatePrivate(path);
    // SQLite gives the WAL files it creates the main file's rights less the umask; the ones
    // it creates now are set to exactly 0600 below.
    const std::string wal = path + "-wal", shm = path + "-shm";
    const bool hadWal = exists(wal), hadShm = exists(shm);

    std::shared_ptr<Store> store;
    try {
        store = std::make_shared<Store>(SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE));
        store->db.exec("PRAGMA journal_mode=WAL");
        store->db.setBusyTimeout(kBusyTimeoutMs);
        // In WAL mode NORMAL still never corrupts the file; it only lets the last commits of a
        // power cut go, which counters and log rows can afford. FULL costs an fsync per
        // statement, and every chat request writes several, one at a time.
        store->db.exec("PRAGMA synchronous=NORMAL");
    } catch (const SQLite::Exception& e) {
        // The connection meets the disk here; callers see that, like any failure before the
        // schema is in place, as a failed migration.
        return wrap(kMigrateFailed, makeError(e.what()));
    }
    auto migrated = migrate(*store);
    if (!hadWal && exists(wal)) keepToOwner(wal);
    if (!hadShm && exists(shm)) keepToOwner(shm);
    if (!migrated) return migrated.error();
    return store;
}

ReadScope::ReadScope(Store& store) : store_(store) {
    try {
        store_.run("BEGIN");
        open_ = true;
    } catch (const SQLite::Exception&) {}
}

ReadScope::~ReadScope() {
    if (!open_) return;
    try {
        store_.run("COMMIT");
    } catch (const SQLite::Exception&) {
        try {
            store_.run("ROLLBACK");
        } catch (const SQLite::Exception&) {}
    }
}

std::string getSetting(Store& store, std::string_view key) {
    try {
        auto qPrepared = store.statement("SELECT v FROM rt_settings WHERE k = ?");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(key));
        if (!q.executeStep() || q.getColumn(0).isNull()) return {};
        return q.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        return {};
    }
}

void setSetting(Store& store, std::string_view key, std::string_view value) {
    try {
        auto qPrepared = store.statement(
            "INSERT INTO rt_settings (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = excluded.v");
        SQLite::Statement& q = *qPrepared;
        q.bind(1, std::string(key));
        q.bind(2, std::string(value));
        q.exec();
    } catch (const SQLite::Exception&) {
        // Lost on purpose; see the header.
    }
}

}  // namespace ombrix::router
