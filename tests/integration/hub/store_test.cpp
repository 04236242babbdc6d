// The hub store against a real MariaDB: schema, migration, statements, settings, pool.
#include <atomic>
#include <thread>

#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

// Gives the CREATE TABLE text of a table, so two migration runs can be compared by their full
// definitions.
std::string showCreate(Pool& db, const std::string& table) {
    // Table names come from the fixed list below, never from input.
    auto row = db.queryRow(Ctx::background(), "SHOW CREATE TABLE " + table);
    // A failed query and a missing row both come back as an empty string.
    if (!row || !*row) return {};
    // Column 0 of SHOW CREATE TABLE is the table name; column 1 holds the CREATE statement.
    return (*row)->text(1);
}

// The eight tables of the first migration, in the order Migrate creates them; ox_admin, the fifth,
// is the one the limited account below may not create. The sessions table comes from its own step
// and is not listed.
const char* const kTables[] = {"ox_providers", "ox_models",   "ox_endpoints", "ox_catalog_versions",
                               "ox_admin",     "ox_settings", "ox_visits",    "ox_visit_log"};

}  // namespace

class Store : public TestDatabase {};

// Runs Migrate once on the empty test database and checks the engine, collation, secondary keys
// and column defaults. It then runs Migrate again and compares every table's definition.
TEST_F(Store, MigrationCreatesTheEightTablesAndASecondRunChangesNothing) {
    ASSERT_TRUE(Migrate(Ctx::background(), *db_));
    auto tables = db_->query(Ctx::background(),
                             "SELECT table_name, engine, table_collation FROM information_schema.tables "
                             "WHERE table_schema = DATABASE() ORDER BY table_name");
    ASSERT_TRUE(tables) << tables.error().text;
    // Exactly eight: the first run made every table, and the sessions table is not one of them.
    ASSERT_EQ(tables->size(), 8u);
    for (const auto& t : *tables) {
        SCOPED_TRACE(t.text(0));
        EXPECT_EQ(t.text(1), "InnoDB");
        // rfind with position 0 is a starts-with test, so a collation such as utf8mb4_general_ci
        // passes while latin1_swedish_ci fails.
        EXPECT_EQ(t.text(2).rfind("utf8mb4", 0), 0u) << t.text(2);
    }

    // GROUP_CONCAT ordered by seq_in_index joins a composite key's columns in key order, so the
    // day-and-path index reads "day,path".
    auto keys =
        db_->query(Ctx::background(),
                   "SELECT table_name, index_name, non_unique, GROUP_CONCAT(column_name ORDER BY seq_in_index) "
                   "FROM information_schema.statistics WHERE table_schema = DATABASE() AND index_name <> 'PRIMARY' "
                   "GROUP BY table_name, index_name, non_unique ORDER BY table_name, index_name");
    ASSERT_TRUE(keys) << keys.error().text;
    std::vector<std::string> got;
    // Each entry is table.index(columns) followed by non_unique, 1 for a plain index and 0 for a
    // unique key, e.g. "ox_endpoints.uq_ox_endpoint(model_id,provider_id)0".
    for (const auto& k : *keys) got.push_back(k.text(0) + "." + k.text(1) + "(" + k.text(3) + ")" + k.text(2));
    const std::vector<std::string> want = {
        "ox_endpoints.idx_ox_ep_provider(provider_id)1",
        "ox_endpoints.uq_ox_endpoint(model_id,provider_id)0",
        "ox_models.idx_ox_models_maker(maker)1",
        "ox_models.idx_ox_models_slug(slug)1",
        "ox_visit_log.idx_day(day)1",
        "ox_visit_log.idx_day_path(day,path)1",
    };
    EXPECT_EQ(got, want);

    // Defaults as the editing and seed code rely on them.
    ASSERT_TRUE(db_->exec(Ctx::background(), "INSERT INTO ox_providers (id, name) VALUES ('p', 'P')"));
    // Only the required columns are given, so every other column takes its default.
    ASSERT_TRUE(db_->exec(Ctx::background(), "INSERT INTO ox_models (id, slug, display_name) VALUES ('m', 'm', 'M')"));
    auto p = db_->queryRow(Ctx::background(),
                           "SELECT kind, base_url, notes, sort, enabled, verified FROM ox_providers");
    ASSERT_TRUE(p && *p);
    // The provider defaults are kind openai, an empty base_url rather than NULL, NULL notes, sort
    // 100, enabled 1 and verified 0.
    EXPECT_EQ((*p)->text(0), "openai");
    EXPECT_EQ((*p)->text(1), "");
    EXPECT_TRUE((*p)->isNull(2));
    EXPECT_EQ((*p)->int64(3), 100);
    EXPECT_EQ((*p)->int64(4), 1);
    EXPECT_EQ((*p)->int64(5), 0);
    auto m = db_->queryRow(Ctx::background(), "SELECT types, capabilities, context_window FROM ox_models");
    ASSERT_TRUE(m && *m);
    // Model types default to a JSON array holding "chat", capabilities to an empty array, and
    // context_window to 0.
    EXPECT_EQ((*m)->text(0), R"(["chat"])");
    EXPECT_EQ((*m)->text(1), "[]");
    EXPECT_EQ((*m)->int64(2), 0);

    // Definitions taken before the second run; equal text afterwards means the run altered no
    // table.
    std::map<std::string, std::string> before;
    for (auto t : kTables) before[t] = showCreate(*db_, t);
    ASSERT_TRUE(Migrate(Ctx::background(), *db_));
    for (auto t : kTables) {
        SCOPED_TRACE(t);
        EXPECT_EQ(showCreate(*db_, t), before[t]);
    }
    // The rows inserted above are still there, so the second run neither dropped nor recreated any
    // table.
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_providers"), 1);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_models"), 1);
}

