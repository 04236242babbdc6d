// The router's HTTP surface end to end on 127.0.0.1:0: key guard, health, admin files,
// local-only admin, redirects, 404.
#include <boost/json.hpp>
#include <fstream>

#include "router_fixture.hpp"

namespace ombrix::testing {
namespace {

using ServiceTest = RouterFixture;

// Each case calls /v1/models with one way of passing the key, and every 401 must carry the same
// JSON body and content type.
TEST_F(ServiceTest, KeyGuard) {
    const std::string wrong = "ombrix-ffffffffffffffffffffffffffffffffffffffffffffffff";
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        std::string query;
        long want;
    };
    // The cases fix the order of key sources. A non-empty Bearer value decides alone, even when
    // wrong. The scheme word is case-sensitive, but header names are not. An empty Bearer value
    // falls through to X-Api-Key.
    const Case cases[] = {
        {"no key", {}, "", 401},
        {"wrong bearer", {"Authorization: Bearer " + wrong}, "", 401},
        {"lowercase bearer word", {"Authorization: bearer " + key}, "", 401},
        {"right bearer", {"Authorization: Bearer " + key}, "", 200},
        {"x-api-key any case", {"x-API-key: " + key}, "", 200},
        {"query parameter", {}, "?key=" + key, 200},
        {"wrong bearer is not replaced by a right x-api-key",
         {"Authorization: Bearer " + wrong, "X-Api-Key: " + key},
         "",
         401},
        {"bare 'Bearer ' falls through to x-api-key", {"Authorization: Bearer ", "X-Api-Key: " + key}, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get("/v1/models" + c.query, c.headers);
        EXPECT_EQ(r.status, c.want);
        if (c.want == 401) {
            EXPECT_EQ(r.body,
                      R"({"error":{"message":"密钥无效：请使用本地管理界面中的统一密钥","type":"invalid_api_key"}})");
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        }
    }
}

// With the stored key emptied, both an empty Bearer value and an empty key parameter get 401, so
// an empty key never matches.
TEST_F(ServiceTest, EmptyStoredKeyRefusesEverything) {
    exec("UPDATE rt_settings SET v='' WHERE k='unified_key'");
    EXPECT_EQ(get("/v1/models", {"Authorization: Bearer "}).status, 401);
    EXPECT_EQ(get("/v1/models?key=").status, 401);
}

TEST_F(ServiceTest, HealthNeedsNoKey) {
    auto r = get("/healthz");
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_TRUE(v.at("ok").as_bool());
    // Only a lower bound on time is checked, not the exact clock.
    EXPECT_GT(v.at("time").as_int64(), 1700000000);
    // Index 1 means "ok" comes directly after the opening brace.
    EXPECT_EQ(r.body.find("\"ok\""), 1u);  // members in name order
}

TEST_F(ServiceTest, AdminFilesRangesAndConditionals) {
    auto page = get("/admin");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The path is relative to the working directory, so the test must run from a directory where
    // web/ is found.
    std::ifstream f("web/router-admin.html", std::ios::binary);
    std::string onDisk((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(page.body, onDisk);

    // bytes=0-9 is inclusive, so ten bytes come back; Content-Range gives the file's total length
    // after the slash.
    auto ranged = get("/admin", {"Range: bytes=0-9"});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, onDisk.substr(0, 10));
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 0-9/" + std::to_string(onDisk.size()));

    auto again = get("/admin", {"If-None-Match: " + page.header("ETag")});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(get("/admin", {"If-Modified-Since: " + page.header("Last-Modified")}).status, 304);
    // A start past the end of the file cannot be satisfied, which gives 416.
    EXPECT_EQ(get("/admin", {"Range: bytes=999999999-"}).status, 416);

    // Files below web/ by name; nothing outside it, no listings.
    auto asset = get("/admin/assets/router-admin.html");
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.body, onDisk);
    // Plain, percent-encoded and half-encoded ".." must each miss, as must the bare directory and
    // a missing file. The body check makes sure nothing of CMakeLists.txt leaked through.
    for (const char* bad : {"/admin/assets/../CMakeLists.txt", "/admin/assets/%2e%2e/CMakeLists.txt",
                            "/admin/assets/..%2fCMakeLists.txt", "/admin/assets/", "/admin/assets/nope.css"}) {
        SCOPED_TRACE(bad);
        auto r = httpCall({"GET", url(bad), "", {}});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos);
    }
    // HEAD returns no body, but Content-Length must still give the file's full size.
    auto head = httpCall({"HEAD", url("/admin/assets/router-admin.html"), "", {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(onDisk.size()));
}

// The connection always goes to loopback, and curl sends the given Host or Origin header as is, so
// refusal rests on those headers alone. Every POST case is refused, so reset-key never runs and
// the fixture's key stays valid for later tests.
TEST_F(ServiceTest, AdminIsLocalOnly) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        bool refused;
    };
    const Case cases[] = {
        {"loopback host", "GET", "/admin", {"Host: 127.0.0.1:8301"}, false},
        {"localhost", "GET", "/admin", {"Host: localhost:8301"}, false},
        {"ipv6 loopback", "GET", "/admin", {"Host: [::1]:8301"}, false},
        {"rebinding host", "GET", "/admin", {"Host: evil.example:8301"}, true},
        {"rebinding host on assets", "GET", "/admin/assets/router-admin.html", {"Host: evil.example"}, true},
        {"lookalike host", "GET", "/admin", {"Host: 127.0.0.1.evil.example"}, true},
        {"foreign origin on a write", "POST", "/admin/api/reset-key", {"Origin: https://evil.example"}, true},
        {"https loopback origin is not ours", "POST", "/admin/api/reset-key", {"Origin: https://127.0.0.1:8301"}, true},
        {"null origin", "POST", "/admin/api/reset-key", {"Origin: null"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = httpCall({c.method, url(c.path), "", c.headers});
        if (c.refused) {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, R"({"error":"仅限本机访问管理界面"})");
        } else {
            EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
        }
    }
}

TEST_F(ServiceTest, FrameworkRepliesForUnknownPaths) {
    auto r = get("/nothing/here");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    // The route is /healthz: a trailing slash is redirected, 301 for GET, 307 otherwise.
    auto redirect = get("/healthz/");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/healthz");
    // Here the trailing-slash path has no POST route, so the answer is 404 and not a redirect.
    auto postRedirect = post("/v1/models/", "");
    EXPECT_EQ(postRedirect.status, 404);  // no POST route there at all
    // The query string survives the redirect unchanged.
    auto chatRedirect = post("/v1/chat/completions/?x=1", "{}");
    EXPECT_EQ(chatRedirect.status, 307);
    EXPECT_EQ(chatRedirect.header("Location"), "/v1/chat/completions?x=1");
}

TEST_F(ServiceTest, OversizedBodyIsRefusedAndServiceGoesOn) {
    // 40 MiB is past the 32 MiB bodyLimit set in the fixture; the health check afterwards shows
    // the server still answers.
    std::string huge(40 * 1024 * 1024, 'x');
    auto r = authed("POST", "/v1/chat/completions", huge);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(get("/healthz").status, 200);
}

}  // namespace
}  // namespace ombrix::testing
