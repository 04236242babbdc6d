// Administrator accounts, login, the guard and the route table under a path prefix,
// through the real route table against a real MariaDB.
#include <chrono>
#include <regex>

#include "common/clock.hpp"
#include "hub/accounts.hpp"
#include "hub/handlers.hpp"
#include "hub/templates.hpp"
#include "hub/util.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

// Each test starts on a freshly migrated database; tests that reach routes call serveUnder first,
// because page, login and guarded use routes_ and server_ without checking them.
class Admin : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        // Returns early when the database was skipped or a fatal failure was recorded, so migrate
        // only runs against a usable connection.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
    }
    void TearDown() override {
        // Several tests set the clock with a lambda that holds a local `now` by reference, so the
        // override is cleared here before that local is gone and before the next test runs.
        clock::setNowForTesting({});
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    // The route table of a server on this database under `base`, with the real page
    // templates, so that a page that is found answers 200.
    void serveUnder(std::string base) {
        // The templates are loaded once and reused if serveUnder is called again in the same test.
        if (!templates_) {
            auto set = LoadTemplates(std::string(OMBRIX_SOURCE_DIR) + "/web/templates");
            ASSERT_TRUE(set) << set.error().text;
            templates_ = std::move(*set);
            templates_->makerImgDir = std::string(OMBRIX_SOURCE_DIR) + "/web/img/makers";
        }
        server_ = std::make_unique<Server>();
        server_->db = db_;
        // Every route is registered under this prefix; an empty base serves them at the root.
        server_->base = std::move(base);
        routes_ = std::make_unique<net::Routes>();
        // The routes keep the templates pointer, so templates_ must outlive routes_; the member
        // order below destroys routes_ and server_ first.
        RegisterRoutes(*server_, *routes_, templates_.get());
    }

    // A page as a browser asks for it (pages need the Host they are served under).
    Reply page(const std::string& path) { return call(*routes_, "GET", path, {{"Host", "127.0.0.1"}}); }
    // The body is sent exactly as given, so tests can send empty or malformed bodies.
    Reply login(const std::string& body) {
        return call(*routes_, "POST", server_->base + "/admin/api/login", {}, body);
    }
    // An empty token sends no X-Ombrix-Admin header at all, which is how the missing-session case
    // is reached.
    Reply guarded(const std::string& token) {
        std::vector<net::Header> h;
        if (!token.empty()) h.push_back({"X-Ombrix-Admin", token});
        return call(*routes_, "GET", server_->base + "/admin/api/providers", h);
    }

    std::unique_ptr<Templates> templates_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<net::Routes> routes_;
};

TEST_F(Admin, FirstAdministratorIsCreatedOnceAndKept) {
    // With an empty table and no password, EnsureAdmin fails and writes no row.
    auto none = EnsureAdmin(Ctx::background(), *db_, "admin", "");
    ASSERT_FALSE(none) << "an empty table and no password must stop the start";
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_admin"), 0);

    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "first-pw"));
    auto row = db_->queryRow(Ctx::background(),
                             "SELECT username, pwd_hash, created_at, UNIX_TIMESTAMP() FROM ox_admin");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), "admin");
    // The stored hash is checked here only by its length; checkPassword confirms that it matches
    // the password.
    EXPECT_EQ((*row)->text(1).size(), 97u);
    EXPECT_TRUE(checkPassword((*row)->text(1), "first-pw"));
    // created_at is compared with the database's own UNIX_TIMESTAMP() within 60 seconds, so the
    // test does not depend on the host clock matching the server's.
    EXPECT_NEAR(static_cast<double>((*row)->int64(2)), static_cast<double>((*row)->int64(3)), 60.0);

    // Later starts with other options, with or without a password, change nothing.
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "someone-else", "other-pw"));
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", ""));
    auto again = db_->query(Ctx::background(), "SELECT username, pwd_hash FROM ox_admin");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    // The single remaining row still holds the first hash, so neither the other name nor the new
    // password replaced it.
    EXPECT_EQ(again->front().text(1), (*row)->text(1));
}

TEST_F(Admin, EnsureAdminReportsAnUnreadableTable) {
    // Without the table, the read inside EnsureAdmin fails, and that failure must be returned
    // rather than taken as an empty table.
    ASSERT_TRUE(db_->exec(Ctx::background(), "DROP TABLE ox_admin"));
    EXPECT_FALSE(EnsureAdmin(Ctx::background(), *db_, "admin", "pw"));
}