// The sessions table comes from its own step of the start-up, after the eight.
TEST_F(Store, SessionTableHoldsHashesKeyedAndIndexedByExpiry) {
    // migrate() also brings the sessions table, whose keys are read right after.
    migrate();
    auto keys = db_->query(Ctx::background(),
                           "SELECT index_name, non_unique, GROUP_CONCAT(column_name ORDER BY seq_in_index) "
                           "FROM information_schema.statistics WHERE table_schema = DATABASE() "
                           "AND table_name = 'ox_admin_sessions' GROUP BY index_name, non_unique ORDER BY index_name");
    ASSERT_TRUE(keys) << keys.error().text;
    std::vector<std::string> got;
    for (const auto& k : *keys) got.push_back(k.text(0) + "(" + k.text(2) + ")" + k.text(1));
    // token_hash is the primary key (unique, 0); expires_at carries a plain non-unique index (1).
    EXPECT_EQ(got, (std::vector<std::string>{"idx_ox_admin_sessions_expiry(expires_at)1", "PRIMARY(token_hash)0"}));
    const std::string before = showCreate(*db_, "ox_admin_sessions");
    // A repeat of the sessions step must leave the table's definition unchanged.
    ASSERT_TRUE(MigrateSessions(Ctx::background(), *db_));
    EXPECT_EQ(showCreate(*db_, "ox_admin_sessions"), before);
}

// Creates a two-column ox_providers first; migration skips it because it exists and adds no
// missing columns.
TEST_F(Store, MigrationKeepsAnExistingTableAsItIs) {
    // An older table without the verified column: it is not altered.
    ASSERT_TRUE(
        db_->exec(Ctx::background(), "CREATE TABLE ox_providers (id VARCHAR(64) PRIMARY KEY, name VARCHAR(128))"));
    migrate();
    auto cols = countQuery(*db_,
                           "SELECT COUNT(*) FROM information_schema.columns "
                           "WHERE table_schema = DATABASE() AND table_name = 'ox_providers'");
    // Still only the id and name columns made above.
    EXPECT_EQ(cols, 2);
}

TEST_F(Store, MigrationStopsAtTheFirstFailingTable) {
    // An account that may create only the first four tables: the fifth CREATE is refused.
    const std::string user = "mig_" + crypto::randHex(4);
    ASSERT_TRUE(server_->exec(Ctx::background(), "CREATE USER '" + user + "'@'localhost'"));
    // CREATE is granted table by table, so the first four CREATEs succeed and the fifth is
    // refused.
    for (const char* t : {"ox_providers", "ox_models", "ox_endpoints", "ox_catalog_versions"}) {
        ASSERT_TRUE(
            server_->exec(Ctx::background(), "GRANT CREATE ON " + name_ + "." + t + " TO '" + user + "'@'localhost'"));
    }
    // Only host and port are taken from the test DSN; the limited account connects without a
    // password.
    auto cfg = parseDsn(testDsn()).value();
    auto limited = OpenDB(user + "@tcp(" + cfg.host + ":" + std::to_string(cfg.port) + ")/" + name_);
    ASSERT_TRUE(limited) << limited.error().text;
    // The result is kept and the account dropped before any assertion can end the test, so the
    // user is always removed.
    auto r = Migrate(Ctx::background(), **limited);
    (void)server_->exec(Ctx::background(), "DROP USER '" + user + "'@'localhost'");
    // The error carries the migration prefix and names ox_admin. Four tables remain: the earlier
    // CREATEs are not undone and the tables after the fifth are never tried.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("ombrix hub: 迁移失败: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("ox_admin"), std::string::npos) << r.error().text;
    // Counted through the full-privilege pool, which sees the same database.
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"), 4);

    // A zero timeout means the deadline has already passed. Migrate fails with the deadline text
    // and the timeout code.
    auto late = Migrate(Ctx::withTimeout(std::chrono::seconds(0)), *db_);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "ombrix hub: 迁移失败: context deadline exceeded");
    EXPECT_TRUE(late.error().is(Errc::timeout));
}

