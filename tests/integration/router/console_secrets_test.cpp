// The real executable keeps keys off its console and out of its request log, whichever way
// a client sends the unified key and whether the upstream answers or fails.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

const std::string kUpstreamKey = "sk-upstream-secret-0123456789";

TEST(ConsoleSecrets, NoKeyReachesConsoleOrLog) {
    char tmpl[] = "/tmp/ombrix-secrets-XXXXXX";
    const std::string dir = mkdtemp(tmpl);

    MockUpstream upstream;
    upstream.push(Reply::json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"up",)"
                                   R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
                                   R"("finish_reason":"stop"}]})"));
    upstream.push(Reply::json(503, R"({"error":{"message":"busy"}})"));

    {
        ChildProcess c(
            {.argv = {OMBRIX_BINARY, "router", "-addr", "127.0.0.1:0", "-open=false", "-hub", "http://127.0.0.1:1"},
             .cwd = dir,
             .streams = ChildProcess::Streams::separate,
             .waitLimit = std::chrono::seconds(20)});
        const int port = portOf(c.waitForLine("[OK] Ombrix Router 已启动："));
        ASSERT_GT(port, 0) << c.err();
        const std::string health =
            requestWhenListening(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_NE(health.find(" 200 "), std::string::npos) << health;

        std::string key;
        {
            // Another connection on the same file: the router sees these rows at its next request.
            SQLite::Database db(dir + "/ombrix-router.db", SQLite::OPEN_READWRITE);
            db.exec("PRAGMA busy_timeout=5000");
            key = db.execAndGet("SELECT v FROM rt_settings WHERE k='unified_key'").getString();
            db.exec("INSERT INTO rt_providers VALUES('up','Up','openai','" + upstream.baseURL() + "','','','',1)");
            db.exec(
                "INSERT INTO rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
                "VALUES('m','m','M','maker','[\"chat\"]','[]',8192,1024,'')");
            db.exec(
                "INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                "VALUES('m','up','up-m',0,0,0,'','')");
            db.exec("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('up','" + kUpstreamKey + "')");
        }
        ASSERT_EQ(key.size(), 55u);

        const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})";
        const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
        const std::vector<std::pair<std::string, std::string>> requests = {
            // The key in the query, as Gemini clients and the admin page's example send it.
            {"POST /v1beta/models/m:generateContent?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", gemini},
            // The key in Gemini's header; this one fails upstream and is logged as a failure.
            {"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-goog-api-key: " + key + "\r\n", chat},
            // A wrong key in the query is someone's key too.
            {"GET /v1/models?key=" + key + "x HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
        };
        for (const auto& [head, body] : requests) {
            const std::string answer = requestWhenListening(
                port, head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
            ASSERT_FALSE(answer.empty()) << head;
        }
        ASSERT_EQ(upstream.requests().size(), 2u);
        EXPECT_EQ(upstream.requests()[0].header("Authorization"), "Bearer " + kUpstreamKey);

        c.signal(SIGTERM);
        ASSERT_TRUE(c.wait(std::chrono::seconds(20))) << c.err();
        EXPECT_EQ(c.status(), 0);
        // Three access lines, each with its path and without the query.
        EXPECT_NE(c.out().find("\"/v1beta/models/m:generateContent\""), std::string::npos) << c.out();
        EXPECT_NE(c.out().find("\"/v1/chat/completions\""), std::string::npos) << c.out();
        EXPECT_NE(c.out().find("\"/v1/models\""), std::string::npos) << c.out();
        for (const std::string& secret : {key, kUpstreamKey, key.substr(7)}) {
            EXPECT_EQ(c.out().find(secret), std::string::npos) << c.out();
            EXPECT_EQ(c.err().find(secret), std::string::npos) << c.err();
        }

        // The router is stopped; the log rows of the Gemini and the chat request are on disk.
        SQLite::Database db(dir + "/ombrix-router.db", SQLite::OPEN_READONLY);
        SQLite::Statement rows(db, "SELECT * FROM rt_logs");
        int count = 0;
        while (rows.executeStep()) {
            ++count;
            for (int i = 0; i < rows.getColumnCount(); ++i) {
                const std::string v = rows.getColumn(i).getString();
                EXPECT_EQ(v.find(key.substr(7)), std::string::npos) << v;
                EXPECT_EQ(v.find(kUpstreamKey), std::string::npos) << v;
            }
        }
        EXPECT_EQ(count, 2);
    }
    upstream.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::testing