TEST_F(Admin, LoginIssuesTokensThatTheGuardAccepts) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "Admin", "pw-1"));
    serveUnder("");

    // The member names are matched regardless of case: "USERNAME" and "PassWord" log in like the
    // lower-case spelling.
    auto first = login(R"({"USERNAME":"Admin","PassWord":"pw-1"})");
    auto second = login(R"({"username":"Admin","password":"pw-1"})");
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(first.headers["content-type"].rfind("application/json", 0), 0u);
    std::smatch m1, m2;
    // The whole body must be a single member holding 48 lower-case hex digits.
    const std::regex form(R"re(^\{"token":"([0-9a-f]{48})"\}$)re");
    ASSERT_TRUE(std::regex_match(first.body, m1, form)) << first.body;
    ASSERT_TRUE(std::regex_match(second.body, m2, form)) << second.body;
    // Two logins with the same credentials get distinct tokens, and both stay valid.
    EXPECT_NE(m1[1].str(), m2[1].str());

    // Both sessions pass the guard to the provider list (empty: nothing was imported).
    for (const std::string token : {m1[1].str(), m2[1].str()}) {
        auto listed = guarded(token);
        EXPECT_EQ(listed.status, 200);
        EXPECT_EQ(listed.body, "[]");
    }
}

TEST_F(Admin, LoginFailuresAnswerAlikeAfterThePause) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "right"));
    serveUnder("");
    struct Case {
        const char* name;
        const char* body;
        int status;
        const char* reply;
    };
    const Case cases[] = {
        {"wrong password", R"({"username":"admin","password":"wrong"})", 401, R"({"error":"用户名或密码错误"})"},
        {"unknown name", R"({"username":"nobody","password":"right"})", 401, R"({"error":"用户名或密码错误"})"},
        {"empty body", "", 400, R"({"error":"参数错误"})"},
        {"not an object", "[1,2]", 400, R"({"error":"参数错误"})"},
        {"name not text", R"({"username":1,"password":"right"})", 400, R"({"error":"参数错误"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto r = login(c.body);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        // Only the 401 answers are timed: a wrong password and an unknown name both wait at least
        // 500 ms, so the delay does not tell them apart.
        if (c.status == 401) EXPECT_GE(took, std::chrono::milliseconds(500));
    }
    // No failed or malformed attempt leaves a session row.
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_admin_sessions"), 0);
}

// Five failures in fifteen minutes from one client address, or for one account name from
// one address, and that address or pair is refused with 429 until the window has passed;
// everyone else logs in as before, the guessed account from other addresses included.
TEST_F(Admin, FailedLoginsBackOffPerAddressAndPerName) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "right"));
    auto otherHash = hashPassword("other-pw");
    ASSERT_TRUE(otherHash);
    // A second account, used at the end of the pair case to show that another name still logs in.
    ASSERT_TRUE(db_->exec(Ctx::background(), "INSERT INTO ox_admin (username, pwd_hash, created_at) VALUES (?, ?, 0)",
                          {"other", *otherHash}));
    serveUnder("");
    // A fixed clock lets the fifteen-minute windows be stepped in exact seconds.
    std::int64_t now = 1'800'000'000;
    clock::setNowForTesting([&now] { return now; });
    auto body = [](const std::string& user, const std::string& pass) {
        return R"({"username":")" + user + R"(","password":")" + pass + R"("})";
    };
    auto loginFrom = [&](const std::string& ip, const std::string& user, const std::string& pass) {
        // The last argument is the client address that the failure counts are kept by.
        return call(*routes_, "POST", "/admin/api/login", {}, body(user, pass), ip);
    };
    const std::string tooMany = R"({"error":"登录失败次数过多，请稍后再试"})";

    // One address guessing five names, then refused even with the right password.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(loginFrom("198.51.100.1", "guess" + std::to_string(i), "x").status, 401);
    auto byAddress = loginFrom("198.51.100.1", "admin", "right");
    EXPECT_EQ(byAddress.status, 429);
    // 900 seconds is the full fifteen-minute window, because the refusal comes at the same instant
    // as the failures.
    EXPECT_EQ(byAddress.headers["retry-after"], "900");
    EXPECT_EQ(byAddress.body, tooMany);
    EXPECT_EQ(loginFrom("198.51.100.2", "admin", "right").status, 200) << "another address is not affected";

    // Five addresses guessing one account's password cannot lock its owner out: the right
    // password from another address logs in, however the name is spelled.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(loginFrom("203.0.113." + std::to_string(i), "admin", "wrong").status, 401);
    // Each of the five addresses failed once, so neither counter is full; "ADMIN" logs in as
    // "admin".
    EXPECT_EQ(loginFrom("203.0.113.50", "ADMIN", "right").status, 200);

    // One address guessing one account: refused there for that account.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(loginFrom("203.0.113.60", "admin", "wrong").status, 401);
    // The five failures were for "admin", yet "ADMIN" is refused, so the per-pair count ignores
    // the case of the name.
    auto byPair = loginFrom("203.0.113.60", "ADMIN", "right");
    EXPECT_EQ(byPair.status, 429);
    EXPECT_EQ(byPair.headers["retry-after"], "900");
    EXPECT_EQ(byPair.body, tooMany);
    EXPECT_EQ(loginFrom("203.0.113.61", "other", "other-pw").status, 200) << "another account is not affected";

    // Refusals are not failures: the windows end fifteen minutes after the failures.
    now += 600;
    // Worked example: failures at T and a request at T+600 give 900 - 600 = 300; the refusals at T
    // and T+600 did not restart the window.
    EXPECT_EQ(loginFrom("203.0.113.60", "admin", "right").headers["retry-after"], "300");
    now += 300;
    EXPECT_EQ(loginFrom("203.0.113.60", "admin", "right").status, 200);
    EXPECT_EQ(loginFrom("198.51.100.1", "admin", "right").status, 200);
}