TEST_F(Store, BoundParametersArriveVerbatim) {
    migrate();
    // Quotes, a comment marker, a backslash, a double quote, a four-byte emoji and HTML characters
    // must all round-trip unchanged as bound values.
    const std::string hostile = "x'); DROP TABLE ox_settings; -- \\ \" 😀 <&>";
    const std::string longText(5000, 'L');
    ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "hostile", hostile));
    ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "long", longText));
    EXPECT_EQ(GetSetting(Ctx::background(), *db_, "hostile").value(), hostile);
    EXPECT_EQ(GetSetting(Ctx::background(), *db_, "long").value(), longText);

    // -9007199254740993 is -(2^53 + 1), which no double can hold exactly, so an exact match shows
    // the integer was not carried through floating point.
    auto row = db_->queryRow(Ctx::background(), "SELECT ?, ?, ?, ?",
                             {nullptr, std::int64_t{-9007199254740993}, 2.5, ""});
    ASSERT_TRUE(row && *row) << (row ? "" : row.error().text);
    EXPECT_TRUE((*row)->isNull(0));
    EXPECT_EQ((*row)->int64(1), -9007199254740993);
    EXPECT_DOUBLE_EQ((*row)->real(2), 2.5);
    // An empty string stays a non-NULL empty value.
    EXPECT_FALSE((*row)->isNull(3));
    EXPECT_EQ((*row)->text(3), "");

    // One placeholder and no arguments are rejected with a fixed message.
    auto wrongCount = db_->exec(Ctx::background(), "SELECT ?", {});
    ASSERT_FALSE(wrongCount);
    EXPECT_EQ(wrongCount.error().text, "sql: expected 1 arguments, got 0");

    // The endpoint row is inserted through bound parameters; an insertId above zero shows the row
    // got a generated id.
    auto ins = db_->exec(Ctx::background(),
                         "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model) VALUES (?, ?, ?)",
                         {"m", "p", "u"});
    ASSERT_TRUE(ins) << ins.error().text;
    EXPECT_EQ(ins->affectedRows, 1u);
    EXPECT_GT(ins->insertId, 0u);
}

TEST_F(Store, SettingsAbsentEmptyOrNull) {
    migrate();
    auto absent = GetSetting(Ctx::background(), *db_, "never_written");
    ASSERT_TRUE(absent) << absent.error().text;
    // A key never written reads as success with an empty string, not as an error.
    EXPECT_EQ(*absent, "");

    ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "k", "one"));
    // A second write to the same key replaces the value, and the count below shows one row
    // remains.
    ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "k", "two"));
    EXPECT_EQ(GetSetting(Ctx::background(), *db_, "k").value(), "two");
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_settings WHERE k = ?", {"k"}), 1);

    // A NULL value makes GetSetting fail, so NULL is kept apart from an absent key.
    ASSERT_TRUE(db_->exec(Ctx::background(), "INSERT INTO ox_settings (k, v) VALUES ('nul', NULL)"));
    EXPECT_FALSE(GetSetting(Ctx::background(), *db_, "nul"));
}

// Without migrate() there is no ox_settings table, and the read fails instead of returning empty.
TEST_F(Store, SettingsFailWithoutTheTable) { EXPECT_FALSE(GetSetting(Ctx::background(), *db_, "k")); }

// countQuery returns the first column of the first row; a query with no row, a missing table, bad
// SQL or a wrong argument count each yield 0.
TEST_F(Store, CountQueryTurnsEveryFailureIntoZero) {
    migrate();
    EXPECT_EQ(countQuery(*db_, "SELECT 7"), 7);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_models WHERE id = ?", {"none"}), 0);
    EXPECT_EQ(countQuery(*db_, "SELECT id FROM ox_models"), 0);  // no row
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM no_such_table"), 0);
    EXPECT_EQ(countQuery(*db_, "SELEC nonsense"), 0);
    EXPECT_EQ(countQuery(*db_, "SELECT ?", {}), 0);
}

