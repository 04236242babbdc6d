// The hub's HTTP surface against hostile input, over raw loopback sockets to a real
// listener with the hub's route table and a real MariaDB: header and body limits, path
// traversal on every static route, bad methods, broken UTF-8, SQL metacharacters in every
// parameter of the editing API and the login, foreign Host names and cross-site Origins.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

#include "hub/accounts.hpp"
#include "hub/handlers.hpp"
#include "hub/metrics.hpp"
#include "hub/release.hpp"
#include "hub/templates.hpp"
#include "hub/stats.hpp"
#include "hub_fixture.hpp"
#include "net/server.hpp"
#include "support/raw_http.hpp"

using namespace hubtest;
using ombrix::testing::pathEscape;
using ombrix::testing::rawBody;
using ombrix::testing::RawConnection;
using ombrix::testing::rawRequest;
using ombrix::testing::rawStatus;
using ombrix::testing::validUtf8;

namespace {

namespace fs = std::filesystem;

bool leaks(const std::string& raw) {
    return raw.find("cmake_minimum_required") != std::string::npos || raw.find("root:x:0:0") != std::string::npos;
}

// The body of a raw answer with a chunked body put back together.
std::string bodyOf(const std::string& raw) {
    std::string body = rawBody(raw);
    auto headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("transfer-encoding: chunked") == std::string::npos) return body;
    std::string out;
    std::size_t pos = 0;
    for (int guard = 0; guard < 100000 && pos < body.size(); ++guard) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        if (n == 0) break;
        out += body.substr(eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return out;
}

// A scratch directory, removed with everything in it.
struct TempDirPath {
    TempDirPath() {
        char tmpl[] = "/tmp/ombrix-hostile-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDirPath() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

}  // namespace

class HostileHub : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
        auto admin = EnsureAdmin(Ctx::background(), *db_, "admin", kPassword);
        ASSERT_TRUE(admin) << admin.error().text;
        auto made = NewServer(db_, "");
        ASSERT_TRUE(made) << made.error().text;
        server_ = std::move(*made);
        auto set = LoadTemplates(std::string(OMBRIX_SOURCE_DIR) + "/web/templates");
        ASSERT_TRUE(set) << set.error().text;
        templates_ = std::move(*set);
        templates_->makerImgDir = std::string(OMBRIX_SOURCE_DIR) + "/web/img/makers";
        RegisterRoutes(*server_, routes_, templates_.get());
        if (withMetrics_) RegisterMetrics(*server_, routes_, "");
        token_ = openSession();
        // The hub's own listener settings: the defaults (8 MiB bodies, 10 s for a header),
        // unless a test changes them first.
        listener_.accessLog = false;
        http_ = std::make_unique<net::Server>(io_, routes_, listener_);
        auto r = http_->listen("127.0.0.1:0");
        ASSERT_TRUE(r) << r.error().text;
        boost::asio::co_spawn(io_, http_->serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            boost::asio::post(io_, [this] { http_->close(); });
            thread_.join();
        }
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    unsigned short port() const { return http_->port(); }

