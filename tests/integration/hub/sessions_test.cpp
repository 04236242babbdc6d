// Administrator sessions in the store: what a row holds, expiry and its clean-up, logout,
// and two hubs on one database sharing their logins.
#include <regex>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "hub/accounts.hpp"
#include "hub/handlers.hpp"
#include "hub/sessions.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

// SetUp migrates only when the base setup neither skipped nor failed. TearDown clears the test
// clock so no later test inherits a fixed time.
class Sessions : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
    }
    void TearDown() override {
        clock::setNowForTesting({});
        TestDatabase::TearDown();
    }
    // Counts session rows matching a WHERE clause; the default "1" matches every row.
    std::int64_t rows(const std::string& where = "1") {
        return countQuery(*db_, "SELECT COUNT(*) FROM ox_admin_sessions WHERE " + where);
    }
};

// The token is 48 lowercase hex characters, and the row holds only its SHA-256 in hex. created_at
// and last_seen are the creation time, and expires_at is the creation time plus the lifetime (t0 +
// 100 here).
TEST_F(Sessions, StoreKeepsOnlyTheHashAndHonoursExpiry) {
    const std::int64_t t0 = 1'800'000'000;
    auto token = CreateSession(Ctx::background(), *db_, "admin", t0, 100);
    ASSERT_TRUE(token) << token.error().text;
    EXPECT_TRUE(std::regex_match(*token, std::regex("^[0-9a-f]{48}$"))) << *token;

    auto row = db_->queryRow(Ctx::background(),
                             "SELECT token_hash, username, created_at, last_seen, expires_at FROM ox_admin_sessions");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), sessionTokenHash(*token));
    EXPECT_NE((*row)->text(0), *token);
    const auto digest = crypto::sha256(*token);
    EXPECT_EQ((*row)->text(0), crypto::toHex(digest.data(), digest.size()));
    EXPECT_EQ((*row)->text(1), "admin");
    EXPECT_EQ((*row)->int64(2), t0);
    EXPECT_EQ((*row)->int64(3), t0);
    EXPECT_EQ((*row)->int64(4), t0 + 100);

    // Valid through its expiry second, seen times recorded; refused and removed after it.
    struct Case {
        const char* name;
        std::string token;
        std::int64_t at;
        bool valid;
    };
    // A session is still valid at its expiry second (t0 + 100). Empty, unknown and hash-as-token
    // inputs are refused with a successful false result, not an error, so callers can tell a bad
    // token from a store failure.
    const Case cases[] = {
        {"fresh", *token, t0 + 10, true},
        {"last second", *token, t0 + 100, true},
        {"empty token", "", t0 + 10, false},
        {"unknown token", std::string(48, 'a'), t0 + 10, false},
        {"hash given as token", sessionTokenHash(*token), t0 + 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ok = CheckSession(Ctx::background(), *db_, c.token, c.at);
        ASSERT_TRUE(ok) << ok.error().text;
        EXPECT_EQ(*ok, c.valid);
    }
    // Only the valid checks update last_seen, and the last one ran at t0 + 100.
    EXPECT_EQ(rows("last_seen = " + std::to_string(t0 + 100)), 1);

    // One second past expiry the check returns false and also deletes the row.
    auto late = CheckSession(Ctx::background(), *db_, *token, t0 + 101);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(rows(), 0) << "the expired row is removed by the check that found it";
}

