// The router's HTTP surface against hostile input, over raw loopback sockets where a normal
// client would refuse: header and body limits, path traversal on the static routes, bad
// methods and request lines, broken UTF-8, SQL metacharacters in every admin parameter,
// a client that sends its header too slowly, and peers, hosts and origins that are not
// this machine's.
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "router_fixture.hpp"
#include "support/raw_http.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

// Markers of files outside the served directories: the repository's CMakeLists.txt
// (one level above web/) and the system's password file.
bool leaks(const std::string& raw) {
    // Searches the whole raw reply, status line and headers included, so a marker echoed anywhere
    // counts; either marker alone is enough to report a leak.
    return raw.find("cmake_minimum_required") != std::string::npos || raw.find("root:x:0:0") != std::string::npos;
}

// A request through a route table in memory, for peers a loopback socket cannot be.
class Capture final : public net::Transport {
public:
    // Appends each write to out and always reports success, so a route never meets a failed write.
    // out then holds the full raw reply (status line, headers, body) in order, which rawStatus and
    // rawBody parse as they would a socket's answer.
    net::awaitable<bool> write(std::string data) override {
        out += data;
        co_return true;
    }
    // Every byte the route wrote, concatenated in the order of the writes.
    std::string out;
};

// Wraps Routes::serve in a coroutine so that co_spawn has an awaitable to start; the Exchange is
// held by shared_ptr, so it lives as long as this coroutine frame.
net::awaitable<void> serveOne(const net::Routes& routes, std::shared_ptr<net::Exchange> ex) {
    co_await routes.serve(*ex);
}

// Serves one exchange on its own fresh io_context, so nothing carries over between cases. run_for
// returns as soon as no work remains, so a route that finishes returns at once; a route that hangs
// is left after 30 seconds, and the capture keeps whatever was written by then.
void runOn(const net::Routes& routes, std::shared_ptr<net::Exchange> ex) {
    boost::asio::io_context io;
    // routes is captured by reference and ex by value. That holds only because run_for blocks in
    // this function until the coroutine has ended or been abandoned.
    auto run = [&routes, ex] { return serveOne(routes, ex); };
    boost::asio::co_spawn(io, std::move(run), boost::asio::detached);
    io.run_for(std::chrono::seconds(30));
}

// Fixture helpers for sending bytes no ordinary HTTP client would send and for reading the store
// directly to see what a request changed.
class HostileRouter : public RouterFixture {
protected:
    unsigned short port() const { return server->port(); }

    // The request bytes go out exactly as given, so malformed lines, huge headers and unnormalised
    // paths reach the listener unchanged.
    std::string raw(std::string_view request) { return rawRequest(port(), request); }

    // A raw GET with the headers a loopback admin page would send.
    std::string rawGet(const std::string& target, const std::string& extra = "") {
        // extra is inserted between Host and Connection, so each extra header must end in CRLF
        // itself. Connection: close makes one answer end the exchange.
        return raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
    }

    // First column of the first row, as text. "NULL" stands for both no row and SQL NULL. Counts
    // therefore compare as strings, e.g. "1".
    std::string scalar(const std::string& sql) {
        SQLite::Statement q(router->storeNow().db, sql);
        if (!q.executeStep() || q.getColumn(0).isNull()) return "NULL";
        return q.getColumn(0).getString();
    }
    // Names of all tables. A snapshot before and after the payload rounds shows any table dropped
    // or created by injected SQL.
    std::set<std::string> tables() {
        std::set<std::string> out;
        SQLite::Statement q(router->storeNow().db, "SELECT name FROM sqlite_master WHERE type='table'");
        while (q.executeStep()) out.insert(q.getColumn(0).getString());
        return out;
    }
    // Sent through the normal client without Authorization, Origin or Referer: the shape of a
    // command-line admin call. Content-Type is sent even on GET.
    HttpResult admin(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall({method, url("/admin/api" + path), body, {"Content-Type: application/json"}});
    }
    // Run after each batch of bad input. Both an open route and a key-guarded route must still
    // answer 200, so a crash or a wedged listener shows here.
    void serviceAlive() {
        EXPECT_EQ(get("/healthz").status, 200);
        EXPECT_EQ(authed("GET", "/v1/models").status, 200);
    }
};

// ---------------------------------------------------------------- limits