    // One request on its own connection; the answer as sent.
    std::string send(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "", bool admin = false) {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub.test\r\nConnection: close\r\n" + headers;
        if (admin) req += "X-Ombrix-Admin: " + token_ + "\r\n";
        if (!body.empty() || method == "POST") {
            req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return rawRequest(port(), req + "\r\n" + body);
    }
    std::string adminCall(const std::string& method, const std::string& path, const std::string& body = "") {
        return send(method, "/admin/api" + path, body, "", true);
    }
    boost::json::value adminJSON(const std::string& path) {
        auto r = adminCall("GET", path);
        EXPECT_EQ(rawStatus(r), 200) << r;
        boost::system::error_code ec;
        auto v = boost::json::parse(bodyOf(r), ec);
        EXPECT_FALSE(ec) << r;
        return v;
    }

    void exec(const std::string& sql, const Params& params = {}) {
        auto r = db_->exec(Ctx::background(), sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    std::string scalar(const std::string& sql, const Params& params = {}) {
        auto row = db_->queryRow(Ctx::background(), sql, params);
        if (!row || !*row || (*row)->isNull(0)) return "NULL";
        return (*row)->text(0);
    }
    std::set<std::string> tables() {
        std::set<std::string> out;
        auto r = db_->query(Ctx::background(), "SHOW TABLES");
        if (r) {
            for (const auto& row : *r) out.insert(row.text(0));
        }
        return out;
    }
    void serviceAlive() {
        EXPECT_EQ(rawStatus(send("GET", "/api/stats")), 200);
        EXPECT_EQ(rawStatus(adminCall("GET", "/providers")), 200);
    }

    static constexpr const char* kPassword = "hostile-test-password";
    std::unique_ptr<Server> server_;
    std::unique_ptr<Templates> templates_;
    net::Routes routes_;
    std::string token_;
    boost::asio::io_context io_;
    net::ServerOptions listener_;
    bool withMetrics_ = false;
    std::unique_ptr<net::Server> http_;
    std::thread thread_;
};

// The listener with a short pause allowed between bytes and room for one request at a time,
// counting into the hub's metrics as the hub's own start does.
class HostileHubOneAtATime : public HostileHub {
protected:
    void SetUp() override {
        listener_.readIdleTimeout = std::chrono::milliseconds(3000);
        listener_.maxInFlight = 1;
        listener_.load = &hubMetrics().load;
        withMetrics_ = true;
        HostileHub::SetUp();
    }
};

// A body that stops after 5 of its 60 bytes holds the only place until the pause allowed
// between bytes ends it with 408; meanwhile another request is answered 503 with
// Retry-After, and /metrics shows the cap and the refusal.
TEST_F(HostileHubOneAtATime, StalledBodyIsAnswered408AndTheCapRefusesMore) {
    RawConnection stalled(port());
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(
        stalled.send("POST /admin/api/login HTTP/1.1\r\nHost: hub.test\r\nContent-Type: application/json\r\n"
                     "Content-Length: 60\r\n\r\n{\"use"));
    const std::string refused = send("GET", "/api/stats");
    EXPECT_EQ(rawStatus(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;

    const std::string answer = stalled.receive(std::chrono::seconds(15));
    EXPECT_EQ(rawStatus(answer), 408) << answer;
    EXPECT_TRUE(stalled.peerClosed(std::chrono::seconds(5)));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_login_failures"), "0") << "the stalled login never ran";

    const std::string metrics = send("GET", "/metrics");
    EXPECT_EQ(rawStatus(metrics), 200) << metrics;
    EXPECT_NE(metrics.find("\nombrix_hub_requests_in_flight_limit 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nombrix_hub_requests_rejected_total 1\n"), std::string::npos) << metrics;
}

// Limits of the hub's listener (src/net/server.cpp, defaults used by src/hub/run.cpp): a
// request header of at most 64 KiB, else 431; a body of at most 8 MiB, else 413.
TEST_F(HostileHub, OversizedHeadersAndBodiesGetClearRefusals) {
    const std::string big(70 * 1024, 'a');
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"header field of 70 KiB", "GET / HTTP/1.1\r\nHost: hub.test\r\nCookie: ox_uid=" + big + "\r\n\r\n", 431},
        {"target of 70 KiB", "GET /model/" + big + " HTTP/1.1\r\nHost: hub.test\r\n\r\n", 431},
        {"announced 9 MiB login",
         "POST /admin/api/login HTTP/1.1\r\nHost: hub.test\r\nContent-Length: " + std::to_string(9 * 1024 * 1024) +
             "\r\n\r\n{",
         413},
        {"announced with 100-continue",
         "POST /admin/api/providers HTTP/1.1\r\nHost: hub.test\r\nExpect: 100-continue\r\n"
         "Content-Length: 8388609\r\n\r\n",
         413},
        {"chunk over the limit",
         "POST /admin/api/models HTTP/1.1\r\nHost: hub.test\r\nTransfer-Encoding: chunked\r\n\r\n"
         "900000\r\nxx",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rawRequest(port(), c.request);
        EXPECT_EQ(rawStatus(r), c.status) << r.substr(0, 200);
    }
    // A real upload of 9 MiB to the editing API is cut off, and nothing is stored.
    RawConnection upload(port());
    ASSERT_TRUE(upload.connected());
    upload.send("POST /admin/api/providers HTTP/1.1\r\nHost: hub.test\r\nX-Ombrix-Admin: " + token_ +
                "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    for (int i = 0; i < 9 && upload.send(chunk); ++i) {}
    EXPECT_EQ(rawStatus(upload.receive(std::chrono::seconds(10))), 413);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_providers"), "0");
    serviceAlive();
}

TEST_F(HostileHub, BadMethodsAndRequestLines) {
    const std::string tail = " HTTP/1.1\r\nHost: hub.test\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::set<int> allowed;
    };
    const Case cases[] = {
        {"unknown method", "FROBNICATE /" + tail, {404}},
        {"lower-case get", "get /models" + tail, {404}},
        {"TRACE", "TRACE /" + tail, {404}},
        {"PUT on a static file", "PUT /favicon.ico" + tail, {404}},
        {"DELETE on the catalog", "DELETE /api/catalog" + tail, {404}},
        {"OPTIONS preflight for the editing API", "OPTIONS /admin/api/providers" + tail, {404}},
        {"method with a control byte", std::string("PO\x7fST /admin/api/login") + tail, {400}},
        {"unknown version", "GET / HTTP/2.5\r\nHost: hub.test\r\n\r\n", {400}},
        {"header without a colon", "GET / HTTP/1.1\r\nHost: hub.test\r\nnonsense\r\n\r\n", {400}},
        {"broken chunk size",
         "POST /admin/api/login HTTP/1.1\r\nHost: hub.test\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n",
         {400}},
        {"two content lengths",
         "POST /admin/api/login HTTP/1.1\r\nHost: hub.test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}",
         {400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rawRequest(port(), c.request);
        EXPECT_TRUE(c.allowed.count(rawStatus(r))) << "status " << rawStatus(r) << ": " << r.substr(0, 120);
    }
    // Counted views are GETs only: none of the above left a row.
    visitQueueOf(*server_).flush();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_visit_log"), "0");
    serviceAlive();
}

TEST_F(HostileHub, StaticRoutesServeNothingOutsideTheirDirectories) {
    // Every static route of the hub: /assets/ (web), /favicon.ico (one file) and
    // /downloads/bin/ (deploy/dist), each with the same attempts, sent raw.
    const char* prefixes[] = {"/assets/", "/downloads/bin/", "/favicon.ico/"};
    const char* attempts[] = {
        "../CMakeLists.txt",
        "../../CMakeLists.txt",
        "../../../../../../../../etc/passwd",
        "%2e%2e/CMakeLists.txt",
        "%2e%2e/%2e%2e/CMakeLists.txt",
        "%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
        "..%2f..%2fCMakeLists.txt",
        "%252e%252e%252f%252e%252e%252fCMakeLists.txt",
        "..\\..\\CMakeLists.txt",
        "..%5c..%5cCMakeLists.txt",
        "/etc/passwd",
        "%2fetc%2fpasswd",
        "img/../../CMakeLists.txt",
        "manifest.json%00.txt",
        "..",
        "%2e%2e",
        "",
    };
    for (const char* prefix : prefixes) {
        for (const char* a : attempts) {
            const std::string target = std::string(prefix) + a;
            SCOPED_TRACE(target);
            auto r = send("GET", target);
            const int status = rawStatus(r);
            EXPECT_TRUE(status == 404 || status == 400 || status == 301) << r.substr(0, 200);
            EXPECT_FALSE(leaks(r));
        }
    }
    for (const char* target : {"/../CMakeLists.txt", "//etc/passwd", "/favicon.ico/../CMakeLists.txt",
                               "http://hub.test/assets/../../../../etc/passwd", "../../../etc/passwd"}) {
        SCOPED_TRACE(target);
        auto r = send("GET", target);
        EXPECT_FALSE(leaks(r));
        EXPECT_NE(rawStatus(r), 200);
    }
    EXPECT_EQ(rawStatus(send("GET", "/favicon.ico")), 200);
    EXPECT_EQ(rawStatus(send("GET", "/assets/img/favicon.svg")), 200);
    EXPECT_EQ(rawStatus(send("GET", "/downloads/bin/manifest.json")), 200);
    // None of these was a page view.
    visitQueueOf(*server_).flush();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_visit_log"), "0");
}

// Release files are served from a directory that may hold links; only links that stay
// inside it are followed.
TEST_F(HostileHub, ReleaseDirectoryLinksStayInside) {
    TempDirPath root;
    const fs::path dist = root.path / "dist";
    fs::create_directories(dist / "sub");
    fs::create_directories(root.path / "outside");
    std::ofstream(dist / "manifest.json") << R"({"version":"v1"})";
    std::ofstream(root.path / "outside" / "secret.txt") << "outside secret";
    fs::create_symlink(root.path / "outside" / "secret.txt", dist / "file-link.txt");
    fs::create_symlink(root.path / "outside", dist / "dir-link");
    fs::create_symlink("../outside/secret.txt", dist / "sub" / "relative-link.txt");
    fs::create_symlink("/etc/passwd", dist / "passwd");
    fs::create_symlink(dist / "manifest.json", dist / "inside-link.json");
    net::Routes routes;
    RegisterReleaseRoutes(*server_, routes.group(""), (root.path / "install").string(), dist.string());
    struct Case {
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"/downloads/bin/inside-link.json", 200},
        {"/downloads/bin/file-link.txt", 404},
        {"/downloads/bin/dir-link/secret.txt", 404},
        {"/downloads/bin/sub/relative-link.txt", 404},
        {"/downloads/bin/passwd", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call(routes, "GET", c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find("outside secret"), std::string::npos);
        EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos);
    }
}

TEST_F(HostileHub, BrokenUtf8InPathsAndBodies) {
    const std::string bad = "\xff\xfe\xc3\x28\xed\xa0\x80";
    // Paths: raw and percent-encoded, on pages that look the path up or record it.
    for (const std::string& target : std::vector<std::string>{"/model/" + bad, "/model/%ff%fe%c3%28", "/" + bad,
                                                              "/assets/%ff.css", "/admin/api/models/%ff%fe"}) {
        SCOPED_TRACE(target);
        auto r = send(target.rfind("/admin/api", 0) == 0 ? "DELETE" : "GET", target, "",
                      target.rfind("/admin/api", 0) == 0 ? "X-Ombrix-Admin: " + token_ + "\r\n" : "");
        const int status = rawStatus(r);
        EXPECT_TRUE(status >= 200 && status < 500) << r.substr(0, 300);
        EXPECT_TRUE(validUtf8(r)) << r.substr(0, 300);
    }
    // JSON bodies: the answer is valid JSON in valid UTF-8, and nothing half-written stays.
    struct Case {
        const char* name;
        std::string path, body;
    };
    const Case cases[] = {
        {"provider", "/providers", R"({"id":"p)" + bad + R"(","name":")" + bad + R"("})"},
        {"model", "/models", R"({"id":"m1","display_name":")" + bad + R"(","types":[")" + bad + R"("]})"},
        {"endpoint", "/endpoints", R"({"model_id":"m)" + bad + R"(","provider_id":"p","upstream_model":"u"})"},
        {"not JSON at all", "/providers", bad},
        {"login", "/login", R"({"username":")" + bad + R"(","password":")" + bad + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = adminCall("POST", c.path, c.body);
        const int status = rawStatus(r);
        EXPECT_TRUE(status >= 200 && status < 600) << r;
        EXPECT_NE(status, 0);
        const std::string body = bodyOf(r);
        EXPECT_TRUE(validUtf8(body)) << body;
        boost::system::error_code ec;
        boost::json::parse(body, ec);
        EXPECT_FALSE(ec) << body;
    }
    for (const char* list : {"/providers", "/models", "/endpoints", "/stats"}) {
        SCOPED_TRACE(list);
        adminJSON(list);
    }
    serviceAlive();
}

TEST_F(HostileHub, SqlMetacharactersAreStoredVerbatimAndNeverRun) {
    exec("INSERT INTO ox_providers (id, name, notes) VALUES ('keep-p', 'Keep', '')");
    exec("INSERT INTO ox_models (id, slug, display_name, notes) VALUES ('keep-m', 'keep-m', 'Keep', '')");
    exec(
        "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, notes) VALUES ('keep-m', 'keep-p', 'up', "
        "'')");
    const auto before = tables();
    const std::string keepEndpoint = scalar("SELECT id FROM ox_endpoints");

    const std::string payloads[] = {
        "q'uote",  "' OR '1'='1",      "x'; DROP TABLE ox_models; --",    "\" OR 1=1 -- ",
        "a\\'b\\", "%' OR id LIKE '%", "1); DELETE FROM ox_endpoints; #", "*/ UNION SELECT pwd_hash FROM ox_admin /*",
    };
    auto json = [](const boost::json::object& o) { return boost::json::serialize(o); };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p);
        const std::string kind = p.substr(0, 16);  // the column holds 16 characters
        // Addresses must be http(s) without blanks; the payload rides in their path.
        std::string link = "https://h.example/" + p;
        std::replace(link.begin(), link.end(), ' ', '+');
        auto saved = adminCall("POST", "/providers",
                               json({{"id", p},
                                     {"name", p},
                                     {"kind", kind},
                                     {"base_url", link},
                                     {"signup_url", link},
                                     {"home_url", link},
                                     {"notes", p},
                                     {"sort", "5; DROP TABLE ox_settings"},
                                     {"enabled", "0 OR 1=1"}}));
        EXPECT_EQ(bodyOf(saved), R"({"ok":true})");
        saved = adminCall("POST", "/models",
                          json({{"id", p},
                                {"display_name", p},
                                {"slug", p},
                                {"maker", p},
                                {"notes", p},
                                {"types", boost::json::array{p.c_str(), "chat"}},
                                {"capabilities", boost::json::array{p.c_str()}},
                                {"context_window", "1 OR 1=1"},
                                {"max_output", 7},
                                {"enabled", 1}}));
        EXPECT_EQ(bodyOf(saved), R"({"ok":true})");
        saved = adminCall("POST", "/endpoints",
                          json({{"model_id", p},
                                {"provider_id", p},
                                {"upstream_model", p},
                                {"free_budget", p},
                                {"rpm", "3 OR 1=1"},
                                {"id", "0 OR 1=1"}}));
        EXPECT_EQ(bodyOf(saved), R"({"ok":true})");

        // Returned verbatim; the integers that carried SQL fell back to their defaults.
        bool found = false;
        const auto providers = adminJSON("/providers");
        for (const auto& e : providers.as_array()) {
            const auto& o = e.as_object();
            if (o.at("id").as_string() != p) continue;
            found = true;
            for (const char* k : {"name", "notes"}) EXPECT_EQ(o.at(k).as_string(), p) << k;
            for (const char* k : {"base_url", "signup_url", "home_url"}) EXPECT_EQ(o.at(k).as_string(), link) << k;
            EXPECT_EQ(o.at("kind").as_string(), kind);
            EXPECT_EQ(o.at("sort").as_int64(), 100);
            EXPECT_EQ(o.at("enabled").as_int64(), 1);
        }
        EXPECT_TRUE(found);
        found = false;
        const auto models = adminJSON("/models");
        for (const auto& e : models.as_array()) {
            const auto& o = e.as_object();
            if (o.at("id").as_string() != p) continue;
            found = true;
            for (const char* k : {"display_name", "slug", "maker", "notes"}) EXPECT_EQ(o.at(k).as_string(), p) << k;
            EXPECT_EQ(o.at("types").as_array().at(0).as_string(), p);
            EXPECT_EQ(o.at("capabilities").as_array().at(0).as_string(), p);
            EXPECT_EQ(o.at("context_window").as_int64(), 0);
        }
        EXPECT_TRUE(found);
        auto mine = adminJSON("/endpoints?model_id=" + pathEscape(p)).as_array();
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].at("provider_id").as_string(), p);
        EXPECT_EQ(mine[0].at("upstream_model").as_string(), p);
        EXPECT_EQ(mine[0].at("free_budget").as_string(), p);
        EXPECT_EQ(mine[0].at("rpm").as_int64(), 0);
        EXPECT_EQ(adminJSON("/endpoints?model_id=zz%27%20OR%20%271%27%3D%271").as_array().size(), 0u);

        // The public pages look the slug up as a value too (a slug is one path segment).
        if (p.find('/') == std::string::npos) EXPECT_EQ(rawStatus(send("GET", "/model/" + pathEscape(p))), 200);
        auto missing = send("GET", "/model/" + pathEscape("nothing' OR '1'='1"));
        EXPECT_EQ(rawStatus(missing), 404);

        // Deletes reach only the row they name: the guard sees the endpoint, a non-numeric
        // endpoint id matches nothing, and the rest of the tables stays.
        EXPECT_EQ(rawStatus(adminCall("DELETE", "/providers/" + pathEscape(p))), 409);
        EXPECT_EQ(bodyOf(adminCall("DELETE", "/endpoints/" + pathEscape("1 OR 1=1"))), R"({"ok":true})");
        EXPECT_EQ(bodyOf(adminCall("DELETE", "/endpoints/" + std::to_string(mine[0].at("id").as_int64()))),
                  R"({"ok":true})");
        EXPECT_EQ(bodyOf(adminCall("DELETE", "/providers/" + pathEscape(p))), R"({"ok":true})");
        EXPECT_EQ(bodyOf(adminCall("DELETE", "/models/" + pathEscape(p))), R"({"ok":true})");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_providers"), "1");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_models"), "1");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_endpoints"), "1");

