// Failed-login counts in the store: the sliding window as the store keeps it, and two hubs
// on one database (each with its own connections, as two processes behind a balancer)
// refusing alike.
#include <algorithm>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "hub/accounts.hpp"
#include "hub/handlers.hpp"
#include "hub/login_limits.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

constexpr std::int64_t kT0 = 1'800'000'000;
const std::string kTooMany = R"({"error":"登录失败次数过多，请稍后再试"})";

std::string loginBody(const std::string& user, const std::string& pass) {
    return R"({"username":")" + user + R"(","password":")" + pass + R"("})";
}

}  // namespace

class LoginFailures : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
        ASSERT_TRUE(EnsureAdmin(Ctx::background(), *db_, "admin", "right"));
        clock::setNowForTesting([this] { return now_; });
        // Each hub on connections of its own.
        for (auto* hub : {&hubA_, &hubB_}) {
            auto pool = OpenDB(dsn_);
            ASSERT_TRUE(pool) << pool.error().text;
            hub->db = std::move(*pool);
        }
        RegisterRoutes(hubA_, routesA_, nullptr);
        RegisterRoutes(hubB_, routesB_, nullptr);
    }
    void TearDown() override {
        clock::setNowForTesting({});
        TestDatabase::TearDown();
    }

    Reply loginOn(net::Routes& routes, const std::string& ip, const std::string& user, const std::string& pass) {
        return call(routes, "POST", "/admin/api/login", {}, loginBody(user, pass), ip);
    }
    std::int64_t rows(const std::string& where = "1") {
        return countQuery(*db_, "SELECT COUNT(*) FROM ox_login_failures WHERE " + where);
    }

    std::int64_t now_ = kT0;
    Server hubA_, hubB_;
    net::Routes routesA_, routesB_;
};

// The window of one key as the store keeps it, with the same answers on every pool.
TEST_F(LoginFailures, StoreKeepsASlidingWindowPerKindAndKey) {
    const FailureCounts counts(5, 900, 5);  // the name's own bound as small as the others, to see its window
    const Ctx ctx = Ctx::background();
    Pool& a = *hubA_.db;
    Pool& b = *hubB_.db;
    auto blocked = [&](Pool& p, FailureKind k, const std::string& key, std::int64_t at) {
        auto r = counts.blockedFor(ctx, p, k, key, at);
        EXPECT_TRUE(r) << r.error().text;
        return r ? *r : -1;
    };

    // Five at one moment, written through two pools: refused for the whole window on both.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(counts.recordFailure(ctx, i % 2 ? a : b, FailureKind::address, "203.0.113.7", kT0));
        if (i < 4) {
            EXPECT_EQ(blocked(a, FailureKind::address, "203.0.113.7", kT0), 0) << "failure " << i + 1;
        }
    }
    EXPECT_EQ(blocked(a, FailureKind::address, "203.0.113.7", kT0), 900);
    EXPECT_EQ(blocked(b, FailureKind::address, "203.0.113.7", kT0 + 899), 1);
    EXPECT_EQ(blocked(b, FailureKind::address, "203.0.113.7", kT0 + 900), 0) << "the window has passed";
    EXPECT_EQ(blocked(a, FailureKind::name, "203.0.113.7", kT0), 0) << "an address and a name never share a count";
    EXPECT_EQ(blocked(a, FailureKind::address, "203.0.113.8", kT0), 0) << "each key counts on its own";

    // Spread out: refused until the oldest of the last five leaves the window.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(counts.recordFailure(ctx, a, FailureKind::name, "Admin", kT0 + 100 * i));
    EXPECT_EQ(blocked(b, FailureKind::name, "Admin", kT0 + 400), 500);
    EXPECT_EQ(blocked(b, FailureKind::name, "admin", kT0 + 400), 0) << "a name is counted as it is spelled";
    EXPECT_EQ(blocked(b, FailureKind::name, "Admin", kT0 + 900), 0);
    ASSERT_TRUE(counts.recordFailure(ctx, b, FailureKind::name, "Admin", kT0 + 900));
    EXPECT_EQ(blocked(a, FailureKind::name, "Admin", kT0 + 900), 100)
        << "the failure at +100 is now the oldest of five";

    // Recording swept every row out of its window (the five at kT0); a success starts afresh.
    EXPECT_EQ(rows("kind = 'address'"), 0);
    ASSERT_TRUE(counts.clear(ctx, a, FailureKind::name, "Admin"));
    EXPECT_EQ(blocked(b, FailureKind::name, "Admin", kT0 + 900), 0);
    EXPECT_EQ(rows(), 0);

    // Keys are stored as their SHA-256 only, whatever bytes they hold.
    const std::string odd = std::string("\xff\xfe name ") + std::string(300, 'x');
    ASSERT_TRUE(counts.recordFailure(ctx, a, FailureKind::name, odd, kT0 + 1000));
    const auto digest = crypto::sha256(odd);
    EXPECT_EQ(rows("kind = 'name' AND key_hash = '" + crypto::toHex(digest.data(), digest.size()) +
                   "' AND failed_at = " + std::to_string(kT0 + 1000) +
                   " AND expires_at = " + std::to_string(kT0 + 1900)),
              1);
}