TEST_F(Store, TransactionCommitsOrRollsBack) {
    migrate();
    // Turns the exec result into a Result<void> so it can be a transaction body's outcome.
    auto put = [](Conn& c, const char* k) -> Result<void> {
        auto r = c.exec(Ctx::background(), "INSERT INTO ox_settings (k, v) VALUES (?, 'x')", {k});
        if (!r) return r.error();
        return {};
    };
    ASSERT_TRUE(db_->transaction(Ctx::background(), [&](Conn& c) { return put(c, "kept"); }));
    // The body inserts and then fails: the insert is rolled back, and the body's error text comes
    // back unchanged.
    auto failed = db_->transaction(Ctx::background(), [&](Conn& c) -> Result<void> {
        if (auto r = put(c, "dropped"); !r) return r;
        return makeError("stop here");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "stop here");
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_settings WHERE k = 'kept'"), 1);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_settings WHERE k = 'dropped'"), 0);
}

TEST_F(Store, PoolStaysWithinItsLimits) {
    // 30 callers on 30 threads, each holding a connection briefly: at most 20 open at any
    // moment, at most 5 left idle afterwards, and every call succeeds.
    std::atomic<unsigned> maxOpen{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i) {
        threads.emplace_back([&] {
            auto r = db_->queryRow(Ctx::background(), "SELECT SLEEP(0.2)");
            if (!r) ++failures;
            // The open count is sampled as each call returns; the compare-exchange loop raises
            // maxOpen only when the sample is higher, and it reloads seen on each failed attempt.
            unsigned now = db_->openCount(), seen = maxOpen.load();
            while (now > seen && !maxOpen.compare_exchange_weak(seen, now)) {}
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(maxOpen.load(), 20u);
    EXPECT_LE(db_->idleCount(), 5u);
    // Afterwards every open connection is idle, so none is left checked out.
    EXPECT_EQ(db_->openCount(), db_->idleCount());
}

TEST_F(Store, DeadlineAbortsAStatementAndTheConnectionIsDropped) {
    auto ctx = Ctx::withTimeout(std::chrono::milliseconds(300));
    // SLEEP(20) runs far past the 300 ms deadline, so the watchdog must cut it off.
    auto r = db_->queryRow(ctx, "SELECT SLEEP(20)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Errc::timeout)) << r.error().text;
    EXPECT_EQ(r.error().text, kDeadlineExceeded);
    // A deadline already past fails before anything is sent; the pool still works.
    EXPECT_FALSE(db_->queryRow(ctx, "SELECT 1"));
    // The aborted connection is not reused; a fresh one answers the next query.
    EXPECT_EQ(countQuery(*db_, "SELECT 1"), 1);
}

TEST_F(Store, AStatementThatFinishedBeforeTheDeadlineFiredKeepsItsOutcome) {
    migrate();
    // The hook holds the finished statement until its deadline has passed and the watchdog
    // has had time to cancel, the window between a statement's end and its unwatching.
    const auto limit = std::chrono::seconds(3);
    // One-shot flag: exchange(false) clears it, so only the first statement after it is set gets
    // held.
    std::atomic<bool> hold{false};
    Ctx ctx;
    db_->setAfterStatementForTesting([&] {
        if (!hold.exchange(false)) return;
        // Holding until one second past the deadline lets the watchdog fire after the statement
        // has already finished.
        std::this_thread::sleep_until(*ctx.deadline + std::chrono::seconds(1));
    });
    // Reads use a background context, so they are not touched by the expired deadline.
    const auto written = [&](const char* k) { return *GetSetting(Ctx::background(), *db_, k); };

    // One statement: the insert happened, and is reported so.
    ctx = Ctx::withTimeout(limit);
    // With a 3 s limit the insert finishes at once but is held until about 4 s; the result must
    // still report one affected row.
    hold = true;
    auto r = db_->exec(ctx, "INSERT INTO ox_settings (k, v) VALUES ('single', 'yes')");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->affectedRows, 1u);
    EXPECT_EQ(written("single"), "yes");

    // A transaction whose COMMIT went through: success, not a time-out.
    ctx = Ctx::withTimeout(limit);
    auto tx = db_->transaction(ctx, [&](Conn& c) -> Result<void> {
        auto ins = c.exec(ctx, "INSERT INTO ox_settings (k, v) VALUES ('committed', 'yes')");
        if (!ins) return ins.error();
        // Set inside the body so the INSERT runs unheld and only the COMMIT that follows is
        // delayed.
        hold = true;  // the next statement is the COMMIT
        return {};
    });
    // The hook is cleared so the checks below run without delay.
    db_->setAfterStatementForTesting({});
    EXPECT_TRUE(tx) << tx.error().text;
    EXPECT_EQ(written("committed"), "yes");
    // The cancelled connections were dropped, not handed out again.
    EXPECT_EQ(countQuery(*db_, "SELECT 1"), 1);
    // Open equals idle: no cancelled connection is still counted as in use.
    EXPECT_EQ(db_->openCount(), db_->idleCount());
}

// A plain test without the database fixture; it opens connections itself and skips when no test
// DSN is set.
TEST(OpenDB, FailuresAreWrappedAndNeverShowThePassword) {
    if (!testDsn()) GTEST_SKIP() << "OMBRIX_TEST_DSN is not set (scripts/test.sh starts MariaDB and sets it)";
    auto cfg = parseDsn(testDsn()).value();
    const std::string addr = cfg.host + ":" + std::to_string(cfg.port);

    // Wrong account with a password in the DSN: the error must carry the prefix but never the
    // password.
    auto badLogin = OpenDB("nobody_here:Sekr1tPw@tcp(" + addr + ")/ombrix");
    ASSERT_FALSE(badLogin);
    EXPECT_EQ(badLogin.error().text.rfind("ombrix hub: MySQL 连接失败: ", 0), 0u) << badLogin.error().text;
    EXPECT_EQ(badLogin.error().text.find("Sekr1tPw"), std::string::npos) << badLogin.error().text;

    // With no database part the DSN is refused at parsing, with the bare parse message and no
    // prefix.
    auto malformed = OpenDB("root:Sekr1tPw@tcp(" + addr + ")");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text, "invalid DSN: missing the slash separating the database name");

    auto good = OpenDB(testDsn());
    ASSERT_TRUE(good) << good.error().text;
    EXPECT_EQ(countQuery(**good, "SELECT 1"), 1);
}

// A statement text is prepared once per connection and then only executed. A run that
// fails (a refused row, a wrong number of arguments) leaves no statement in an unknown
// state behind: the next run of the same text is prepared again and works.
TEST_F(Store, StatementsArePreparedOncePerConnection) {
    migrate();
    Pool one(parseDsn(dsn_).value(), PoolLimits{1, 1});  // every statement on the same session
    // Reads this session's COM_STMT_PREPARE counter, or -1 if the read fails, which the ASSERT_GE
    // below catches.
    auto prepares = [&] {
        auto r = one.queryRow(Ctx::background(),
                              "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                              "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'");
        return r && *r ? (*r)->int64(0) : -1;
    };
    const std::string insert = "INSERT INTO ox_settings (k, v) VALUES (?, ?)";
    const auto start = prepares();
    ASSERT_GE(start, 0);
    EXPECT_EQ(prepares(), start) << "the status read itself is kept";
    ASSERT_TRUE(one.exec(Ctx::background(), insert, {"a", "1"}));
    // The first run of the insert text prepares it once (start + 1); the five runs after it only
    // execute.
    EXPECT_EQ(prepares(), start + 1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(one.exec(Ctx::background(), insert, {"k" + std::to_string(i), "v"}));
    EXPECT_EQ(prepares(), start + 1);

    struct Failure {
        const char* name;
        Params params;
    };
    // 'a' already exists, so the first case is refused by the key; the second gives one argument
    // for two placeholders.
    for (const Failure& f : {Failure{"duplicate key", {"a", "again"}}, Failure{"argument count", {"only one"}}}) {
        SCOPED_TRACE(f.name);
        const auto before = prepares();
        EXPECT_FALSE(one.exec(Ctx::background(), insert, f.params));
        auto next = one.exec(Ctx::background(), insert, {std::string("after ") + f.name, "v"});
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next->affectedRows, 1u);
        // Whichever way the run failed, the next run of the text prepares exactly once more and
        // succeeds.
        EXPECT_EQ(prepares(), before + 1) << "prepared again after the failure, once";
    }
    // Eight rows: 'a', k0 to k4, and one "after" row per failure case; the failed runs added none.
    EXPECT_EQ(countQuery(one, "SELECT COUNT(*) FROM ox_settings"), 8);
    // All of this ran on the single connection the pool allows.
    EXPECT_EQ(one.openCount(), 1u);
}