// Limits of the router's listener (src/net/server.cpp and src/router/run.cpp): a request
// header (request line and fields) of at most 64 KiB, else 431; a body of at most 32 MiB,
// else 413, also when announced by Content-Length or by a chunk size before it arrives.
TEST_F(HostileRouter, OversizedHeadersAndBodiesGetClearRefusals) {
    // 70 KiB is above the 64 KiB header limit on its own, so wherever it is placed (field, target,
    // method) the head alone triggers 431.
    const std::string big(70 * 1024, 'a');
    std::string manyFields;
    // No single field is large here. The fields are 28 to 31 bytes each (e.g. "X-F1234: " + 20 v +
    // CRLF = 31), about 91,890 bytes in all, so only the total crosses 64 KiB.
    for (int i = 0; i < 3000; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* body;
    };
    // 33 MiB is 34,603,008 bytes, just over the 32 MiB body limit. The chunk size 3000000 in hex
    // is 50,331,648 bytes, refused before any of it arrives. 99999999999 still fits a 64-bit
    // length, so it is too large (413). The 24-digit length cannot be parsed at all, so it is a
    // bad request (400).
    const Case cases[] = {
        {"one header field of 70 KiB", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n", 431,
         "request header too large"},
        {"3000 header fields", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyFields + "\r\n", 431,
         "request header too large"},
        {"request target of 70 KiB", "GET /" + big + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431,
         "request header too large"},
        {"method of 70 KiB", big + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431, "request header too large"},
        {"announced body over 32 MiB",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(33ull * 1024 * 1024) + "\r\n\r\n{}",
         413, "request body too large"},
        {"announced body with 100-continue",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
         "Content-Length: 99999999999\r\n\r\n",
         413, "request body too large"},
        {"chunk size over the limit",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3000000\r\nxx",
         413, "request body too large"},
        {"content length that overflows",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Length: 999999999999999999999999\r\n\r\n",
         400, "bad request"},
    };
    // Each case is one request on its own connection; the first 200 bytes of the reply are printed
    // on a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw(c.request);
        EXPECT_EQ(rawStatus(r), c.status) << r.substr(0, 200);
        // The body must match exactly, so the refusal is the listener's fixed text and not an
        // answer from a route.
        EXPECT_EQ(rawBody(r), c.body);
    }
    // A real 33 MiB upload is cut off with the same answer.
    RawConnection upload(port());
    // Without a connection every send would fail and the 413 check below would test nothing.
    ASSERT_TRUE(upload.connected());
    // The request carries the key, so a refusal can only come from the size of the body. The head
    // is sent alone, with the chunks following separately.
    upload.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                "\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk is 0x100000 = 1,048,576 bytes of payload behind its hex size line. Forty of them
    // would be 40 MiB, so the 32 MiB limit is crossed during the 33rd chunk.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
    // Stops early as soon as a send fails, which happens once the router has answered and closed
    // mid-upload. The empty body is intended: the condition does the work.
    for (int i = 0; i < 40 && upload.send(chunk); ++i) {}
    // Whatever the router wrote is read for up to 10 seconds, even if the upload was cut short.
    auto answer = upload.receive(std::chrono::seconds(10));
    EXPECT_EQ(rawStatus(answer), 413);
    serviceAlive();
}

// ---------------------------------------------------------------- bad request lines

