/*
 * Exercises OpenDB and the settings helpers against real SQLite files in temporary directories. A
 * new file is checked for the full set of rt_ tables, their creation order and each column's type,
 * NOT NULL flag, default and key position, plus WAL journaling and an AUTOINCREMENT log id. Other
 * tests reopen a file to see rows kept, upgrade an older rt_logs by adding surface, check file
 * permissions under a zero umask and read the error text of failed opens. The settings tests use
 * the shared StoreTest fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <string>
#include <vector>

#include "router/state/db.hpp"
#include "store_fixture.hpp"

namespace ombrix::router {
namespace {

using testing::StoreTest;
using testing::TempDir;

std::vector<std::string> tableNames(Store& s) {
    std::vector<std::string> out;
    // The ESCAPE clause makes the underscore literal, so only names beginning with rt_ match;
    // ordering by rowid gives the order in which the tables were created.
    SQLite::Statement q(s.db,
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'rt\\_%' ESCAPE '\\' "
                        "ORDER BY rowid");
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
}

// "column type notnull default pk" for every column, joined by "; ".
std::string describe(Store& s, const std::string& table) {
    SQLite::Statement q(s.db,
                        "SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM pragma_table_info(?)");
    q.bind(1, table);
    std::string out;
    while (q.executeStep()) {
        if (!out.empty()) out += "; ";
        out += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString() + " " +
               q.getColumn(3).getString() + " " + q.getColumn(4).getString();
    }
    return out;
}

TEST(OpenDB, NewFileHasEveryTableInOrderWithTheStoredLayout) {
    TempDir dir;
    auto opened = OpenDB(dir.file("new.db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    Store& s = **opened;

    EXPECT_EQ(tableNames(s),
              (std::vector<std::string>{"rt_meta", "rt_providers", "rt_models", "rt_endpoints", "rt_custom_providers",
                                        "rt_custom_models", "rt_usage", "rt_daily_usage", "rt_provider_keys", "rt_logs",
                                        "rt_settings", "rt_model_aliases"}));

    struct Case {
        const char* table;
        const char* columns;
    };
    // Read user_enabled INTEGER 0 1 0 as nullable, default 1, outside the key; surface TEXT 0 '' 0
    // has the empty string as its default, kept with its quotes as SQLite stores it; api_key in
    // rt_provider_keys and target in rt_model_aliases are the only NOT NULL columns.
    const Case cases[] = {
        {"rt_meta", "k TEXT 0 - 1; v TEXT 0 - 0"},
        {"rt_providers",
         "id TEXT 0 - 1; name TEXT 0 - 0; kind TEXT 0 - 0; base_url TEXT 0 - 0; signup_url TEXT 0 - 0; "
         "home_url TEXT 0 - 0; notes TEXT 0 - 0; sort INTEGER 0 - 0"},
        {"rt_models",
         "id TEXT 0 - 1; slug TEXT 0 - 0; display_name TEXT 0 - 0; maker TEXT 0 - 0; types TEXT 0 - 0; "
         "capabilities TEXT 0 - 0; context_window INTEGER 0 - 0; max_output INTEGER 0 - 0; "
         "notes TEXT 0 - 0; user_enabled INTEGER 0 1 0"},
        {"rt_endpoints",
         "model_id TEXT 0 - 1; provider_id TEXT 0 - 2; upstream_model TEXT 0 - 0; rpm INTEGER 0 - 0; "
         "rpd INTEGER 0 - 0; tpm INTEGER 0 - 0; free_budget TEXT 0 - 0; notes TEXT 0 - 0; "
         "cooldown_until INTEGER 0 0 0; error_streak INTEGER 0 0 0; quarantine_reason TEXT 0 - 0; "
         "quarantine_message TEXT 0 - 0"},
        {"rt_custom_providers",
         "id TEXT 0 - 1; name TEXT 0 - 0; kind TEXT 0 - 0; base_url TEXT 0 - 0; "
         "api_key TEXT 0 - 0; enabled INTEGER 0 1 0; created_at INTEGER 0 - 0"},
        {"rt_custom_models",
         "id TEXT 0 - 1; display_name TEXT 0 - 0; provider_id TEXT 0 - 0; "
         "upstream_model TEXT 0 - 0; types TEXT 0 - 0; context_window INTEGER 0 - 0; "
         "enabled INTEGER 0 1 0; created_at INTEGER 0 - 0"},
        {"rt_usage",
         "provider_id TEXT 0 - 1; minute TEXT 0 - 2; requests INTEGER 0 0 0; tokens_in INTEGER 0 0 0; "
         "tokens_out INTEGER 0 0 0"},
        {"rt_daily_usage", "provider_id TEXT 0 - 1; day TEXT 0 - 2; requests INTEGER 0 0 0"},
        {"rt_provider_keys", "provider_id TEXT 0 - 1; api_key TEXT 1 - 0; updated_at INTEGER 0 - 0"},
        {"rt_logs",
         "id INTEGER 0 - 1; ts INTEGER 0 - 0; model TEXT 0 - 0; provider TEXT 0 - 0; "
         "upstream_model TEXT 0 - 0; status INTEGER 0 - 0; latency_ms INTEGER 0 - 0; "
         "stream INTEGER 0 - 0; error TEXT 0 - 0; surface TEXT 0 '' 0"},
        {"rt_settings", "k TEXT 0 - 1; v TEXT 0 - 0"},
        {"rt_model_aliases", "pattern TEXT 0 - 1; target TEXT 1 - 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(describe(s, c.table), c.columns);
    }

    // WAL mode is what gives the file its -wal and -shm companions, which the permissions test
    // checks.
    SQLite::Statement mode(s.db, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.executeStep());
    EXPECT_EQ(mode.getColumn(0).getString(), "wal");
    // AUTOINCREMENT shows only in the stored CREATE statement, not in table_info.
    SQLite::Statement autoinc(s.db, "SELECT sql FROM sqlite_master WHERE name = 'rt_logs'");
    ASSERT_TRUE(autoinc.executeStep());
    EXPECT_NE(autoinc.getColumn(0).getString().find("AUTOINCREMENT"), std::string::npos);
}

TEST(OpenDB, ReopeningKeepsRows) {
    TempDir dir;
    const auto path = dir.file("keep.db");
    {
        // The first handle lives only in this block and is closed before the file is opened again.
        auto first = OpenDB(path);
        ASSERT_TRUE(first.has_value()) << first.error().text;
        setSetting(**first, "unified_key", "ombrix-abc");
        (*first)->db.exec("INSERT INTO rt_providers (id, name) VALUES ('p1', 'One')");
    }
    auto again = OpenDB(path);
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(getSetting(**again, "unified_key"), "ombrix-abc");
    SQLite::Statement q((*again)->db, "SELECT name FROM rt_providers WHERE id = 'p1'");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "One");
}

// A file written before the request log named its client API gains the column; its rows
// stay, read as chat completions (empty surface).
TEST(OpenDB, OlderRequestLogGainsTheSurfaceColumn) {
    TempDir dir;
    const auto path = dir.file("old.db");
    {
        // Builds rt_logs in the layout from before surface existed, with one row, and closes the
        // file at the end of the block.
        SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE rt_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, model TEXT, "
            "provider TEXT, upstream_model TEXT, status INTEGER, latency_ms INTEGER, stream INTEGER, error TEXT)");
        old.exec(
            "INSERT INTO rt_logs (ts, model, provider, upstream_model, status, latency_ms, stream, error) "
            "VALUES (1, 'm', 'p', 'u', 200, 5, 0, '')");
    }
    for (int open = 0; open < 2; ++open) {  // a second start finds the column in place
        SCOPED_TRACE(open);
        auto opened = OpenDB(path);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        SQLite::Statement q((*opened)->db, "SELECT model, surface FROM rt_logs");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), "m");
        // The old row reads surface as the empty string, the column's default.
        EXPECT_EQ(q.getColumn(1).getString(), "");
        EXPECT_FALSE(q.executeStep());
    }
}

// The file holds provider keys: it and its WAL companions are private to the user even
// when the process umask would allow more.
TEST(OpenDB, FilesArePrivateWhateverTheUmask) {
    TempDir dir;
    const auto path = dir.file("private.db");
    // With umask 0 the default creation mode would leave the files readable by others; umask
    // returns the old mask, which is restored right after OpenDB so later tests run as before.
    const mode_t old = ::umask(0);
    auto opened = OpenDB(path);
    ::umask(old);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    setSetting(**opened, "k", "v");  // a write makes sure the WAL files exist

    for (const auto& p : {path, path + "-wal", path + "-shm"}) {
        SCOPED_TRACE(p);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // Of the permission bits, only owner read and write, 0600, may be set.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(OpenDB, Failures) {
    const std::string prefix = "ombrix router: 迁移失败: ";
    struct Case {
        const char* name;
        void (*prepare)(const std::string& path);
        std::string file;
        std::string want;     // exact text; empty: the prefix followed by SQLite's own text
        int tablesLeft = -1;  // tables the failed opening leaves behind; -1: not checked
    };
    // SQLite cannot create a file in a missing directory, and 4096 bytes of 'x' lack a SQLite
    // header, so both texts are the prefix followed by SQLite's message.
    const Case cases[] = {
        {"directory that does not exist", [](const std::string&) {}, "missing/router.db", ""},
        {"not a database", [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); }, "junk.db", ""},
        {"a table creation fails: the tables before it stay",
         [](const std::string& p) {
             SQLite::Database db(p, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
             // An index already holds the name rt_usage, so creating that table fails; the six
             // tables made before it, rt_meta through rt_custom_models, stay, since a failed open
             // does not remove them.
             db.exec("CREATE TABLE other (a); CREATE INDEX rt_usage ON other (a)");
         },
         "clash.db", prefix + "there is already an index named rt_usage", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file(c.file);
        c.prepare(path);
        auto opened = OpenDB(path);
        ASSERT_FALSE(opened.has_value());
        const auto& text = opened.error().text;
        if (c.want.empty()) {
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            EXPECT_GT(text.size(), prefix.size()) << text;
        } else {
            EXPECT_EQ(text, c.want);
        }
        if (c.tablesLeft >= 0) {
            SQLite::Database db(path);
            // Here the underscore is an unescaped LIKE wildcard, which the table named other
            // cannot match anyway.
            SQLite::Statement q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'rt_%'");
            q.executeStep();
            EXPECT_EQ(q.getColumn(0).getInt(), c.tablesLeft);
        }
    }
}

using Settings = StoreTest;

TEST_F(Settings, AbsentNullAndOverwrite) {
    EXPECT_EQ(getSetting(*store, "never_written"), "");

    setSetting(*store, "latest_version", "v1.0.0");
    // Writing a key twice keeps one row holding the later value.
    setSetting(*store, "latest_version", "v1.0.1");
    EXPECT_EQ(getSetting(*store, "latest_version"), "v1.0.1");
    EXPECT_EQ(count("SELECT count(*) FROM rt_settings WHERE k = 'latest_version'"), 1);

    // A NULL value also reads as the empty string.
    exec("INSERT INTO rt_settings (k, v) VALUES ('nothing', NULL)");
    EXPECT_EQ(getSetting(*store, "nothing"), "");
}

TEST_F(Settings, FailuresAreSilent) {
    // With the table gone, setSetting reports nothing and getSetting returns the empty string
    // instead of failing.
    exec("DROP TABLE rt_settings");
    setSetting(*store, "k", "v");
    EXPECT_EQ(getSetting(*store, "k"), "");
}

}  // namespace
}  // namespace ombrix::router