// Failed logins through two hubs add up, a success on either starts afresh, and the refusal
// ends for both when the window passes.
TEST_F(LoginFailures, TwoHubsOnOneDatabaseCountTogether) {
    // One address guessing names on both hubs in turn: three on A, two on B.
    for (int i = 0; i < 5; ++i) {
        auto r = loginOn(i % 2 ? routesB_ : routesA_, "198.51.100.1", "guess" + std::to_string(i), "x");
        EXPECT_EQ(r.status, 401) << "failure " << i + 1;
    }
    for (auto* routes : {&routesA_, &routesB_}) {
        auto refused = loginOn(*routes, "198.51.100.1", "admin", "right");
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.headers["retry-after"], "900");
        EXPECT_EQ(refused.body, kTooMany);
    }
    EXPECT_EQ(loginOn(routesB_, "198.51.100.2", "admin", "right").status, 200) << "another address is not affected";

    // One account guessed from five addresses over both hubs: each address is refused on
    // its own, but the administrator logs in from a fresh address, however the name is spelled.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(loginOn(i % 2 ? routesA_ : routesB_, "203.0.113." + std::to_string(i), "admin", "wrong").status, 401);
    }
    EXPECT_EQ(loginOn(routesA_, "203.0.113.50", "ADMIN", "right").status, 200);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(loginOn(routesB_, "203.0.113.51", "admin", "wrong").status, 401) << "failure " << i + 1;
    }
    auto refused = loginOn(routesA_, "203.0.113.51", "ADMIN", "right");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, kTooMany);

    // The windows end fifteen minutes after the failures, on both hubs.
    now_ += 600;
    EXPECT_EQ(loginOn(routesA_, "203.0.113.51", "admin", "right").headers["retry-after"], "300");
    now_ += 300;
    EXPECT_EQ(loginOn(routesA_, "203.0.113.51", "admin", "right").status, 200);
    EXPECT_EQ(loginOn(routesB_, "198.51.100.1", "admin", "right").status, 200);

    // A success on one hub starts the count afresh for the other: four failures, a good
    // login on A, and four more on B are still allowed; the fifth after that is not.
    auto failOn = [&](net::Routes& routes, int n) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(loginOn(routes, "192.0.2.9", "admin", "wrong").status, 401);
    };
    failOn(routesB_, 4);
    EXPECT_EQ(loginOn(routesA_, "192.0.2.9", "admin", "right").status, 200);
    failOn(routesB_, 4);
    EXPECT_EQ(loginOn(routesA_, "192.0.2.9", "admin", "right").status, 200);
    EXPECT_EQ(rows("kind <> 'name'"), 0)
        << "the good logins removed their address's and pair's rows; the older ones were swept";
    EXPECT_EQ(rows("kind = 'name'"), 8) << "the name keeps its failures, only a good login's own count is taken back";
    failOn(routesA_, 5);
    EXPECT_EQ(loginOn(routesB_, "192.0.2.9", "admin", "right").status, 429);
}

// Wrong passwords sent all at once are counted before any is checked: exactly the limit of
// them get an answer, the rest are refused, on one hub or spread over two; afterwards the
// administrator still logs in from another address.
TEST_F(LoginFailures, ParallelGuessesGetExactlyTheLimitOfAnswers) {
    for (const int parallel : {10, 20}) {
        SCOPED_TRACE(parallel);
        const std::string address = "198.51.100." + std::to_string(parallel);
        boost::asio::io_context io;
        std::vector<std::shared_ptr<Capture>> out;
        for (int i = 0; i < parallel; ++i) {
            auto capture = std::make_shared<Capture>();
            out.push_back(capture);
            auto ex = std::make_shared<net::Exchange>(capture, "POST", "/admin/api/login", std::vector<net::Header>{},
                                                      loginBody("admin", "wrong" + std::to_string(i)), address);
            net::Routes& routes = i % 2 ? routesB_ : routesA_;
            auto run = [&routes, ex] { return serveOne(routes, ex); };
            boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
        }
        io.run_for(std::chrono::seconds(60));
        int answered = 0, refused = 0;
        for (const auto& c : out) {
            const int status = parseReply(c->out).status;
            answered += status == 401;
            refused += status == 429;
        }
        EXPECT_EQ(answered, 5);
        EXPECT_EQ(refused, parallel - 5);
        EXPECT_EQ(loginOn(routesA_, address, "admin", "right").status, 429);
        EXPECT_EQ(loginOn(routesB_, "2001:db8:7::1", "admin", "right").status, 200);
    }
}

