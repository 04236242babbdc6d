// A real hub on a real MariaDB and a real router pointed at it, both as child processes:
// the router applies the catalog the hub published at its first start, a publish after an
// edit reaches the router through its manual sync, a document changed after signing is
// refused with nothing changed at the router, and edits without a publish leave the served
// document as it was signed.
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "hub_fixture.hpp"
#include "support/child_process.hpp"

using namespace hubtest;
using ombrix::testing::ChildProcess;
using ombrix::testing::portOf;

namespace {

// One role of the executable as a child process, its stdout and stderr read through one
// pipe, run from the source tree so web/ resolves.
ChildProcess::Options role(std::string name, std::vector<std::string> args) {
    args.insert(args.begin(), {OMBRIX_BINARY, std::move(name)});
    return {.argv = std::move(args), .cwd = OMBRIX_SOURCE_DIR};
}

// One HTTP/1.1 request over loopback, retrying the connect briefly while a listener opens.
Reply request(int port, const std::string& method, const std::string& path, const std::string& body = {},
              const std::string& token = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (!token.empty()) req += "X-Ombrix-Admin: " + token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    const std::string out = ombrix::testing::requestWhenListening(port, req, std::chrono::seconds(90));
    auto r = parseReply(out);
    // Chunked bodies: keep the JSON text between the first chunk size and the last chunk.
    if (r.headers["transfer-encoding"] == "chunked") {
        std::string body, rest = r.body;
        for (;;) {
            auto eol = rest.find("\r\n");
            if (eol == std::string::npos) break;
            std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
            if (size == 0) break;
            body += rest.substr(eol + 2, size);
            rest = rest.substr(eol + 2 + size + 2);
        }
        r.body = body;
    }
    return r;
}

struct VersionRow {
    std::int64_t version = 0, providers = 0, models = 0, endpoints = 0;
};

}  // namespace

class Together : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/ombrix-together-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        TestDatabase::TearDown();
    }

    VersionRow latest() {
        auto row = db_->queryRow(Ctx::background(),
                                 "SELECT version, provider_count, model_count, endpoint_count FROM ox_catalog_versions "
                                 "ORDER BY version DESC LIMIT 1");
        EXPECT_TRUE(row && *row);
        if (!row || !*row) return {};
        return {(*row)->int64(0), (*row)->int64(1), (*row)->int64(2), (*row)->int64(3)};
    }
    static std::string syncLine(const VersionRow& v) {
        return "[SYNC] 已应用目录 v" + std::to_string(v.version) + "：" + std::to_string(v.providers) + " 提供商 / " +
               std::to_string(v.models) + " 模型 / " + std::to_string(v.endpoints) + " 端点";
    }

    std::string dir_;
};