TEST_F(Admin, GuardRefusesMissingUnknownAndExpiredSessions) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "pw"));
    serveUnder("");
    std::int64_t now = 1'800'000'000;
    clock::setNowForTesting([&now] { return now; });
    auto ok = login(R"({"username":"admin","password":"pw"})");
    ASSERT_EQ(ok.status, 200);
    // The prefix {"token":" is 10 characters long, so the 48 hex digits start at offset 10.
    const std::string token = ok.body.substr(10, 48);

    const std::string refused = R"({"error":"未登录或会话过期"})";
    auto noHeader = guarded("");
    EXPECT_EQ(noHeader.status, 401);
    EXPECT_EQ(noHeader.body, refused);
    auto unknown = guarded(std::string(48, 'a'));
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.body, refused);

    // The session still passes exactly kSessionSeconds after login and is refused one second
    // later.
    now += kSessionSeconds;  // the last valid second
    EXPECT_EQ(guarded(token).status, 200);
    now += 1;
    auto expired = guarded(token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, refused);

    // Every guarded route is behind the same check.
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/admin/api/providers"}, {"DELETE", "/admin/api/providers/x"}, {"GET", "/admin/api/models"},
        {"POST", "/admin/api/models"},    {"DELETE", "/admin/api/models/x"},    {"GET", "/admin/api/endpoints"},
        {"POST", "/admin/api/endpoints"}, {"DELETE", "/admin/api/endpoints/1"}, {"POST", "/admin/api/publish"},
        {"GET", "/admin/api/versions"},   {"GET", "/admin/api/stats"},
    };
    // The token has expired by now, so every route must give the same 401 and body as the provider
    // list did.
    for (auto [method, path] : routes) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto r = call(*routes_, method, path, {{"X-Ombrix-Admin", token}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, refused);
    }
}

TEST_F(Admin, RoutesLiveUnderThePrefix) {
    ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "pw"));
    // A model row, so that the model page for some-slug exists and answers 200.
    ASSERT_TRUE(db_->exec(Ctx::background(),
                          "INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, context_window, "
                          "max_output, notes, enabled) VALUES ('m', 'some-slug', 'Some', 'qwen', '[\"chat\"]', '[]', "
                          "4096, 1024, '', 1)"));
    serveUnder("/ombrix");

    // Each page under the prefix, trailing slash included, must be found.
    for (const char* page : {"/ombrix/", "/ombrix/admin/", "/ombrix/models", "/ombrix/model/some-slug"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(this->page(page).status, 200);
    }

    // A GET without the trailing slash is redirected with 301 to the slash form.
    auto admin = call(*routes_, "GET", "/ombrix/admin");
    EXPECT_EQ(admin.status, 301);
    EXPECT_EQ(admin.headers["location"], "/ombrix/admin/");
    auto home = call(*routes_, "GET", "/ombrix");
    EXPECT_EQ(home.status, 301);
    EXPECT_EQ(home.headers["location"], "/ombrix/");
    // A POST with an extra trailing slash gets 307, which keeps the method and body on the
    // redirect, pointing to the path without the slash.
    auto post = call(*routes_, "POST", "/ombrix/admin/api/login/", {}, R"({"username":"admin","password":"pw"})");
    EXPECT_EQ(post.status, 307);
    EXPECT_EQ(post.headers["location"], "/ombrix/admin/api/login");

    // With a prefix, the same paths at the root are 404, as are unknown pages and a method the
    // path does not take.
    EXPECT_EQ(call(*routes_, "GET", "/models").status, 404);
    EXPECT_EQ(call(*routes_, "GET", "/admin/").status, 404);
    EXPECT_EQ(call(*routes_, "POST", "/admin/api/login", {}, "{}").status, 404);
    EXPECT_EQ(call(*routes_, "GET", "/ombrix/no-such-page").status, 404);
    EXPECT_EQ(call(*routes_, "DELETE", "/ombrix/models").status, 404);

    EXPECT_EQ(call(*routes_, "POST", "/ombrix/admin/api/login", {}, R"({"username":"admin","password":"pw"})").status,
              200);
    // The guard applies under the prefix too: no token gives 401.
    EXPECT_EQ(call(*routes_, "GET", "/ombrix/admin/api/providers").status, 401);
}

TEST_F(Admin, RoutesAtTheRootWithoutAPrefix) {
    serveUnder("");
    // With an empty base the pages answer at the root, and the prefixed path is then 404.
    EXPECT_EQ(page("/").status, 200);
    EXPECT_EQ(page("/admin/").status, 200);
    auto admin = call(*routes_, "GET", "/admin");
    EXPECT_EQ(admin.status, 301);
    EXPECT_EQ(admin.headers["location"], "/admin/");
    EXPECT_EQ(call(*routes_, "GET", "/ombrix/").status, 404);
}