// Creating the session at t0 + 11 removes "old", which expired at t0 + 10, while "kept" (until t0
// + 1000) and the new one stay.
TEST_F(Sessions, LoginSweepsExpiredRowsAndLogoutEndsTheSession) {
    const std::int64_t t0 = 1'800'000'000;
    auto old = CreateSession(Ctx::background(), *db_, "admin", t0, 10);
    auto kept = CreateSession(Ctx::background(), *db_, "admin", t0, 1000);
    ASSERT_TRUE(old && kept);
    auto fresh = CreateSession(Ctx::background(), *db_, "other", t0 + 11, 1000);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(rows(), 2) << "the expired session is gone, the two valid ones stay";
    EXPECT_EQ(rows("token_hash = '" + sessionTokenHash(*old) + "'"), 0);

    // EndSession reports whether it removed a row, so the second call on the same token returns
    // false.
    auto ended = EndSession(Ctx::background(), *db_, *kept);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    auto again = EndSession(Ctx::background(), *db_, *kept);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // At t0 + 12 the ended token is refused although its expiry is far off, while the other user's
    // session still passes.
    auto replay = CheckSession(Ctx::background(), *db_, *kept, t0 + 12);
    ASSERT_TRUE(replay);
    EXPECT_FALSE(*replay);
    auto other = CheckSession(Ctx::background(), *db_, *fresh, t0 + 12);
    ASSERT_TRUE(other);
    EXPECT_TRUE(*other) << "logout ends only its own session";
}

// Two servers on one database stand for two hub processes behind a balancer: each on
// connections of its own, so nothing one hub keeps on a connection can carry a session over.
TEST_F(Sessions, ALoginOnOneHubWorksOnAnotherUntilLogout) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "pw"));
    Server hubA, hubB;
    // Each hub opens its own pool from the same DSN, so only the rows in the database can carry a
    // session between them.
    for (auto* hub : {&hubA, &hubB}) {
        auto pool = OpenDB(dsn_);
        ASSERT_TRUE(pool) << pool.error().text;
        hub->db = std::move(*pool);
    }
    net::Routes routesA, routesB;
    RegisterRoutes(hubA, routesA, nullptr);
    RegisterRoutes(hubB, routesB, nullptr);
    std::int64_t now = 1'800'000'000;
    // The test clock reads `now` by reference, so advancing `now` below moves both hubs' time.
    clock::setNowForTesting([&now] { return now; });

    auto login = call(routesA, "POST", "/admin/api/login", {}, R"({"username":"admin","password":"pw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    // The token is taken as the 48 characters after the first ten of the login body.
    const std::string token = login.body.substr(10, 48);
    auto listOn = [&](net::Routes& r) { return call(r, "GET", "/admin/api/providers", {{"X-Ombrix-Admin", token}}); };
    EXPECT_EQ(listOn(routesB).status, 200);
    EXPECT_EQ(listOn(routesA).status, 200);

    const std::string refused = R"({"error":"未登录或会话过期"})";
    auto out = call(routesB, "POST", "/admin/api/logout", {{"X-Ombrix-Admin", token}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"ok":true})");
    for (auto* r : {&routesA, &routesB}) {
        auto replayed = listOn(*r);
        EXPECT_EQ(replayed.status, 401);
        EXPECT_EQ(replayed.body, refused);
    }
    EXPECT_EQ(call(routesA, "POST", "/admin/api/logout", {{"X-Ombrix-Admin", token}}).status, 401)
        << "a second logout with the same token is a replay";

    // Expiry holds on the other hub as well.
    auto second = call(routesB, "POST", "/admin/api/login", {}, R"({"username":"admin","password":"pw"})");
    ASSERT_EQ(second.status, 200);
    const std::string next = second.body.substr(10, 48);
    // One second past kSessionSeconds, the session issued by hub B is refused on hub A.
    now += kSessionSeconds + 1;
    auto expired = call(routesA, "GET", "/admin/api/providers", {{"X-Ombrix-Admin", next}});
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, refused);
}

// Dropping the sessions table after a login makes the guard answer 503, with the table's name in
// the body, rather than 401.
TEST_F(Sessions, GuardAnswers503WhenTheStoreCannotBeRead) {
    Server hub;
    hub.db = db_;
    net::Routes routes;
    RegisterRoutes(hub, routes, nullptr);
    auto token = openSession();
    ASSERT_TRUE(db_->exec(Ctx::background(), "DROP TABLE ox_admin_sessions"));
    auto r = call(routes, "GET", "/admin/api/providers", {{"X-Ombrix-Admin", token}});
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("ox_admin_sessions"), std::string::npos) << r.body;
}