TEST_F(Together, RouterAppliesWhatTheHubPublishes) {
    // Port 0: the system picks a free port; the hub's start line shows the address as given.
    std::vector<std::string> hubArgs{"-addr", "127.0.0.1:0",     "-dsn",       dsn_, "-admin",
                                     "admin", "-admin-password", "together-pw"};
    auto hub = std::make_unique<ChildProcess>(role("hub", hubArgs));
    ASSERT_TRUE(hub->waitFor("[OK] Ombrix Hub 已启动")) << hub->out();
    const int hubPort = hub->listeningPort();
    ASSERT_GT(hubPort, 0) << hub->out();
    const std::string hubAddr = "127.0.0.1:" + std::to_string(hubPort);
    // A restart takes the same port again: the router knows the hub by it.
    hubArgs[1] = hubAddr;

    // The first start published the imported seed.
    const VersionRow first = latest();
    EXPECT_EQ(first.version % 10000, 1);
    EXPECT_NE(hub->out().find("[OK] 种子目录就绪：providers=34 models=109 endpoints="), std::string::npos)
        << hub->out();
    EXPECT_NE(hub->out().find("[OK] 已发布目录 v" + std::to_string(first.version) + "（" +
                              std::to_string(first.providers) + " 提供商 / " + std::to_string(first.models) +
                              " 模型）"),
              std::string::npos)
        << hub->out();
    EXPECT_EQ(first.providers, 34);
    EXPECT_GT(first.models, 0);
    auto pub = GetSetting(Ctx::background(), *db_, "catalog_pubkey");
    ASSERT_TRUE(pub && pub->size() == 64);

    ChildProcess router(role("router", {"-hub", "http://" + hubAddr, "-pubkey", *pub, "-open=false", "-addr",
                                        "127.0.0.1:0", "-db", dir_ + "/router.db"}));
    const int routerPort = portOf(router.waitForLine("[OK] Ombrix Router 已启动："));
    ASSERT_GT(routerPort, 0) << router.out();
    ASSERT_TRUE(router.waitFor(syncLine(first))) << router.out();

    auto status = [&] {
        auto r = request(routerPort, "GET", "/admin/api/status");
        EXPECT_EQ(r.status, 200) << r.body;
        return boost::json::parse(r.body).as_object();
    };
    auto before = status();
    EXPECT_EQ(before.at("catalog_version").as_string(), std::to_string(first.version));
    EXPECT_EQ(before.at("models").as_int64(), first.models);
    EXPECT_EQ(before.at("providers").as_int64(), first.providers);
    EXPECT_EQ(before.at("endpoints").as_int64(), first.endpoints);

    // An administrator adds a model at a seeded provider and publishes.
    auto login = request(hubPort, "POST", "/admin/api/login", R"({"username":"admin","password":"together-pw"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token(boost::json::parse(login.body).at("token").as_string());
    auto providers = boost::json::parse(request(hubPort, "GET", "/admin/api/providers", {}, token).body).as_array();
    ASSERT_FALSE(providers.empty());
    const std::string provider(providers.front().at("id").as_string());
    EXPECT_EQ(request(hubPort, "POST", "/admin/api/models",
                      R"({"id":"together-model","display_name":"Together","context_window":4096})", token)
                  .status,
              200);
    EXPECT_EQ(request(hubPort, "POST", "/admin/api/endpoints",
                      R"({"model_id":"together-model","provider_id":")" + provider +
                          R"(","upstream_model":"together-up","rpm":3})",
                      token)
                  .status,
              200);
    auto published = request(hubPort, "POST", "/admin/api/publish", {}, token);
    ASSERT_EQ(published.status, 200) << published.body;
    const VersionRow second = latest();
    EXPECT_EQ(second.version, first.version + 1);
    EXPECT_EQ(second.models, first.models + 1);
    EXPECT_EQ(boost::json::parse(published.body).at("version").as_int64(), second.version);

    std::size_t mark = router.out().size();
    auto synced = request(routerPort, "POST", "/admin/api/sync");
    ASSERT_EQ(synced.status, 200) << synced.body << router.out();
    EXPECT_EQ(boost::json::parse(synced.body).at("version").as_string(), std::to_string(second.version));
    EXPECT_TRUE(router.waitFor(syncLine(second), std::chrono::seconds(10), mark)) << router.out();
    auto after = status();
    EXPECT_EQ(after.at("models").as_int64(), second.models);
    EXPECT_EQ(after.at("endpoints").as_int64(), second.endpoints);

    const auto restartHub = [&] {
        hub.reset();
        hub = std::make_unique<ChildProcess>(role("hub", hubArgs));
        ASSERT_TRUE(hub->waitFor("[OK] Ombrix Hub 已启动")) << hub->out();
        ASSERT_EQ(hub->listeningPort(), hubPort) << hub->out();
        EXPECT_EQ(hub->out().find("已发布目录"), std::string::npos) << "a database with versions publishes nothing";
        // The start-up line comes just before the listener opens: wait until it accepts.
        ASSERT_EQ(request(hubPort, "GET", "/api/catalog").status, 200);
    };
    const auto keptAtRouter = [&] {
        auto kept = status();
        EXPECT_EQ(kept.at("catalog_version").as_string(), std::to_string(second.version));
        EXPECT_EQ(kept.at("models").as_int64(), second.models);
        EXPECT_EQ(kept.at("endpoints").as_int64(), second.endpoints);
    };

    // The kept document changed after signing, served by a restarted hub (nothing cached):
    // the router refuses it and keeps what it had.
    const std::string latestDoc = std::to_string(second.version);
    ASSERT_TRUE(db_->exec(Ctx::background(),
                          "UPDATE ox_catalog_versions SET document = REPLACE(document, "
                          "'\"upstream_model\":\"together-up\",\"rpm\":3', "
                          "'\"upstream_model\":\"together-up\",\"rpm\":4') WHERE version = " +
                              latestDoc));
    restartHub();
    EXPECT_NE(request(hubPort, "GET", "/api/catalog").body.find(R"("rpm":4)"), std::string::npos);
    auto refused = request(routerPort, "POST", "/admin/api/sync");
    EXPECT_NE(refused.status, 200) << refused.body;
    EXPECT_NE(refused.body.find("ombrix: 目录签名验证失败"), std::string::npos) << refused.body;
    keptAtRouter();

    // Rows changed without a publish (here behind the hub's back, and the restart's seed
    // import puts seeded values back): the hub still serves what it signed, the router
    // applies it, and the admin console shows the changes as unpublished.
    ASSERT_TRUE(db_->exec(Ctx::background(),
                          "UPDATE ox_catalog_versions SET document = REPLACE(document, "
                          "'\"upstream_model\":\"together-up\",\"rpm\":4', "
                          "'\"upstream_model\":\"together-up\",\"rpm\":3') WHERE version = " +
                              latestDoc));
    ASSERT_TRUE(db_->exec(Ctx::background(),
                          "UPDATE ox_endpoints SET notes = 'changed after signing' WHERE model_id = 'together-model'"));
    restartHub();
    mark = router.out().size();
    auto resynced = request(routerPort, "POST", "/admin/api/sync");
    EXPECT_EQ(resynced.status, 200) << resynced.body;
    EXPECT_TRUE(router.waitFor(syncLine(second), std::chrono::seconds(10), mark)) << router.out();
    keptAtRouter();
    auto relogin = request(hubPort, "POST", "/admin/api/login", R"({"username":"admin","password":"together-pw"})");
    ASSERT_EQ(relogin.status, 200) << relogin.body;
    const std::string token2(boost::json::parse(relogin.body).at("token").as_string());
    EXPECT_EQ(request(hubPort, "GET", "/admin/api/publish-state", {}, token2).body,
              R"({"unpublished":true,"version":)" + std::to_string(second.version) + "}");
}
