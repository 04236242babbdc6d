// The real executable's hub start-up against a real MariaDB: console lines, the first
// administrator across restarts, fatal stops, and a login over real HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "hub_fixture.hpp"

extern char** environ;

using namespace hubtest;

namespace {

// The hub as a child process, its stdout and stderr read through one pipe. Ended by its
// own PID when the test is done with it.
class HubProcess {
public:
    explicit HubProcess(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addchdir_np(&fa, OMBRIX_SOURCE_DIR);  // web/ and deploy/ resolve from here
        args.insert(args.begin(), {OMBRIX_BINARY, "hub"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, OMBRIX_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~HubProcess() {
        stop();
        if (out_ >= 0) close(out_);
    }

    // Reads output until `marker` appears, the process ends, or `limit` passes.
    bool waitFor(std::string_view marker, std::chrono::seconds limit = std::chrono::seconds(90)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(marker) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!readSome(200)) return output_.find(marker) != std::string::npos;
        }
        return true;
    }

    // Waits (bounded) for the process to end by itself; its exit status, or nullopt.
    std::optional<int> exitStatus(std::chrono::seconds limit = std::chrono::seconds(90)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            readSome(100);
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                while (readSome(0)) {
                }
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    const std::string& output() const { return output_; }

private:
    // False once the pipe is closed.
    bool readSome(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return true;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        return n < 0 && errno == EAGAIN;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

// A port that was free a moment ago.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// One HTTP/1.1 request over loopback; the raw answer ("" when nothing came back). The
// ready line is printed just before the listener opens, so connecting is retried briefly.
std::string httpRequest(int port, const std::string& request) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        close(s);
        s = -1;
        usleep(100'000);
    }
    if (s < 0) return {};
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(s);
    return out;
}

std::string loginRequest(const std::string& body) {
    return "POST /admin/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

class HubStart : public TestDatabase {};

TEST_F(HubStart, FirstAdministratorSurvivesARestartWithOtherOptions) {
    const int port = freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    {
        HubProcess hub({"-addr", addr, "-dsn", dsn_, "-admin", "boss", "-admin-password", "Sekr1t-first"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动：" + addr)) << hub.output();
        EXPECT_NE(hub.output().find("[OK] MySQL 已连接"), std::string::npos);
        EXPECT_NE(hub.output().find("[OK] 数据库迁移完成"), std::string::npos);
        EXPECT_NE(hub.output().find("boss"), std::string::npos) << "the ready line names the administrator";
        EXPECT_EQ(hub.output().find("Sekr1t-first"), std::string::npos) << hub.output();

        auto ok = parseReply(httpRequest(port, loginRequest(R"({"username":"boss","password":"Sekr1t-first"})")));
        EXPECT_EQ(ok.status, 200) << ok.body;
        auto bad = parseReply(httpRequest(port, loginRequest(R"({"username":"boss","password":"nope"})")));
        EXPECT_EQ(bad.status, 401);
        hub.waitFor("/admin/api/login", std::chrono::seconds(5));
        EXPECT_NE(hub.output().find("/admin/api/login"), std::string::npos) << "one access line per request";
        EXPECT_EQ(hub.output().find("Sekr1t-first"), std::string::npos);
    }
    {
        HubProcess hub({"-addr", addr, "-dsn", dsn_, "-admin", "other", "-admin-password", "Sekr1t-second"});
        ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.output();
        EXPECT_EQ(hub.output().find("Sekr1t-second"), std::string::npos) << hub.output();
        auto old = parseReply(httpRequest(port, loginRequest(R"({"username":"boss","password":"Sekr1t-first"})")));
        EXPECT_EQ(old.status, 200) << old.body;
    }
    auto rows = db_->query(Ctx::background(), "SELECT username FROM ox_admin");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().text(0), "boss");
}

TEST_F(HubStart, FatalStops) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {"empty table and no password", {"-addr", "127.0.0.1:0", "-dsn", dsn_}, "[FATAL] 管理员初始化失败: "},
        {"unreachable server",
         {"-dsn", "root:Sekr1t-dsn@tcp(127.0.0.1:" + std::to_string(freePort()) + ")/ombrix"},
         "[FATAL] ombrix hub: MySQL 连接失败: "},
        {"malformed connection string", {"-dsn", "root:Sekr1t-dsn@tcp(127.0.0.1:1)"}, "[FATAL] invalid DSN: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubProcess hub(c.args);
        EXPECT_EQ(hub.exitStatus(), 1) << hub.output();
        EXPECT_NE(hub.output().find(c.line), std::string::npos) << hub.output();
        EXPECT_EQ(hub.output().find("Sekr1t"), std::string::npos) << hub.output();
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

    HubProcess hub({"-addr", addr, "-dsn", dsn_, "-admin-password", "pw"});
    EXPECT_EQ(hub.exitStatus(), 1) << hub.output();
    EXPECT_NE(hub.output().find("[FATAL] Hub 退出: "), std::string::npos) << hub.output();
    close(s);
}
