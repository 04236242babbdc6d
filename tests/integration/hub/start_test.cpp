// The real executable's hub start-up against a real MariaDB: console lines, the first
// administrator across restarts, fatal stops, and a login over real HTTP.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "hub_fixture.hpp"
#include "support/child_process.hpp"

using namespace hubtest;
using ombrix::testing::ChildProcess;
using ombrix::testing::requestWhenListening;

namespace {

// The test's environment without a first password of its own, plus `extra`.
std::vector<std::string> hubEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    const std::string_view skip = "OMBRIX_ADMIN_PASSWORD=";
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind(skip, 0) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The hub as a child process, run from the source tree so web/ and deploy/ resolve, its
// stdout and stderr read through one pipe.
ChildProcess::Options hubOptions(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {OMBRIX_BINARY, "hub"});
    return {.argv = std::move(args), .cwd = OMBRIX_SOURCE_DIR, .environment = hubEnvironment(env)};
}
ChildProcess startHub(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return ChildProcess(hubOptions(std::move(args), env));
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string loginRequest(const std::string& body) {
    return "POST /admin/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// A loopback port bound and never listened on: a connection to it is refused for as long as
// this lives, whatever else runs meanwhile.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    RefusingPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() { close(fd); }
};

class HubStart : public TestDatabase {};

TEST_F(HubStart, FirstAdministratorSurvivesARestartWithOtherOptions) {
    // Port 0: the system picks a free port; the start line shows the address as given.
    const std::string addr = "127.0.0.1:0";
    {
        ChildProcess hub = startHub({"-addr", addr, "-dsn", dsn_, "-admin", "boss", "-admin-password", "Sekr1t-first"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动：" + addr)) << hub.out();
        const int port = hub.listeningPort();
        ASSERT_GT(port, 0) << hub.out();
        EXPECT_NE(hub.out().find("[OK] MySQL 已连接"), std::string::npos);
        EXPECT_NE(hub.out().find("[OK] 数据库迁移完成"), std::string::npos);
        EXPECT_NE(hub.out().find("boss"), std::string::npos) << "the ready line names the administrator";
        EXPECT_EQ(hub.out().find("Sekr1t-first"), std::string::npos) << hub.out();

        auto ok = parseReply(
            requestWhenListening(port, loginRequest(R"({"username":"boss","password":"Sekr1t-first"})")));
        EXPECT_EQ(ok.status, 200) << ok.body;
        auto bad = parseReply(requestWhenListening(port, loginRequest(R"({"username":"boss","password":"nope"})")));
        EXPECT_EQ(bad.status, 401);
        hub.waitFor("/admin/api/login", std::chrono::seconds(5));
        EXPECT_NE(hub.out().find("/admin/api/login"), std::string::npos) << "one access line per request";
        EXPECT_EQ(hub.out().find("Sekr1t-first"), std::string::npos);
    }
    {
        ChildProcess hub = startHub(
            {"-addr", addr, "-dsn", dsn_, "-admin", "other", "-admin-password", "Sekr1t-second"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
        const int port = hub.listeningPort();
        ASSERT_GT(port, 0) << hub.out();
        EXPECT_EQ(hub.out().find("Sekr1t-second"), std::string::npos) << hub.out();
        auto old = parseReply(
            requestWhenListening(port, loginRequest(R"({"username":"boss","password":"Sekr1t-first"})")));
        EXPECT_EQ(old.status, 200) << old.body;
    }
    auto rows = db_->query(Ctx::background(), "SELECT username FROM ox_admin");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text(0), "boss");
}

// Every local user can read a process's arguments for as long as it runs: the password
// given as an option is blanked there once read, and the environment can carry it instead.
TEST_F(HubStart, FirstPasswordStaysOffTheCommandLine) {
    const std::string addr = "127.0.0.1:0";
    {
        ChildProcess hub = startHub({"-addr", addr, "-dsn", dsn_, "-admin", "boss", "-admin-password", "Sekr1t-argv"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
        const int port = hub.listeningPort();
        const std::string cmdline = readWhole("/proc/" + std::to_string(hub.pid()) + "/cmdline");
        EXPECT_NE(cmdline.find("-admin-password"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("Sekr1t-argv"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("Sekr1t"), std::string::npos) << cmdline;
        auto ok = parseReply(
            requestWhenListening(port, loginRequest(R"({"username":"boss","password":"Sekr1t-argv"})")));
        EXPECT_EQ(ok.status, 200) << ok.body;
    }
    ASSERT_TRUE(db_->exec(Ctx::background(), "DELETE FROM ox_admin"));
    {
        ChildProcess hub = startHub({"-addr", addr, "-dsn", dsn_, "-admin", "envboss"},
                                    {"OMBRIX_ADMIN_PASSWORD=Sekr1t-env"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
        const int port = hub.listeningPort();
        EXPECT_EQ(hub.out().find("Sekr1t-env"), std::string::npos) << hub.out();
        auto ok = parseReply(
            requestWhenListening(port, loginRequest(R"({"username":"envboss","password":"Sekr1t-env"})")));
        EXPECT_EQ(ok.status, 200) << ok.body;
    }
    // An option given as well wins over the environment.
    ASSERT_TRUE(db_->exec(Ctx::background(), "DELETE FROM ox_admin"));
    {
        ChildProcess hub = startHub({"-addr", addr, "-dsn", dsn_, "-admin", "both", "-admin-password=Sekr1t-opt"},
                                    {"OMBRIX_ADMIN_PASSWORD=Sekr1t-env"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
        const int port = hub.listeningPort();
        auto ok = parseReply(
            requestWhenListening(port, loginRequest(R"({"username":"both","password":"Sekr1t-opt"})")));
        EXPECT_EQ(ok.status, 200) << ok.body;
    }
}

TEST_F(HubStart, FatalStops) {
    const RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {"empty table and no password", {"-addr", "127.0.0.1:0", "-dsn", dsn_}, "[FATAL] 管理员初始化失败: "},
        {"unreachable server",
         {"-dsn", "root:Sekr1t-dsn@tcp(127.0.0.1:" + std::to_string(refusing.port) + ")/ombrix"},
         "[FATAL] ombrix hub: MySQL 连接失败: "},
        {"malformed connection string", {"-dsn", "root:Sekr1t-dsn@tcp(127.0.0.1:1)"}, "[FATAL] invalid DSN: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess hub = startHub(c.args);
        EXPECT_EQ(hub.wait(std::chrono::seconds(90)), 1) << hub.out();
        EXPECT_NE(hub.out().find(c.line), std::string::npos) << hub.out();
        EXPECT_EQ(hub.out().find("Sekr1t"), std::string::npos) << hub.out();
    }
}

TEST_F(HubStart, BusyAddressEndsTheProcess) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    ChildProcess hub = startHub({"-addr", addr, "-dsn", dsn_, "-admin-password", "pw"});
    EXPECT_EQ(hub.wait(std::chrono::seconds(90)), 1) << hub.out();
    EXPECT_NE(hub.out().find("[FATAL] Hub 退出: "), std::string::npos) << hub.out();
    close(s);
}

// Views answered before a stop are all in the log once the hub has stopped: SIGTERM and
// SIGINT close the listener, write the queued views and end the process with status 0.
TEST_F(HubStart, StopSignalWritesEveryQueuedViewAndExitsZero) {
    struct Case {
        int sig;
        const char* path;
        int views;
    };
    for (const Case& c : {Case{SIGTERM, "/faq", 37}, Case{SIGINT, "/about", 5}}) {
        SCOPED_TRACE(c.path);
        ChildProcess hub = startHub({"-addr", "127.0.0.1:0", "-dsn", dsn_, "-admin-password", "pw"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
        const int port = hub.listeningPort();
        ASSERT_GT(port, 0) << hub.out();
        const std::string request = std::string("GET ") + c.path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        for (int i = 0; i < c.views; ++i) {
            auto r = parseReply(requestWhenListening(port, request));
            ASSERT_EQ(r.status, 200) << r.body;
        }
        hub.signal(c.sig);
        EXPECT_EQ(hub.wait(std::chrono::seconds(30)), 0) << hub.out();
        EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_visit_log WHERE path = ?", {c.path}), c.views);
    }
}

// Three hubs started at the same moment on one empty database: they take turns at the
// start-up work, so all three come up, on one key pair, with the one first version.
TEST_F(HubStart, HubsStartingTogetherShareOneSetUp) {
    std::vector<std::unique_ptr<ChildProcess>> hubs;
    for (int i = 0; i < 3; ++i) {
        hubs.push_back(std::make_unique<ChildProcess>(
            hubOptions({"-addr", "127.0.0.1:0", "-dsn", dsn_, "-admin-password", "pw"})));
    }
    int published = 0;
    for (auto& started : hubs) {
        ChildProcess& hub = *started;
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动", std::chrono::seconds(120))) << hub.out();
        EXPECT_EQ(hub.out().find("[FATAL]"), std::string::npos) << hub.out();
        EXPECT_EQ(hub.out().find("[WARN]"), std::string::npos) << hub.out();
        if (hub.out().find("[OK] 已发布目录 v") != std::string::npos) ++published;
    }
    EXPECT_EQ(published, 1) << "exactly one hub made the first version";
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_catalog_versions"), 1);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_admin"), 1);
    EXPECT_EQ(countQuery(*db_, "SELECT COUNT(*) FROM ox_settings WHERE k IN ('catalog_pubkey', 'catalog_privkey')"), 2);
    // Every hub serves that version with the stored key.
    auto pub = db_->queryRow(Ctx::background(), "SELECT v FROM ox_settings WHERE k = 'catalog_pubkey'");
    ASSERT_TRUE(pub && *pub);
    for (auto& hub : hubs) {
        auto r = parseReply(
            requestWhenListening(hub->listeningPort(),
                                 "GET /api/catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("\"pubkey\":\"" + (*pub)->text(0) + "\""), std::string::npos) << r.body;
    }
}

// A dead server first in the list: the start goes on with the next and says which, without
// its password.
TEST_F(HubStart, StartMovesPastADeadServerInTheList) {
    const RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    const std::string dead = "root:Sekr1t-dead@tcp(127.0.0.1:" + std::to_string(refusing.port) + ")/" + name_;
    // A second dead entry after the live one is never tried.
    ChildProcess hub = startHub(
        {"-addr", "127.0.0.1:0", "-dsn", dead, "-dsn-fallback", dsn_ + " " + dead, "-admin-password", "pw"});
    ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动", std::chrono::seconds(90))) << hub.out();
    EXPECT_NE(hub.out().find("[WARN] MySQL 连接失败（"), std::string::npos) << hub.out();
    EXPECT_NE(hub.out().find("），已切换到 " + redactDsn(dsn_) + "\n"), std::string::npos) << hub.out();
    EXPECT_LT(hub.out().find("已切换到"), hub.out().find("[OK] MySQL 已连接")) << "before the start goes on";
    EXPECT_EQ(hub.out().find("Sekr1t"), std::string::npos) << hub.out();

    // Every server of the list dead: the start ends as with one.
    ChildProcess none = startHub({"-dsn", dead, "-dsn-fallback", dead + " " + dead});
    EXPECT_EQ(none.wait(std::chrono::seconds(90)), 1) << none.out();
    EXPECT_NE(none.out().find("[FATAL] ombrix hub: MySQL 连接失败: "), std::string::npos) << none.out();
    EXPECT_EQ(none.out().find("Sekr1t"), std::string::npos) << none.out();
}