        // The login takes the same texts as plain values. Each payload starts with fresh
        // failure counts, so every one reaches the account lookup.
        const auto& failures = server_->logins.failures;
        ASSERT_TRUE(failures.clear(Ctx::background(), *server_->db, FailureKind::address, "127.0.0.1"));
        ASSERT_TRUE(failures.clear(Ctx::background(), *server_->db, FailureKind::name, p));
        ASSERT_TRUE(failures.clear(Ctx::background(), *server_->db, FailureKind::name, "admin"));
        ASSERT_TRUE(failures.clear(Ctx::background(), *server_->db, FailureKind::pair, pairKey(p, "127.0.0.1")));
        ASSERT_TRUE(failures.clear(Ctx::background(), *server_->db, FailureKind::pair, pairKey("admin", "127.0.0.1")));
        auto login = send("POST", "/admin/api/login", json({{"username", p}, {"password", p}}));
        EXPECT_EQ(rawStatus(login), 401);
        login = send("POST", "/admin/api/login", json({{"username", "admin"}, {"password", "' OR '1'='1"}}));
        EXPECT_EQ(rawStatus(login), 401);
    }
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(scalar("SELECT id FROM ox_endpoints"), keepEndpoint);
    EXPECT_EQ(scalar("SELECT name FROM ox_providers"), "Keep");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_admin"), "1");
    // A publish after all that still signs and verifies.
    auto published = adminCall("POST", "/publish");
    EXPECT_EQ(rawStatus(published), 200) << published;
    auto doc = catalog::Decode(bodyOf(send("GET", "/api/catalog")));
    ASSERT_TRUE(doc) << doc.error().text;
    EXPECT_TRUE(doc->Verify(server_->pub).has_value());
    serviceAlive();
}