TEST_F(HostileRouter, BadMethodsAndRequestLines) {
    // Each case lists every status that counts as correct, because some malformed lines may be
    // either refused or routed.
    struct Case {
        const char* name;
        std::string request;
        std::set<int> allowed;  // 0: the connection is closed without an answer
    };
    // Ends each request with Connection: close, so every case is a single exchange.
    const std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Methods the router has no route for get 404 rather than 405, while lines that do not parse
    // as HTTP get 400. CONNECT and a target without a slash may go either way. The absolute-form
    // target must reach /healthz.
    const Case cases[] = {
        {"unknown method", "FROBNICATE /healthz" + tail, {404}},
        {"lower-case method", "get /healthz" + tail, {404}},
        {"TRACE", "TRACE /admin/api/status" + tail, {404}},
        {"CONNECT in authority form", "CONNECT 127.0.0.1:443" + tail, {404, 400}},
        {"OPTIONS preflight on the admin API", "OPTIONS /admin/api/reset-key" + tail, {404}},
        {"PUT on a static route", "PUT /admin/assets/router-admin.html" + tail, {404}},
        {"method with a control byte", std::string("GE\x01T /healthz") + tail, {400}},
        {"method with a space inside", "G T /healthz" + tail, {400}},
        {"unknown protocol version", "GET /healthz HTTP/7.3\r\nHost: 127.0.0.1\r\n\r\n", {400}},
        {"no version at all", "GET /healthz\r\n\r\n", {400}},
        {"bytes of a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", {400}},
        {"header without a colon", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nnonsense\r\n\r\n", {400}},
        {"header name with a space", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Name: x\r\n\r\n", {400}},
        {"NUL in a header value",
         std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\0b\r\n\r\n", 45),
         {400}},
        {"two content lengths that differ",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
         {400}},
        {"content length and chunked together",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         {400}},
        {"negative content length",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
         {400}},
        {"broken chunk size",
         "POST /admin/api/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         {400}},
        {"asterisk target", "GET *" + tail, {404}},
        {"target without a leading slash", "GET healthz" + tail, {200, 404}},
        {"absolute-form target", "GET http://127.0.0.1/healthz" + tail, {200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw(c.request);
        // rawStatus is checked against the allowed set; the first 120 bytes are printed for
        // diagnosis.
        EXPECT_TRUE(c.allowed.count(rawStatus(r))) << "status " << rawStatus(r) << ": " << r.substr(0, 120);
    }
    serviceAlive();
}

// ---------------------------------------------------------------- traversal

TEST_F(HostileRouter, StaticRoutesServeNothingOutsideWeb) {
    // Both static routes of the router: the web/ directory under /admin/assets and the
    // single file /admin. Sent raw, so nothing normalises "..".
    const char* attempts[] = {
        "/admin/assets/../CMakeLists.txt",
        "/admin/assets/../../../../../../../etc/passwd",
        "/admin/assets/%2e%2e/CMakeLists.txt",
        "/admin/assets/%2E%2E/%2E%2E/%2E%2E/%2E%2E/%2E%2E/%2E%2E/etc/passwd",
        "/admin/assets/..%2fCMakeLists.txt",
        "/admin/assets/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
        "/admin/assets/%252e%252e/CMakeLists.txt",
        "/admin/assets/%252e%252e%252fCMakeLists.txt",
        "/admin/assets/..\\CMakeLists.txt",
        "/admin/assets/..%5cCMakeLists.txt",
        "/admin/assets/%5c..%5c..%5cetc%5cpasswd",
        "/admin/assets//etc/passwd",
        "/admin/assets/%2fetc%2fpasswd",
        "/admin/assets/assets/../../CMakeLists.txt",
        "/admin/assets/router-admin.html%00.css",
        "/admin/assets/.",
        "/admin/assets/..",
        "/admin/assets/%2e",
        "/admin/../CMakeLists.txt",
        "/admin/%2e%2e/CMakeLists.txt",
        "/admin/..%2f..%2fetc%2fpasswd",
        "//etc/passwd",
        "/../../../../etc/passwd",
        "http://127.0.0.1/admin/assets/../../../../etc/passwd",
        "../../../../etc/passwd",
    };
    // Each target is sent raw, so percent-escapes, backslashes and ".." reach the router
    // undecoded.
    for (const char* target : attempts) {
        SCOPED_TRACE(target);
        auto r = rawGet(target);
        const int status = rawStatus(r);
        // A refusal, a bad request or a redirect are all acceptable, as long as no file content is
        // served.
        EXPECT_TRUE(status == 404 || status == 400 || status == 301) << r.substr(0, 200);
        // Checked even when the status is acceptable: a 301 or 404 whose body contained a served
        // file would still fail here.
        EXPECT_FALSE(leaks(r));
    }
    // The files that belong there are still served.
    EXPECT_EQ(rawStatus(rawGet("/admin/assets/router-admin.html")), 200);
    // %72 is the percent-escape of 'r'. This name reaches the real file only if the escape is
    // decoded before the lookup, so decoding is not simply refused.
    EXPECT_EQ(rawStatus(rawGet("/admin/assets/%72outer-admin.html")), 200);
    // The single-file /admin route, distinct from the directory route above.
    EXPECT_EQ(rawStatus(rawGet("/admin")), 200);
}

// Links inside a served directory are followed only while they stay inside it. The
// router's and the hub's static routes all go through Group::staticDir.
TEST_F(HostileRouter, SymlinksDoNotLeadOutOfAStaticDirectory) {
    // served and outside are siblings inside one temporary directory, so every link below can
    // point just out of the served tree.
    TempDir root;
    const fs::path served = fs::path(root.path()) / "served";
    fs::create_directories(served / "sub");
    fs::create_directories(fs::path(root.path()) / "outside");
    std::ofstream(served / "sub" / "inner.txt") << "inner";
    std::ofstream(fs::path(root.path()) / "outside" / "secret.txt") << "outside secret";
    // An absolute link to a file outside.
    fs::create_symlink(fs::path(root.path()) / "outside" / "secret.txt", served / "file-link.txt");
    // A link to a whole outside directory, which makes every file under it reachable by path.
    fs::create_symlink(fs::path(root.path()) / "outside", served / "dir-link");
    // A relative link that climbs out with "..".
    fs::create_symlink("../outside/secret.txt", served / "relative-link.txt");
    fs::create_symlink("/etc/passwd", served / "absolute-link");
    // The one link that stays inside served; it must still be followed.
    fs::create_symlink(served / "sub" / "inner.txt", served / "inside-link.txt");
    // A chain: a link inside sub points to dir-link, which leads outside, so only the final target
    // decides.
    fs::create_symlink(served / "dir-link", served / "sub" / "chained");

    // A standalone route table rather than the router's. It reaches staticDir directly, without
    // the admin guards in front of it.
    net::Routes routes;
    routes.group("/files").staticDir("/", served.string());
    struct Case {
        const char* path;
        int status;
    };
    // Only paths whose final target lies inside served answer 200. Every link or escape that
    // resolves outside it must be 404.
    const Case cases[] = {
        {"/files/sub/inner.txt", 200},          {"/files/inside-link.txt", 200},
        {"/files/file-link.txt", 404},          {"/files/dir-link/secret.txt", 404},
        {"/files/relative-link.txt", 404},      {"/files/absolute-link", 404},
        {"/files/sub/chained/secret.txt", 404}, {"/files/sub/..%2f..%2foutside%2fsecret.txt", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto capture = std::make_shared<Capture>();
        // A GET from the loopback peer with no headers and an empty body, so no guard other than
        // the static directory's own checks can refuse it.
        auto ex = std::make_shared<net::Exchange>(capture, "GET", c.path, std::vector<net::Header>{}, "", "127.0.0.1");
        runOn(routes, ex);
        EXPECT_EQ(rawStatus(capture->out), c.status);
        // The content is checked as well as the status, so a 404 page that still included the file
        // would fail.
        EXPECT_EQ(capture->out.find("outside secret"), std::string::npos);
        EXPECT_EQ(capture->out.find("root:x:0:0"), std::string::npos);
    }
}

// ---------------------------------------------------------------- broken UTF-8

TEST_F(HostileRouter, BrokenUtf8InPathsAndBodiesGivesValidAnswers) {
    // Each sequence is invalid UTF-8 by itself, so any answer that echoes these bytes unchanged
    // fails the validity check below.
    const std::string bad = "\xff\xfe\xc3\x28\xed\xa0\x80\xf8\x88\x80\x80\x80";  // stray, truncated, surrogate, 5-byte
    // In paths: raw bytes and their percent-encoded form.
    for (const std::string& target :
         std::vector<std::string>{"/admin/assets/" + bad + ".css", "/admin/assets/%ff%fe.css",
                                  "/v1beta/models/" + bad + ":generateContent?key=" + key,
                                  "/v1beta/models/%ff%c3%28:generateContent?key=" + key, "/" + bad,
                                  "/admin/api/models/%ff%fe/toggle"}) {
        SCOPED_TRACE(target);
        // The generate and toggle targets are POST routes and the others GET routes. Every request
        // carries the same two-byte JSON body.
        const bool post = target.find(":generate") != std::string::npos || target.find("/toggle") != std::string::npos;
        auto r = raw(std::string(post ? "POST " : "GET ") + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                     "Connection: close\r\n\r\n{}");
        const int status = rawStatus(r);
        // Any refusal below 500 is acceptable; a server error is not.
        EXPECT_TRUE(status >= 200 && status < 500) << r.substr(0, 200);
        EXPECT_TRUE(validUtf8(rawBody(r))) << rawBody(r);
    }

    // In JSON bodies: every answer stays valid UTF-8 JSON, stored text comes back with
    // replacement characters, and the request log can still be listed.
    const std::string chat = R"({"model":")" + bad + R"(","messages":[{"role":"user","content":")" + bad + R"("}]})";
    struct Case {
        const char* name;
        std::string method, path, body;
        // Whether the route needs the unified key. The admin routes are called without it, over
        // loopback.
        bool guarded;
    };
    const Case cases[] = {
        {"chat completion", "POST", "/v1/chat/completions", chat, true},
        {"anthropic message", "POST", "/v1/messages",
         R"({"model":")" + bad + R"(","max_tokens":5,"messages":[{"role":"user","content":")" + bad + R"("}]})", true},
        {"embeddings", "POST", "/v1/embeddings", R"({"model":")" + bad + R"(","input":")" + bad + R"("})", true},
        {"provider key", "POST", "/admin/api/keys", R"({"provider":"p)" + bad + R"(","key":")" + bad + R"("})", false},
        {"custom provider", "POST", "/admin/api/custom-providers",
         R"({"id":"cp)" + bad + R"(","name":")" + bad + R"(","base_url":"http://127.0.0.1:9/)" + bad + R"("})", false},
        {"custom model", "POST", "/admin/api/custom-models",
         R"({"id":"cm)" + bad + R"(","provider_id":"cp","upstream_model":")" + bad + R"(","types":")" + bad + R"("})",
         false},
        {"toggle", "POST", "/admin/api/models/x/toggle", R"({"enabled":")" + bad + R"("})", false},
        {"bytes that are not JSON", "POST", "/admin/api/custom-providers", bad, false},
    };
    // The normal client is used here, so the broken bytes travel only inside the JSON body and the
    // request line itself is valid.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> headers{"Content-Type: application/json"};
        if (c.guarded) headers.push_back("Authorization: Bearer " + key);
        auto r = httpCall({c.method, url(c.path), c.body, headers});
        EXPECT_TRUE(r.status >= 200 && r.status < 500) << r.status << " " << r.body;
        EXPECT_TRUE(validUtf8(r.body)) << r.body;
        // The body is parsed after the UTF-8 check, so a reply that is valid text but not JSON
        // also fails.
        boost::system::error_code ec;
        boost::json::parse(r.body, ec);  // strict: refuses invalid UTF-8
        EXPECT_FALSE(ec) << r.body;
    }
    // The lists read back the rows just stored with broken text; each must still be served as
    // parseable JSON.
    for (const char* list : {"/logs", "/custom-providers", "/custom-models", "/keys", "/status"}) {
        SCOPED_TRACE(list);
        auto r = admin("GET", list);
        EXPECT_EQ(r.status, 200);
        boost::system::error_code ec;
        auto v = boost::json::parse(r.body, ec);
        EXPECT_FALSE(ec) << r.body;
    }
    // The stored broken bytes come back as the escaped replacement character.
    EXPECT_NE(admin("GET", "/custom-providers").body.find("\\ufffd"), std::string::npos);
    serviceAlive();
}

// ---------------------------------------------------------------- SQL metacharacters

TEST_F(HostileRouter, SqlMetacharactersAreStoredVerbatimAndNeverRun) {
    // keep-model and the other keep rows are the ones each payload round must leave untouched. The
    // counts below expect exactly these rows plus the payload's.
    exec(
        "INSERT INTO rt_models (id, display_name, types, context_window, user_enabled) VALUES "
        "('keep-model','K','[]',1,1)");
    exec("INSERT INTO rt_provider_keys VALUES ('keep-provider','sk-keep',1)");
    exec("INSERT INTO rt_custom_providers VALUES ('keep-cp','Keep','openai','http://127.0.0.1:9','k',1,1)");
    exec("INSERT INTO rt_custom_models VALUES ('keep-cm','Keep','keep-cp','up','[]',0,1,1)");
    // Snapshot of the table names and the unified key, compared after all payload rounds.
    const auto before = tables();
    const std::string unified = scalar("SELECT v FROM rt_settings WHERE k='unified_key'");

    // Quotes of both kinds, statement terminators, line and block comment markers, LIKE wildcards
    // with an ESCAPE clause, and a UNION, each used as an id and as every text field.
    const std::string payloads[] = {
        "'",
        "''; DROP TABLE rt_settings; --",
        "\" OR \"1\"=\"1",
        "' OR 1=1 --",
        "x'); DELETE FROM rt_custom_models; --",
        "%_\\' ESCAPE '\\",
        "; SELECT * FROM rt_provider_keys",
        "*/ UNION SELECT v FROM rt_settings /*",
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p);
        // Serialising through boost::json escapes quotes and backslashes, so the router receives
        // exactly p after JSON decoding.
        auto bodyOf = [](const boost::json::object& o) { return boost::json::serialize(o); };
        {
            // A model row whose id is the payload, inserted with a bound parameter. The toggle
            // route below then has a row named by that exact text to change.
            SQLite::Statement ins(router->storeNow().db,
                                  "INSERT INTO rt_models (id, display_name, types, context_window, user_enabled) "
                                  "VALUES (?, 'P', '[]', 1, 1)");
            ins.bind(1, p);
            ins.exec();
        }
        // Every text parameter of every write route, in bodies and in path segments.
        auto cp = admin("POST", "/custom-providers",
                        bodyOf(
                            {{"id", p}, {"name", p}, {"kind", p}, {"base_url", p}, {"api_key", p}, {"enabled", true}}));
        // The exact success body: the route accepted the payload as data.
        EXPECT_EQ(cp.body, R"({"ok":true})");
        auto cm = admin("POST", "/custom-models",
                        bodyOf({{"id", p},
                                {"display_name", p},
                                {"provider_id", p},
                                {"upstream_model", p},
                                {"types", p},
                                {"context_window", 5},
                                {"enabled", true}}));
        EXPECT_EQ(cm.body, R"({"ok":true})");
        EXPECT_EQ(admin("POST", "/keys", bodyOf({{"provider", p}, {"key", p}})).body, R"({"ok":true})");

        // Stored and returned verbatim.
        auto providers = boost::json::parse(admin("GET", "/custom-providers").body).as_array();
        bool found = false;
        for (const auto& e : providers) {
            const auto& o = e.as_object();
            // Rows of other ids are skipped. Each round deletes its own rows at the end, so only
            // this round's payload can match.
            if (o.at("id").as_string() != p) continue;
            found = true;
            EXPECT_EQ(o.at("name").as_string(), p);
            EXPECT_EQ(o.at("kind").as_string(), p);
            EXPECT_EQ(o.at("base_url").as_string(), p);
        }
        EXPECT_TRUE(found);
        auto models = boost::json::parse(admin("GET", "/custom-models").body).as_array();
        found = false;
        for (const auto& e : models) {
            const auto& o = e.as_object();
            if (o.at("id").as_string() != p) continue;
            found = true;
            EXPECT_EQ(o.at("display_name").as_string(), p);
            EXPECT_EQ(o.at("provider_id").as_string(), p);
            EXPECT_EQ(o.at("upstream_model").as_string(), p);
            EXPECT_EQ(o.at("types").as_string(), p);
        }
        EXPECT_TRUE(found);
        {
            // Read back with a bound parameter, so the query itself cannot be changed by the
            // payload.
            SQLite::Statement q(router->storeNow().db, "SELECT api_key FROM rt_provider_keys WHERE provider_id = ?");
            q.bind(1, p);
            ASSERT_TRUE(q.executeStep());
            EXPECT_EQ(q.getColumn(0).getString(), p);
        }

        // Path parameters reach only the row they name.
        const std::string seg = pathEscape(p);
        EXPECT_EQ(admin("POST", "/models/" + seg + "/toggle", R"({"enabled":false})").body, R"({"ok":true})");
        EXPECT_EQ(admin("DELETE", "/keys/" + seg).body, R"({"ok":true})");
        EXPECT_EQ(admin("DELETE", "/custom-models/" + seg).body, R"({"ok":true})");
        EXPECT_EQ(admin("DELETE", "/custom-providers/" + seg).body, R"({"ok":true})");
        // Only the keep rows are left, so each delete removed exactly the row the payload named
        // and nothing more.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_provider_keys"), "1");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_providers"), "1");
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_custom_models"), "1");
        // ORDER BY id = 'keep-model' sorts false (0) before true (1), so the payload's row comes
        // first. "0,1" means the toggle disabled only that row, and it needs exactly two rows in
        // the table.
        EXPECT_EQ(
            scalar("SELECT group_concat(user_enabled, ',') FROM (SELECT * FROM rt_models ORDER BY id = 'keep-model')"),
            "0,1");
        {
            SQLite::Statement drop(router->storeNow().db, "DELETE FROM rt_models WHERE id = ?");
            drop.bind(1, p);
            // exec returns the changed row count. A count of 1 shows the row still had its exact
            // payload id; deleting it means the next round starts from keep-model alone.
            EXPECT_EQ(drop.exec(), 1);
        }
    }
    // Query strings of the list routes are not read at all.
    EXPECT_EQ(admin("GET", "/logs?limit=1;DROP%20TABLE%20rt_logs").status, 200);
    EXPECT_EQ(admin("GET", "/usage?provider=%27%20OR%201=1%20--").status, 200);

    EXPECT_EQ(tables(), before);
    EXPECT_EQ(scalar("SELECT v FROM rt_settings WHERE k='unified_key'"), unified);
    EXPECT_EQ(scalar("SELECT api_key FROM rt_provider_keys WHERE provider_id='keep-provider'"), "sk-keep");
    EXPECT_EQ(scalar("SELECT name || '/' || api_key FROM rt_custom_providers"), "Keep/k");
    EXPECT_EQ(scalar("SELECT id || '/' || provider_id FROM rt_custom_models"), "keep-cm/keep-cp");
    // SQLite's integrity_check answers the single row "ok" when it finds no damage.
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    serviceAlive();
}

// ---------------------------------------------------------------- slow clients

// The listener gives a request's header 10 seconds; a client that sends it one line at a
// time is cut off then (this test waits about that long), and others are served meanwhile.
TEST_F(HostileRouter, SlowHeaderIsCutOff) {
    RawConnection slow(port());
    ASSERT_TRUE(slow.connected());
    // Request line and Host with no blank line, so the header never completes and only the header
    // timeout can end it.
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    int lines = 0;
    // At most 40 lines, one every half second: 20 seconds is the bound of this loop.
    for (; lines < 40 && !cut; ++lines) {
        // Waits up to 500 ms for the router to close. A send that fails afterwards also counts as
        // cut off.
        cut = slow.peerClosed(std::chrono::milliseconds(500));
        if (!cut && !slow.send("X-Drip-" + std::to_string(lines) + ": 1\r\n")) cut = true;
        // In the fifth round, about 2.5 seconds in, a normal request must be answered while the
        // slow one is still pending.
        if (lines == 4) EXPECT_EQ(get("/healthz").status, 200);  // others are not held up
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(cut) << "still open after " << lines << " lines";
    // Whatever arrived on the slow connection must not be a success answer: the incomplete header
    // is refused, not served.
    EXPECT_EQ(slow.pending().find("200 OK"), std::string::npos);
    // Records the measured time in the test report, so the actual cut-off moment can be seen next
    // to the 10-second limit.
    RecordProperty("slow_header_cut_after_ms", static_cast<int>(took.count()));
    serviceAlive();
}

// ---------------------------------------------------------------- peers, hosts, origins

TEST_F(HostileRouter, AdminSurfaceAnswersOnlyThisMachine) {
    // Peers other than loopback cannot be reached from a test, so their requests go through
    // the same route table in memory with the peer address the listener would report.
    struct PeerCase {
        const char* ip;
        bool refused;
    };
    const PeerCase peers[] = {
        {"192.0.2.10", true},  {"10.0.0.7", true}, {"::ffff:192.0.2.10", true},
        {"2001:db8::1", true}, {"", true},         {"127.0.0.1", false},
        {"127.8.9.10", false}, {"::1", false},     {"::ffff:127.0.0.1", false},
    };
    // What each target answers a peer on this machine.
    const std::pair<const char*, int> targets[] = {{"/admin", 200},
                                                   {"/admin/assets/router-admin.html", 200},
                                                   {"/admin/api/status", 200},
                                                   {"/admin/api/nothing", 404}};
    for (const auto& p : peers) {
        for (const auto& [target, served] : targets) {
            SCOPED_TRACE(std::string(p.ip) + " " + target);
            auto capture = std::make_shared<Capture>();
            // The Host is a valid loopback Host, so only the peer address decides between 403 and
            // the target's normal status.
            auto ex = std::make_shared<net::Exchange>(capture, "GET", target,
                                                      std::vector<net::Header>{{"Host", "127.0.0.1:8301"}}, "", p.ip);
            runOn(routes, ex);
            const int status = rawStatus(capture->out);
            if (p.refused) {
                EXPECT_EQ(status, 403);
                // Byte-exact comparison with the fixed refusal body.
                EXPECT_EQ(rawBody(capture->out), R"({"error":"仅限本机访问管理界面"})");
                EXPECT_EQ(capture->out.find("ombrix-"), std::string::npos);  // never the unified key to a stranger
            } else {
                EXPECT_EQ(status, served);
            }
        }
    }

    // Over the loopback socket: Host names and Origins that are not this machine's.
    struct Case {
        const char* name;
        std::string method, target, headers;
        bool refused;
        int served = 0;  // the status when not refused
    };
    const Case cases[] = {
        {"no Host at all", "GET", "/admin/api/status", "", true},
        {"empty Host", "GET", "/admin/api/status", "Host: \r\n", true},
        {"foreign Host", "GET", "/admin/api/status", "Host: attacker.example\r\n", true},
        {"foreign Host with a loopback port", "GET", "/admin/api/status", "Host: attacker.example:8301\r\n", true},
        {"loopback lookalike", "GET", "/admin/api/status", "Host: 127.0.0.1.nip.io\r\n", true},
        {"localhost with a trailing dot", "GET", "/admin/api/status", "Host: localhost.\r\n", true},
        {"bare IPv6 without brackets", "GET", "/admin/api/status", "Host: ::1\r\n", true},
        {"userinfo trick", "GET", "/admin/api/status", "Host: 127.0.0.1@attacker.example\r\n", true},
        {"absolute target naming another host", "GET", "http://attacker.example/admin/api/status",
         "Host: attacker.example\r\n", true},
        {"cross-site delete", "DELETE", "/admin/api/keys/x", "Host: 127.0.0.1\r\nOrigin: https://attacker.example\r\n",
         true},
        {"cross-site reset", "POST", "/admin/api/reset-key", "Host: 127.0.0.1\r\nOrigin: http://attacker.example\r\n",
         true},
        {"origin with a path", "POST", "/admin/api/sync", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1/x\r\n", true},
        {"origin of a lookalike host", "POST", "/admin/api/reset-key",
         "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1.attacker.example\r\n", true},
        // Past the guard to the handler, which refuses the empty body: nothing is written.
        {"same-machine origin", "POST", "/admin/api/models/no-such-model/toggle",
         "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(port()) + "\r\n", false, 400},
        {"cross-site read is answered but without CORS", "GET", "/admin/api/status",
         "Host: 127.0.0.1\r\nOrigin: https://attacker.example\r\n", false, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Content-Length: 0 goes on every method, so POST and DELETE carry an empty body and the
        // handler cannot write anything.
        auto r = raw(c.method + " " + c.target + " HTTP/1.1\r\n" + c.headers +
                     "Connection: close\r\nContent-Length: 0\r\n\r\n");
        const int status = rawStatus(r);
        if (c.refused) {
            EXPECT_EQ(status, 403) << r.substr(0, 200);
        } else {
            EXPECT_EQ(status, c.served) << r.substr(0, 200);
        }
        // No answer carries a CORS grant, not even the served cross-site read, so a browser page
        // elsewhere cannot read the result.
        EXPECT_EQ(r.find("Access-Control-Allow"), std::string::npos);
    }
    // A refused write changed nothing.
    EXPECT_EQ(scalar("SELECT v FROM rt_settings WHERE k='unified_key'"), key);
}

// Writes to the admin API come from the router's own page (an Origin or Referer naming this
// router's loopback address and port) or from a command-line client (none of Origin,
// Referer or Sec-Fetch-Site). Every other origin, another local port included, is refused,
// and so is any Sec-Fetch-Site other than same-origin or none.
TEST_F(HostileRouter, AdminWritesOnlyFromTheRoutersOwnOrigin) {
    const std::string own = std::to_string(port());
    // Any port other than the router's own will do; 65535 wraps to 1 so the value stays a valid
    // port.
    const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
    struct Case {
        const char* name;
        std::string headers;
        bool refused;
    };
    // The last case shows that a same-machine Origin decides even when the Referer is foreign.
    // Sec-Fetch-Site cross-site or same-site refuses even an own Origin.
    const Case cases[] = {
        {"command-line client", "", false},
        {"own origin", "Origin: http://127.0.0.1:" + own + "\r\n", false},
        {"own origin by name", "Origin: http://localhost:" + own + "\r\n", false},
        {"own origin over IPv6 loopback", "Origin: http://[::1]:" + own + "\r\n", false},
        {"own page as referer", "Referer: http://127.0.0.1:" + own + "/admin\r\n", false},
        {"own origin, same-origin fetch", "Origin: http://127.0.0.1:" + own + "\r\nSec-Fetch-Site: same-origin\r\n",
         false},
        {"typed by the user", "Sec-Fetch-Site: none\r\n", false},
        {"another local port", "Origin: http://127.0.0.1:" + other + "\r\n", true},
        {"another local port by name", "Origin: http://localhost:" + other + "\r\n", true},
        {"loopback without a port", "Origin: http://127.0.0.1\r\n", true},
        {"https on the own port", "Origin: https://127.0.0.1:" + own + "\r\n", true},
        {"foreign site", "Origin: https://attacker.example\r\n", true},
        {"null origin", "Origin: null\r\n", true},
        {"referer of another local port", "Referer: http://localhost:" + other + "/app\r\n", true},
        {"foreign referer", "Referer: https://attacker.example/x\r\n", true},
        {"referer of a lookalike host", "Referer: http://127.0.0.1:" + own + ".attacker.example/\r\n", true},
        {"cross-site fetch without origin", "Sec-Fetch-Site: cross-site\r\n", true},
        {"same-site fetch (another port)", "Sec-Fetch-Site: same-site\r\n", true},
        {"cross-site fetch with own origin", "Origin: http://127.0.0.1:" + own + "\r\nSec-Fetch-Site: cross-site\r\n",
         true},
        {"own origin, foreign referer",
         "Origin: http://127.0.0.1:" + own + "\r\nReferer: https://attacker.example/\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Past the guard to the handler, which refuses the empty body: nothing is written.
        auto r = raw("POST /admin/api/models/no-such-model/toggle HTTP/1.1\r\nHost: 127.0.0.1:" + own + "\r\n" +
                     c.headers + "Connection: close\r\nContent-Length: 0\r\n\r\n");
        // 400 means the guard let the write through and the handler refused the empty body; 403
        // means the guard stopped it first.
        EXPECT_EQ(rawStatus(r), c.refused ? 403 : 400) << r.substr(0, 200);
    }
}

}  // namespace
}  // namespace ombrix::testing