// The account name over all addresses has a bound of its own, far above one address's:
// reaching it refuses the name everywhere (with a warning in the log) and nothing else.
TEST_F(LoginFailures, NameBoundOverAllAddresses) {
    const FailureCounts counts(2, 900, 6);
    const Ctx ctx = Ctx::background();
    for (int i = 0; i < 6; ++i) {
        auto r = counts.reserve(ctx, *db_, "192.0.2." + std::to_string(i), "admin", kT0);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->wait, 0) << "attempt " << i + 1;
        EXPECT_EQ(r->rows.size(), 3u) << "address, pair and name each counted";
    }
    auto r = counts.reserve(ctx, *db_, "192.0.2.99", "admin", kT0 + 10);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->wait, 890);
    EXPECT_TRUE(r->nameBound);
    EXPECT_TRUE(r->rows.empty()) << "a refused attempt writes nothing";
    r = counts.reserve(ctx, *db_, "192.0.2.99", "other", kT0 + 10);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->wait, 0) << "another name from the same address";
    // Taking an attempt back removes exactly its rows.
    const auto before = rows();
    ASSERT_TRUE(counts.release(ctx, *db_, *r));
    EXPECT_EQ(rows(), before - 3);

    // The pair is refused after the small limit even when the address is not: another
    // name keeps the address's count below, then the pair reaches it.
    const FailureCounts pairs(3, 900, 100);
    ASSERT_TRUE(pairs.reserve(ctx, *db_, "192.0.2.200", "admin", kT0));
    ASSERT_TRUE(pairs.reserve(ctx, *db_, "192.0.2.200", "admin", kT0));
    ASSERT_TRUE(pairs.clear(ctx, *db_, FailureKind::address, "192.0.2.200"));
    ASSERT_TRUE(pairs.reserve(ctx, *db_, "192.0.2.200", "admin", kT0));
    r = pairs.reserve(ctx, *db_, "192.0.2.200", "admin", kT0);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->wait, 900);
    EXPECT_FALSE(r->nameBound);
    r = pairs.reserve(ctx, *db_, "192.0.2.200", "guest", kT0);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->wait, 0);
}

// A password over 1 KiB is refused as a bad request before it is hashed or counted.
TEST_F(LoginFailures, OverlongPasswordIsRefusedUnhashed) {
    EXPECT_EQ(loginOn(routesA_, "192.0.2.77", "admin", std::string(1025, 'p')).status, 400);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(loginOn(routesA_, "192.0.2.77", "admin", std::string(1024, 'p')).status, 401);
    EXPECT_EQ(rows(), 3);
    auto made = EnsureAdmin(Ctx::background(), *db_, "other", std::string(1025, 'p'));
    EXPECT_TRUE(made) << "an existing account makes the start-up values unused";
}

// The table comes from its own step of the start-up, keyed for the reads it serves.
TEST_F(LoginFailures, TableIsIndexedForItsReadsAndSweep) {
    auto keys = db_->query(Ctx::background(),
                           "SELECT index_name, GROUP_CONCAT(column_name ORDER BY seq_in_index) "
                           "FROM information_schema.statistics WHERE table_schema = DATABASE() "
                           "AND table_name = 'ox_login_failures' GROUP BY index_name ORDER BY index_name");
    ASSERT_TRUE(keys) << keys.error().text;
    std::vector<std::string> got;
    for (const auto& k : *keys) got.push_back(k.text(0) + "(" + k.text(1) + ")");
    std::sort(got.begin(), got.end());  // in byte order, whatever the server's collation
    EXPECT_EQ(got, (std::vector<std::string>{"PRIMARY(id)", "idx_ox_login_failures_expiry(expires_at)",
                                             "idx_ox_login_failures_key(kind,key_hash,failed_at)"}));
    EXPECT_EQ(countQuery(*db_,
                         "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                         "AND table_name = 'ox_login_keys'"),
              1);
    ASSERT_TRUE(MigrateLoginFailures(Ctx::background(), *db_)) << "a second run keeps the table";
}
