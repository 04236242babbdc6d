// The real executable: start-up lines, the kept unified key, signals (also during start-up),
// port failure.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <SQLiteCpp/Database.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace {

using ombrix::testing::ChildProcess;
using ombrix::testing::portOf;

// The router executable run in `dir`, stdout and stderr read through a pipe each; killed
// outright when a test leaves it running.
ChildProcess::Options router(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), OMBRIX_BINARY);
    return {.argv = std::move(args),
            .cwd = dir,
            .setEnv = std::move(env),
            .streams = ChildProcess::Streams::separate,
            .ending = ChildProcess::Ending::kill,
            .waitLimit = std::chrono::seconds(20)};
}

// The unified key in a stopped router's store.
std::string storedKey(const std::string& dbPath) {
    SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT v FROM rt_settings WHERE k = 'unified_key'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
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
    std::string firstKey;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Port 0: the system picks a free port and the start lines say which.
        ChildProcess c(
            router(dir, {"router", "-addr", "127.0.0.1:0", "-open=false", "-hub", "http://127.0.0.1:1", "-sync", "1"}));
        const int port = portOf(c.waitForLine("[OK] Ombrix Router 已启动："));
        ASSERT_GT(port, 0) << c.err();
        EXPECT_EQ(c.listeningPort(), port) << "the start line names the port the router listens on";
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(c.waitFor("本地管理界面")) << c.err();
        const std::string& err = c.err();
        EXPECT_EQ(err.find("[OK] 已生成统一 API 密钥（管理界面可查看/重置）") != std::string::npos, round == 0);
        EXPECT_NE(err.find("[OK] 本地路由器 SQLite 就绪：ombrix-router.db"), std::string::npos);
        EXPECT_NE(err.find("[OK] 目录同步已启动：每 1 小时从 http://127.0.0.1:1 拉取（Ed25519 验签）"),
                  std::string::npos);
        EXPECT_NE(err.find("[OK] Ombrix Router 已启动：http://" + addr), std::string::npos);
        EXPECT_NE(err.find("     OpenAI 兼容端点    http://" + addr + "/v1/chat/completions"), std::string::npos);
        EXPECT_NE(err.find("     Gemini 兼容端点    http://" + addr + "/v1beta/models/{model}:generateContent"),
                  std::string::npos);
        // Each line opens with the local date and time.
        EXPECT_EQ(err.substr(4, 1), "/");
        EXPECT_EQ(err.substr(10, 1), " ");
        // Signalled once it serves, as a user pressing Ctrl+C would: under ThreadSanitizer a
        // signal that lands in the middle of start-up was seen to be held back for good.
        const std::string health = ombrix::testing::requestWhenListening(
            port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_NE(health.find("200"), std::string::npos) << health;
        c.signal(round == 0 ? SIGINT : SIGTERM);
        ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << c.err();
        EXPECT_EQ(c.status(), 0);
        EXPECT_NE(c.err().find("[EXIT] 收到退出信号，正在关闭…"), std::string::npos);
        // The key made on the first start is the one the second start keeps.
        const std::string key = storedKey(dir + "/ombrix-router.db");
        EXPECT_EQ(key.size(), 55u) << key;
        if (round == 0) firstKey = key;
        EXPECT_EQ(key, firstKey);
    }
    EXPECT_EQ(std::filesystem::status(dir + "/ombrix-router.db").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What a stop must leave behind: a store that checks out whole, and no write-ahead log,
// which SQLite removes only when the last connection closes cleanly.
void expectStoreClosedCleanly(const std::string& dir) {
    const std::string db = dir + "/ombrix-router.db";
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    SQLite::Database store(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(store.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(store.execAndGet("SELECT length(v) FROM rt_settings WHERE k = 'unified_key'").getInt(), 55);
}

// The port-failure start in its three endings: input already at its end, Enter pressed while
// the background tasks wait (the sync has failed once and sleeps), and a stop signal during
// that wait. Each must end with status 1 and a cleanly closed store; under the sanitizers
// this also covers the tasks that are still suspended when the pause ends.
TEST_F(BinaryTest, PortInUseExplainsAndExits) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    enum class Ending { endOfInput, enter, signal };
    for (Ending ending : {Ending::endOfInput, Ending::enter, Ending::signal}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto o = router(dir, {"router", "-addr", addr, "-open=false", "-hub", "http://127.0.0.1:1"});
        o.inputPipe = ending != Ending::endOfInput;
        ChildProcess c(std::move(o));
        if (ending != Ending::endOfInput) {
            ASSERT_TRUE(c.waitFor("[SYNC] ")) << c.err();
            EXPECT_FALSE(c.wait(std::chrono::seconds(0))) << "the pause waits for its input";
            if (ending == Ending::enter) {
                EXPECT_TRUE(c.input("\n"));
            } else {
                c.signal(SIGTERM);
            }
        }
        ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << c.err();
        EXPECT_EQ(c.status(), 1);
        EXPECT_NE(c.err().find("[FATAL] 端口 " + addr + " 无法监听："), std::string::npos) << c.err();
        EXPECT_NE(c.err().find("最常见原因：端口已被占用——可能已有一个 Ombrix Router 正在运行，可先打开 "
                               "http://127.0.0.1:8301/admin 确认；也可能是其他程序占用了该端口。"),
                  std::string::npos);
        EXPECT_NE(c.err().find("处理办法：结束占用端口的程序后重试；或换一个端口启动，例如：ombrix router -addr :8302"),
                  std::string::npos);
        EXPECT_NE(c.out().find("按回车键退出…"), std::string::npos);
        EXPECT_EQ(c.err().find("[EXIT] 收到退出信号，正在关闭…") != std::string::npos, ending == Ending::signal);
        expectStoreClosedCleanly(dir);
    }
    close(s);
}

// A stop signal at any point of start-up stops the router as a signal while serving does:
// status 0, the exit line, the store closed cleanly. Each point is reached by the console
// line that precedes it; "at once" signals right after the start, and may land before the
// program has set anything up, where the signal's default action ends it.
TEST_F(BinaryTest, SignalDuringStartUpStopsCleanly) {
    struct Point {
        const char* name;
        const char* after;  // console line to wait for; nullptr: none
        int sig;
    };
    const Point points[] = {
        {"at once, SIGTERM", nullptr, SIGTERM},
        {"at once, SIGINT", nullptr, SIGINT},
        {"after the first line (new key)", "[OK] 已生成统一 API 密钥", SIGTERM},
        {"after the store line", "[OK] 本地路由器 SQLite 就绪", SIGINT},
        {"after the sync line", "[OK] 目录同步已启动", SIGTERM},
        {"after listening", "[OK] Ombrix Router 已启动", SIGINT},
        {"after the last start line", "本地管理界面", SIGTERM},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        std::filesystem::remove(dir + "/ombrix-router.db");
        ChildProcess c(
            router(dir, {"router", "-addr", "127.0.0.1:0", "-open=false", "-hub", "http://127.0.0.1:1", "-sync", "1"}));
        if (p.after) {
            ASSERT_TRUE(c.waitFor(p.after)) << c.err();
        }
        c.signal(p.sig);
        ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << "held back: " << c.err();
        if (!p.after && c.status() == 128 + p.sig) continue;  // ended before it could listen for signals
        EXPECT_EQ(c.status(), 0) << c.err();
        EXPECT_NE(c.err().find("[EXIT] 收到退出信号，正在关闭…"), std::string::npos) << c.err();
        expectStoreClosedCleanly(dir);
    }
}

TEST_F(BinaryTest, BrowserFailureIsOneWarningLine) {
    // No browser launcher on this PATH.
    ChildProcess c(
        router(dir, {"router", "-addr", "127.0.0.1:0", "-hub", "http://127.0.0.1:1"}, {"PATH=/nonexistent"}));
    const std::string shown = c.waitForLine("[OK] Ombrix Router 已启动：");
    ASSERT_GT(portOf(shown), 0) << c.err();
    const std::string address = shown.substr(shown.find("http://"));
    ASSERT_TRUE(c.waitFor("[!] 未能自动打开浏览器（")) << c.err();
    EXPECT_NE(c.err().find("），请手动访问：" + address + "/admin"), std::string::npos) << c.err();
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(std::chrono::seconds(20)));
    EXPECT_EQ(c.status(), 0);
}

TEST_F(BinaryTest, UnopenableStoreIsFatal) {
    ChildProcess c(router(dir, {"router", "-db", dir + "/missing/dir/x.db", "-open=false"}));
    ASSERT_TRUE(c.wait(std::chrono::seconds(20)));
    EXPECT_EQ(c.status(), 1);
    EXPECT_NE(c.err().find("[FATAL] ombrix router: 迁移失败: "), std::string::npos) << c.err();
}

}  // namespace

// Reads that stall and requests past the cap, as the executable sets them up: a body that
// stops after 5 of its 60 bytes holds the only place until the pause allowed between bytes
// (shortened for the test) ends it with 408; meanwhile another request is answered 503 with
// Retry-After, and /metrics shows the cap and the refusal.
TEST_F(BinaryTest, StalledBodyIsAnswered408AndTheCapRefusesMore) {
    ChildProcess c(
        router(dir,
               {"router", "-addr", "127.0.0.1:0", "-open=false", "-hub", "http://127.0.0.1:1", "-max-requests", "1"},
               {"OMBRIX_READ_IDLE_MS=3000"}));
    const int port = portOf(c.waitForLine("[OK] Ombrix Router 已启动："));
    ASSERT_GT(port, 0) << c.err();
    const std::string health = ombrix::testing::requestWhenListening(
        port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(health.find("200"), std::string::npos) << health;

    ombrix::testing::RawConnection stalled(static_cast<unsigned short>(port));
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(
        stalled.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 60\r\n\r\n{\"mod"));
    const std::string refused = ombrix::testing::rawRequest(
        static_cast<unsigned short>(port), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ombrix::testing::rawStatus(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;

    const std::string answer = stalled.receive(std::chrono::seconds(15));
    EXPECT_EQ(ombrix::testing::rawStatus(answer), 408) << answer;
    EXPECT_TRUE(stalled.peerClosed(std::chrono::seconds(5)));

    const std::string metrics = ombrix::testing::rawRequest(
        static_cast<unsigned short>(port), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ombrix::testing::rawStatus(metrics), 200) << metrics;
    EXPECT_NE(metrics.find("\nombrix_router_requests_in_flight_limit 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nombrix_router_requests_rejected_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nombrix_router_requests_in_flight 1\n"), std::string::npos) << "the scrape itself";
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << c.err();
}

// Each client's model list carries what the catalog says of a model's limits and
// capabilities, in the members that client's SDK reads; a figure the catalog lacks is left
// out (or null, where the SDK's type has null for "unknown"), never written as 0.
TEST_F(BinaryTest, ModelListsCarryLimitsAndCapabilitiesInEveryShape) {
    ChildProcess c(
        router(dir, {"router", "-addr", "127.0.0.1:0", "-open=false", "-hub", "http://127.0.0.1:1", "-sync", "1"}));
    const int port = portOf(c.waitForLine("[OK] Ombrix Router 已启动："));
    ASSERT_GT(port, 0) << c.err();
    const std::string health = ombrix::testing::requestWhenListening(
        port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(health.find("200"), std::string::npos) << health;
    const std::string key = storedKey(dir + "/ombrix-router.db");
    {
        // Written beside the running router, as a catalog sync or another tool would.
        SQLite::Database db(dir + "/ombrix-router.db", SQLite::OPEN_READWRITE);
        db.exec("PRAGMA busy_timeout=5000");
        db.exec(
            "INSERT INTO rt_models (id, display_name, maker, capabilities, context_window, max_output, user_enabled) "
            "VALUES "
            "('big', 'Big', 'M', '[\"tools\",\"vision\",\"reasoning\"]', 1048576, 65536, 1), "
            "('bare', 'Bare', 'M', NULL, NULL, NULL, 1), "
            "('plain', 'Plain', 'M', '[]', 8192, 0, 1)");
        db.exec(
            "INSERT INTO rt_custom_models (id, display_name, provider_id, upstream_model, context_window, enabled) "
            "VALUES ('mine', 'Mine', 'cp', 'u', 32768, 1)");
    }
    namespace bj = boost::json;
    // One expectation: the member's value in the entry of `model`, or nullopt for "absent".
    struct Member {
        const char* model;
        const char* member;
        std::optional<bj::value> want;
    };
    struct Case {
        const char* name;
        std::string target;
        std::string headers;
        const char* list;    // the member holding the entries
        const char* id;      // the member naming the model
        const char* prefix;  // before the model id in it
        std::vector<Member> members;
    };
    const auto absent = std::nullopt;
    const Case cases[] = {
        {"OpenAI",
         "/v1/models",
         "Authorization: Bearer " + key,
         "data",
         "id",
         "",
         {{"big", "context_length", 1048576},
          {"big", "context_window", 1048576},
          {"big", "max_output_tokens", 65536},
          {"big", "capabilities", bj::array{"tools", "vision", "reasoning"}},
          {"bare", "context_length", absent},
          {"bare", "context_window", absent},
          {"bare", "max_output_tokens", absent},
          {"bare", "capabilities", absent},
          {"plain", "context_window", 8192},
          {"plain", "max_output_tokens", absent},
          {"plain", "capabilities", bj::array{}},
          {"mine", "context_window", 32768},
          {"mine", "max_output_tokens", absent}}},
        {"Anthropic",
         "/v1/models",
         "x-api-key: " + key + "\r\nanthropic-version: 2023-06-01",
         "data",
         "id",
         "",
         {{"big", "max_input_tokens", 1048576},
          {"big", "max_tokens", 65536},
          {"big", "lifecycle", "active"},
          {"bare", "max_input_tokens", nullptr},
          {"bare", "max_tokens", nullptr},
          {"bare", "capabilities", nullptr},
          {"plain", "max_input_tokens", 8192},
          {"plain", "max_tokens", nullptr},
          {"mine", "max_input_tokens", 32768},
          {"mine", "capabilities", nullptr}}},
        {"Gemini",
         "/v1beta/models",
         "x-goog-api-key: " + key,
         "models",
         "name",
         "models/",
         {{"big", "inputTokenLimit", 1048576},
          {"big", "outputTokenLimit", 65536},
          {"big", "thinking", true},
          {"big", "supportedGenerationMethods", bj::array{"generateContent", "streamGenerateContent", "countTokens"}},
          {"bare", "inputTokenLimit", absent},
          {"bare", "outputTokenLimit", absent},
          {"bare", "thinking", absent},
          {"plain", "inputTokenLimit", 8192},
          {"plain", "outputTokenLimit", absent}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string raw = ombrix::testing::rawRequest(static_cast<unsigned short>(port),
                                                            "GET " + k.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                                k.headers + "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(ombrix::testing::rawStatus(raw), 200) << raw;
        boost::system::error_code ec;
        const bj::value body = bj::parse(ombrix::testing::rawBody(raw), ec);
        ASSERT_FALSE(ec) << raw;
        const auto& entries = body.at(k.list).as_array();
        for (const auto& m : k.members) {
            SCOPED_TRACE(std::string(m.model) + " " + m.member);
            const bj::object* entry = nullptr;
            for (const auto& e : entries) {
                const auto* name = e.as_object().if_contains(k.id);
                if (name && name->is_string() && name->get_string() == std::string(k.prefix) + m.model)
                    entry = &e.as_object();
            }
            ASSERT_NE(entry, nullptr) << raw;
            const bj::value* got = entry->if_contains(m.member);
            if (!m.want) {
                EXPECT_EQ(got, nullptr) << bj::serialize(*entry);
                continue;
            }
            ASSERT_NE(got, nullptr) << bj::serialize(*entry);
            EXPECT_EQ(*got, *m.want);
        }
    }
    // The Anthropic capability object speaks of images and thinking as the catalog does.
    const std::string raw = ombrix::testing::rawRequest(
        static_cast<unsigned short>(port), "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: " + key +
                                               "\r\nanthropic-version: 2023-06-01\r\nConnection: close\r\n\r\n");
    const bj::value list = bj::parse(ombrix::testing::rawBody(raw));
    for (const auto& e : list.at("data").as_array()) {
        const std::string id(e.at("id").as_string());
        if (id != "big" && id != "plain") continue;
        SCOPED_TRACE(id);
        const auto& caps = e.at("capabilities");
        EXPECT_EQ(caps.at("image_input").at("supported"), id == "big");
        EXPECT_EQ(caps.at("thinking").at("supported"), id == "big");
        EXPECT_EQ(caps.at("thinking").at("types").at("enabled").at("supported"), id == "big");
        EXPECT_EQ(caps.at("thinking").at("types").at("disabled").at("supported"), true);
        EXPECT_EQ(caps.at("batch").at("supported"), false);
    }
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << c.err();
}