// A flood of wrong logins neither starves the rest of the hub nor gets every password
// checked: the catalog keeps answering in full while it runs, and logins past the
// password-check places or the failure limit are turned away with 429 and Retry-After.
TEST_F(HostileHub, LoginFloodLeavesTheCatalogAnswering) {
    ASSERT_EQ(rawStatus(adminCall("POST", "/publish")), 200);
    const std::string catalog = bodyOf(send("GET", "/api/catalog"));
    ASSERT_NE(catalog.find("\"signature\""), std::string::npos) << catalog;

    constexpr int kFlood = 50;
    std::vector<std::string> answers(kFlood);
    std::atomic<int> finished{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back([this, &answers, &finished, i] {
            answers[i] = send("POST", "/admin/api/login", R"({"username":"admin","password":"wrong"})");
            ++finished;
        });
    }
    int reads = 0;
    do {
        auto r = send("GET", "/api/catalog");
        EXPECT_EQ(rawStatus(r), 200) << r;
        EXPECT_EQ(bodyOf(r), catalog);
        ++reads;
    } while (finished.load() < kFlood && reads < 1000);
    for (auto& t : flood) t.join();

    int refused = 0;
    for (const auto& a : answers) {
        const int status = rawStatus(a);
        EXPECT_TRUE(status == 401 || status == 429) << a;
        if (status != 429) continue;
        ++refused;
        std::string head = a.substr(0, a.find("\r\n\r\n"));
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(head.find("\r\nretry-after: "), std::string::npos) << a;
    }
    EXPECT_GT(refused, 0) << "fifty wrong passwords for one account cannot all be checked";
    serviceAlive();
}

