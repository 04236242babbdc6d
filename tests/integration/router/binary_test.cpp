// The real executable: start-up lines, the kept unified key, signals, port failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Run {
    int status = -1;
    std::string out, err;
};

class Child {
public:
    Child(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
        pipe(outPipe_);
        pipe(errPipe_);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, outPipe_[1], 1);
        posix_spawn_file_actions_adddup2(&fa, errPipe_[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        args.insert(args.begin(), OMBRIX_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto& x : env) replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            if (!replaced) envStore.push_back(entry);
        }
        for (auto& e : env) envStore.push_back(e);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn(&pid_, OMBRIX_BINARY, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(outPipe_[1]);
        close(errPipe_[1]);
        fcntl(outPipe_[0], F_SETFL, O_NONBLOCK);
        fcntl(errPipe_[0], F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(outPipe_[0]);
        close(errPipe_[0]);
    }
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(outPipe_[0], buf, sizeof buf)) > 0) run.out.append(buf, n);
        while ((n = read(errPipe_[0], buf, sizeof buf)) > 0) run.err.append(buf, n);
    }
    // Waits (bounded) until stderr holds `text`.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            drain();
            if (run.err.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits (bounded) for the exit; false on timeout.
    bool waitExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                drain();
                return true;
            }
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void signal(int sig) { kill(pid_, sig); }
    Run run;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int outPipe_[2]{}, errPipe_[2]{};
};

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

class BinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ombrix-bin-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(BinaryTest, StartLinesKeyKeptAndCleanStop) {
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    std::string firstErr;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Child c(dir, {"router", "-addr", addr, "-open=false", "-hub", "http://127.0.0.1:1", "-sync", "1"});
        ASSERT_TRUE(c.waitFor("本地管理界面")) << c.run.err;
        const std::string& err = c.run.err;
        EXPECT_EQ(err.find("[OK] 已生成统一 API 密钥（管理界面可查看/重置）") != std::string::npos, round == 0);
        EXPECT_NE(err.find("[OK] 本地路由器 SQLite 就绪：ombrix-router.db"), std::string::npos);
        EXPECT_NE(err.find("[OK] 目录同步已启动：每 1 小时从 http://127.0.0.1:1 拉取（Ed25519 验签）"), std::string::npos);
        EXPECT_NE(err.find("[OK] Ombrix Router 已启动：http://" + addr), std::string::npos);
        EXPECT_NE(err.find("     OpenAI 兼容端点    http://" + addr + "/v1/chat/completions"), std::string::npos);
        EXPECT_NE(err.find("     Gemini 兼容端点    http://" + addr + "/v1beta/models/{model}:generateContent"),
                  std::string::npos);
        // Each line opens with the local date and time.
        EXPECT_EQ(err.substr(4, 1), "/");
        EXPECT_EQ(err.substr(10, 1), " ");
        c.signal(round == 0 ? SIGINT : SIGTERM);
        ASSERT_TRUE(c.waitExit());
        EXPECT_EQ(c.run.status, 0);
        EXPECT_NE(c.run.err.find("[EXIT] 收到退出信号，正在关闭…"), std::string::npos);
        if (round == 0) firstErr = c.run.err;
    }
    EXPECT_EQ(std::filesystem::status(dir + "/ombrix-router.db").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BinaryTest, PortInUseExplainsAndExitsAtEndOfInput) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Child c(dir, {"router", "-addr", addr, "-open=false", "-hub", "http://127.0.0.1:1"});
    ASSERT_TRUE(c.waitExit());
    close(s);
    EXPECT_EQ(c.run.status, 1);
    EXPECT_NE(c.run.err.find("[FATAL] 端口 " + addr + " 无法监听："), std::string::npos) << c.run.err;
    EXPECT_NE(c.run.err.find("最常见原因：端口已被占用——可能已有一个 Ombrix Router 正在运行，可先打开 "
                             "http://127.0.0.1:8301/admin 确认；也可能是其他程序占用了该端口。"),
              std::string::npos);
    EXPECT_NE(c.run.err.find("处理办法：结束占用端口的程序后重试；或换一个端口启动，例如：ombrix router -addr :8302"),
              std::string::npos);
    EXPECT_NE(c.run.out.find("按回车键退出…"), std::string::npos);
}

TEST_F(BinaryTest, BrowserFailureIsOneWarningLine) {
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    // No browser launcher on this PATH.
    Child c(dir, {"router", "-addr", addr, "-hub", "http://127.0.0.1:1"}, {"PATH=/nonexistent"});
    ASSERT_TRUE(c.waitFor("[!] 未能自动打开浏览器（")) << c.run.err;
    EXPECT_NE(c.run.err.find("），请手动访问：http://" + addr + "/admin"), std::string::npos);
    c.signal(SIGTERM);
    ASSERT_TRUE(c.waitExit());
    EXPECT_EQ(c.run.status, 0);
}

TEST_F(BinaryTest, UnopenableStoreIsFatal) {
    Child c(dir, {"router", "-db", dir + "/missing/dir/x.db", "-open=false"});
    ASSERT_TRUE(c.waitExit());
    EXPECT_EQ(c.run.status, 1);
    EXPECT_NE(c.run.err.find("[FATAL] ombrix router: 迁移失败: "), std::string::npos) << c.run.err;
}

}  // namespace
