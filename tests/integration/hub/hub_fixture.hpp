// Shared by the hub's integration tests: a throw-away database on the test MariaDB
// (OMBRIX_TEST_DSN, set by scripts/test.sh), requests through the route table in
// memory, and the real executable as a child process.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/clock.hpp"
#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "hub/sessions.hpp"
#include "net/exchange.hpp"
#include "net/routes.hpp"

namespace hubtest {

using namespace ombrix;
using namespace ombrix::hub;

inline const char* testDsn() {
    const char* dsn = std::getenv("OMBRIX_TEST_DSN");
    return dsn && *dsn ? dsn : nullptr;
}

// A connection string for `database` on the same server as the test DSN.
inline std::string dsnFor(const std::string& database) {
    auto cfg = parseDsn(testDsn()).value();
    std::string userinfo = cfg.user + (cfg.password.empty() ? "" : ":" + cfg.password);
    return userinfo + "@tcp(" + cfg.host + ":" + std::to_string(cfg.port) + ")/" + database +
           "?charset=utf8mb4&parseTime=true";
}

// Each test gets a database of its own, so tests may run in parallel against one server.
class TestDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testDsn()) GTEST_SKIP() << "OMBRIX_TEST_DSN is not set (scripts/test.sh starts MariaDB and sets it)";
        auto server = OpenDB(testDsn());
        ASSERT_TRUE(server) << server.error().text;
        server_ = std::move(*server);
        name_ = "ombrix_t_" + crypto::randHex(6);
        // The name is generated here, never taken from input; identifiers cannot be bound.
        auto made = server_->exec(Ctx::background(), "CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
        ASSERT_TRUE(made) << made.error().text;
        dsn_ = dsnFor(name_);
        auto db = OpenDB(dsn_);
        ASSERT_TRUE(db) << db.error().text;
        db_ = std::move(*db);
    }

    void TearDown() override {
        db_.reset();
        if (server_ && !name_.empty()) (void)server_->exec(Ctx::background(), "DROP DATABASE IF EXISTS " + name_);
    }

    // The schema as a starting hub makes it: the catalog tables, the sessions table and
    // the failed-login table.
    void migrate() {
        auto r = Migrate(Ctx::background(), *db_);
        ASSERT_TRUE(r) << r.error().text;
        auto sessions = MigrateSessions(Ctx::background(), *db_);
        ASSERT_TRUE(sessions) << sessions.error().text;
        auto failures = MigrateLoginFailures(Ctx::background(), *db_);
        ASSERT_TRUE(failures) << failures.error().text;
    }

    // A token of a stored administrator session, as a login makes one.
    std::string openSession() {
        auto token = CreateSession(Ctx::background(), *db_, "admin", clock::now(), kSessionSeconds);
        EXPECT_TRUE(token) << token.error().text;
        return token ? *token : std::string();
    }

    std::shared_ptr<Pool> server_;  // on the test DSN's own database, for set-up only
    std::shared_ptr<Pool> db_;
    std::string name_;
    std::string dsn_;
};

// ---------------------------------------------------------------- in-memory requests

class Capture final : public net::Transport {
public:
    net::awaitable<bool> write(std::string data) override {
        out += data;
        co_return true;
    }
    std::string out;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

inline Reply parseReply(const std::string& raw) {
    Reply r;
    auto headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    r.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
    auto lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next + 2;
    }
    return r;
}

inline net::awaitable<void> serveOne(const net::Routes& routes, std::shared_ptr<net::Exchange> ex) {
    co_await routes.serve(*ex);
}

// Runs one request through the route table on a private io_context, to its end, as if it
// came from `remoteIP`.
inline Reply call(const net::Routes& routes, std::string method, std::string target,
                  std::vector<net::Header> headers = {}, std::string body = {}, std::string remoteIP = "127.0.0.1") {
    auto capture = std::make_shared<Capture>();
    auto ex = std::make_shared<net::Exchange>(capture, std::move(method), std::move(target), std::move(headers),
                                              std::move(body), std::move(remoteIP));
    boost::asio::io_context io;
    auto run = [&routes, ex] { return serveOne(routes, ex); };
    boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
    io.run_for(std::chrono::seconds(30));
    return parseReply(capture->out);
}

}  // namespace hubtest