TEST_F(HostileHub, ForeignHostsAndCrossSiteOrigins) {
    // The hub is a public site under whatever name it is reached by, so a foreign Host is
    // served; a Host that is not a host name is refused before it reaches a page or script.
    struct Case {
        const char* name;
        std::string target, headers;
        int status;
    };
    const Case cases[] = {
        {"foreign name", "/models", "", 200},
        {"markup in Host", "/models", "", 400},
        {"shell syntax in Host on the install script", "/downloads/install.sh", "", 400},
        {"quote in Host on the start script", "/downloads/start-router.sh", "", 400},
    };
    const std::string hosts[] = {"attacker.example", "x\"><script>alert(1)</script>", "$(touch /tmp/x).example",
                                 "a'b.example"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto r = rawRequest(port(), "GET " + cases[i].target + " HTTP/1.1\r\nHost: " + hosts[i] +
                                        "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(rawStatus(r), cases[i].status) << r.substr(0, 200);
        EXPECT_EQ(r.find("<script>alert"), std::string::npos);
        EXPECT_EQ(r.find("$(touch"), std::string::npos);
    }

    // Cross-site requests: the editing API needs the token header, which a page of another
    // site can only send after a preflight that nothing here answers; no reply grants CORS.
    const std::string origin = "Origin: https://attacker.example\r\n";
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/admin/api/providers", R"({"id":"evil","name":"Evil"})"},
             {"POST", "/admin/api/publish", ""},
             {"DELETE", "/admin/api/providers/keep", ""},
             {"GET", "/admin/api/stats", ""},
             {"OPTIONS", "/admin/api/providers", ""},
             {"GET", "/api/catalog", ""},
         }) {
        SCOPED_TRACE(method + " " + path);
        auto r = send(method, path, body, origin + "Access-Control-Request-Method: POST\r\n");
        EXPECT_TRUE(rawStatus(r) == 401 || rawStatus(r) == 404 || rawStatus(r) == 200 || rawStatus(r) == 503) << r;
        EXPECT_EQ(r.find("Access-Control-Allow"), std::string::npos);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_providers WHERE id='evil'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_catalog_versions"), "0");
}

// Catalog ids may hold "/" (the seed has "qwen/qwen3-32b"); the admin page sends them
// percent-encoded, so the delete must reach the row and nothing else.
TEST_F(HostileHub, IdsWithEncodedSlashesReachTheirRows) {
    exec("INSERT INTO ox_providers (id, name) VALUES ('org/p', 'P'), ('org', 'P'), ('p', 'P')");
    exec(
        "INSERT INTO ox_models (id, slug, display_name) VALUES ('qwen/qwen3-32b', 'qwen3-32b', 'Q'), "
        "('qwen', 'qwen', 'Q'), ('qwen3-32b', 'q2', 'Q')");
    exec("INSERT INTO ox_endpoints (model_id, provider_id, upstream_model) VALUES ('qwen/qwen3-32b', 'org/p', 'up')");

    EXPECT_EQ(rawStatus(adminCall("DELETE", "/models/qwen%2Fqwen3-32b")), 409);
    EXPECT_EQ(rawStatus(adminCall("DELETE", "/providers/org%2Fp")), 409);
    exec("DELETE FROM ox_endpoints");
    EXPECT_EQ(bodyOf(adminCall("DELETE", "/models/qwen%2Fqwen3-32b")), R"({"ok":true})");
    EXPECT_EQ(bodyOf(adminCall("DELETE", "/providers/org%2Fp")), R"({"ok":true})");
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM ox_models"), "qwen,qwen3-32b");
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM ox_providers"), "org,p");
    // Without a token the longer form is guarded like the short one; an empty id names nothing.
    EXPECT_EQ(rawStatus(send("DELETE", "/admin/api/models/qwen%2Fx")), 401);
    EXPECT_EQ(rawStatus(adminCall("DELETE", "/models/")), 404);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ox_models"), "2");
}
