// Release routes through the route table in memory (version document, release files,
// rendered scripts and their Host checks), the served shell scripts checked by a real
// shell, and a whole install: a release packed by scripts/release.sh, served by the real
// hub, installed by the served install.sh into a temporary home, and the installed router
// started against that hub with the pinned key.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "common/build_config.hpp"
#include "hub/handlers.hpp"
#include "hub/release.hpp"
#include "hub/templates.hpp"
#include "hub_fixture.hpp"
#include "support/child_process.hpp"

using namespace hubtest;
using ombrix::testing::ChildProcess;
using ombrix::testing::portOf;
namespace fs = std::filesystem;

namespace {

// The version compiled into this build; the version route and the download page fall back to it
// when no manifest is on disk or the manifest names an empty version.
const std::string kBuiltin = ombrix::build::kVersion;

// A uniquely named scratch directory that is removed, with everything under it, when the object
// goes out of scope.
struct TempDir {
    TempDir() {
        // The random hex suffix keeps concurrent runs from sharing or deleting each other's
        // directory.
        path = fs::temp_directory_path() / ("ombrix-release-" + crypto::randHex(6));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload is used so that a failed cleanup is ignored instead of throwing
        // from a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string& rel, const std::string& bytes) const {
        // Missing parents are created first, so a nested name such as "dist/sub/inner.txt" needs a
        // single call.
        fs::create_directories((path / rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any later request reads the file; binary mode keeps CRLF and NUL bytes exactly as
        // given.
        std::ofstream(path / rel, std::ios::binary) << bytes;
    }
    std::string str() const { return path.string(); }
    fs::path path;
};

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string, not an
// exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A server whose store cannot be reached (nothing listens on port 1): every store read
// fails at once, as an unreadable setting does.
std::unique_ptr<Server> offlineServer(std::string base) {
    // The pool is built with a target nobody answers, so nothing in the test needs a running
    // store. No key is set on the server either, so rendered scripts get an empty key.
    DsnConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 1;
    cfg.user = "nobody";
    cfg.database = "none";
    auto s = std::make_unique<Server>();
    s->db = std::make_shared<Pool>(cfg);
    // The base is the prefix the release routes are grouped under: "" mounts them at the root,
    // "/ombrix" under that prefix, which the 404 cases for unprefixed paths rely on.
    s->base = std::move(base);
    return s;
}

// Substring test used by every body and log check below.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------- child processes

// The test's own environment without proxy settings: every request here goes to loopback.
// The sanitizer settings stay, so that the hub and the router started here report into the
// run's sanitizer-reports/ as every other child does.
std::vector<std::string> cleanEnv(const std::vector<std::string>& extra) {
    // The environment is built from scratch and only the listed variables are copied, and only
    // when set. HOME is not among them, so the HOME passed in extra is the only one a child sees,
    // which keeps the installer inside the temporary home.
    std::vector<std::string> env;
    for (const char* name :
         {"PATH", "LANG", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    // Both spellings are set because programs differ in which one they read; "*" exempts every
    // host from any proxy.
    env.push_back("no_proxy=*");
    env.push_back("NO_PROXY=*");
    // Extras go last, after the copied and proxy entries.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs a command to its end (bounded); exit status and output.
std::pair<int, std::string> run(std::vector<std::string> argv, const std::vector<std::string>& env = cleanEnv({}),
                                const std::string& cwd = "") {
    // The child gets exactly the given environment, and a working directory only when cwd is
    // non-empty.
    ChildProcess c({.argv = std::move(argv), .cwd = cwd, .environment = env});
    if (!c.started()) return {-1, "could not start"};
    // Waits at most 120 seconds. A wait that yields no status reports -2, which keeps it apart
    // from -1 for a child that never started and from any real exit status.
    auto st = c.wait(std::chrono::seconds(120));
    return {st.value_or(-2), c.out()};
}

bool onPath(const std::string& tool) {
    // The tool name is passed as $1 and not spliced into the script, so the shell quotes it; the
    // trailing "sh" fills $0. `command -v` exits 0 only when the tool is found.
    return run({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", tool}).first == 0;
}

// One HTTP/1.1 request over loopback with "Connection: close"; the raw answer.
std::string httpRequest(int port, const std::string& method, const std::string& path) {
    // The Host header names the loopback address and port actually dialled, because the hub builds
    // script contents and page links from Host.
    return ombrix::testing::requestWhenListening(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                           std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

}  // namespace

// ---------------------------------------------------------------- routes in memory

TEST(ReleaseRoutes, VersionDocumentFollowsTheManifestOnDisk) {
    // Both directories start empty, so the first request sees no manifest at all.
    TempDir dist, install;
    auto s = offlineServer("");
    net::Routes routes;
    // With an empty base the routes sit at the root, hence the unprefixed path below.
    RegisterReleaseRoutes(*s, routes.group(s->base), install.str(), dist.str());

    // No manifest yet: downloads are not available, latest is the built-in version and notes are
    // empty.
    auto r = call(routes, "GET", "/api/router/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"download_available":false,"latest":")" + kBuiltin + R"(","notes":""})");

    // The manifest carries three bytes in front of the JSON text and an empty version. The
    // expected answer shows that it is still parsed, that the empty version falls back to the
    // built-in one, and that a non-empty files list makes downloads available.
    dist.write("manifest.json",
               "\xEF\xBB\xBF"
               R"({"version":"","notes":"fixes","files":[{"name":"a"},{"name":"b"}]})");
    r = call(routes, "GET", "/api/router/version");
    EXPECT_EQ(r.body, R"({"download_available":true,"latest":")" + kBuiltin + R"(","notes":"fixes"})");

    // A replaced manifest counts from the next request on.
    dist.write("manifest.json", R"({"version":"v9.9.9","notes":"n","files":[]})");
    // The manifest is read again on each request: the replacement is served at once, and its empty
    // files list turns download_available back to false.
    r = call(routes, "GET", "/api/router/version");
    EXPECT_EQ(r.body, R"({"download_available":false,"latest":"v9.9.9","notes":"n"})");
}

TEST(ReleaseRoutes, ReleaseFilesStayInsideTheReleaseDirectory) {
    TempDir root;
    const fs::path dist = root.path / "dist";
    root.write("dist/manifest.json", R"({"version":"v2"})");
    // The length is given explicitly because the bytes contain a NUL, which would end a plain C
    // string early.
    root.write("dist/ombrix-v2-linux-amd64.tar.gz", std::string("\x1f\x8b\x08\0binary", 10));
    root.write("dist/sub/inner.txt", "inner");
    root.write("secret.txt", "outside");
    // A link inside the release directory that points at a file outside it; the expected 404 shows
    // that such a link is not served.
    fs::create_symlink(root.path / "secret.txt", dist / "link.txt");
    auto s = offlineServer("/ombrix");
    net::Routes routes;
    RegisterReleaseRoutes(*s, routes.group(s->base), (root.path / "install").string(), dist.string());

    struct Case {
        const char* path;
        int status;
        std::string body;
    };
    // Only regular files under the directory answer 200. Directories, the bare prefix, literal or
    // percent-encoded ".." segments, the link, and a path without the "/ombrix" base all answer
    // 404.
    const Case cases[] = {
        {"/ombrix/downloads/bin/manifest.json", 200, R"({"version":"v2"})"},
        {"/ombrix/downloads/bin/ombrix-v2-linux-amd64.tar.gz", 200, std::string("\x1f\x8b\x08\0binary", 10)},
        {"/ombrix/downloads/bin/sub/inner.txt", 200, "inner"},
        {"/ombrix/downloads/bin/missing.zip", 404, ""},
        {"/ombrix/downloads/bin/", 404, ""},
        {"/ombrix/downloads/bin/sub", 404, ""},
        {"/ombrix/downloads/bin/sub/", 404, ""},
        {"/ombrix/downloads/bin/../secret.txt", 404, ""},
        {"/ombrix/downloads/bin/%2e%2e/secret.txt", 404, ""},
        {"/ombrix/downloads/bin/sub/..%2f..%2fsecret.txt", 404, ""},
        {"/ombrix/downloads/bin/link.txt", 404, ""},
        {"/downloads/bin/manifest.json", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call(routes, "GET", c.path);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
        }
        // Checked for every status, so a leak of the outside file under any answer code still
        // fails the test.
        EXPECT_FALSE(has(r.body, "outside"));
    }
}

TEST(ReleaseRoutes, ScriptsCarryTheRequestsHubAddress) {
    TempDir install, dist;
    dist.write("manifest.json", R"({"version":"v7.0.1"})");
    // CRLF line ends and a lowercase {{hub_url}}. The expected bodies show that only the three
    // uppercase placeholders are replaced, that placeholder names are case-sensitive, and that
    // CRLF passes through unchanged.
    const std::string tpl = "#!/bin/sh\r\nU='{{HUB_URL}}' K='{{PUBKEY}}' V='{{DEFAULT_VERSION}}' {{hub_url}}\r\n";
    for (const char* f : {"install.sh.tpl", "install.ps1.tpl", "start-router.sh.tpl", "start-router.bat.tpl"}) {
        // Each template begins with its own file name, so a route that serves the wrong template
        // shows up in the body.
        install.write(f, std::string(f) + ":" + tpl);
    }
    auto s = offlineServer("/ombrix");
    net::Routes routes;
    RegisterReleaseRoutes(*s, routes.group(s->base), install.str(), dist.str());

    struct Script {
        const char* path;
        const char* file;
        const char* type;
    };
    const Script scripts[] = {
        {"/ombrix/downloads/install.sh", "install.sh.tpl", "text/x-shellscript; charset=utf-8"},
        {"/ombrix/downloads/install.ps1", "install.ps1.tpl", "text/plain; charset=utf-8"},
        {"/ombrix/downloads/start-router.sh", "start-router.sh.tpl", "text/x-shellscript; charset=utf-8"},
        {"/ombrix/downloads/start-router.bat", "start-router.bat.tpl", "text/plain; charset=utf-8"},
    };
    for (const auto& sc : scripts) {
        SCOPED_TRACE(sc.path);
        auto r = call(routes, "GET", sc.path, {{"Host", "hub.example:8400"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], sc.type);
        EXPECT_EQ(r.headers["content-disposition"], "inline");
        // Built from Host: no shared cache may keep it or give it to another Host.
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["vary"], "Host, X-Forwarded-Proto");
        // The store cannot be read here, so the key is empty.
        EXPECT_EQ(r.body, std::string(sc.file) +
                              ":#!/bin/sh\r\nU='http://hub.example:8400/ombrix' K='' V='v7.0.1' {{hub_url}}\r\n");
    }

    struct Origin {
        const char* name;
        std::vector<net::Header> headers;
        int status;
        const char* hubURL;  // when 200
    };
    // Only "https" in X-Forwarded-Proto switches the scheme; "http", other schemes and shell text
    // all give http. A Host is refused with 400 when it is absent, contains characters that could
    // break out of the quoted shell value or change the URL (quote, $(), "/", "@", a space), or
    // has a port above 65535. Bracketed IPv6 with a port is accepted.
    const Origin origins[] = {
        {"plain", {{"Host", "hub.example"}}, 200, "http://hub.example/ombrix"},
        {"behind a TLS proxy",
         {{"Host", "hub.example"}, {"X-Forwarded-Proto", "https"}},
         200,
         "https://hub.example/ombrix"},
        {"explicit http", {{"Host", "hub.example"}, {"X-Forwarded-Proto", "http"}}, 200, "http://hub.example/ombrix"},
        {"other scheme counts as absent",
         {{"Host", "hub.example"}, {"X-Forwarded-Proto", "ftp"}},
         200,
         "http://hub.example/ombrix"},
        {"shell text in the scheme",
         {{"Host", "hub.example"}, {"X-Forwarded-Proto", "https';id;'"}},
         200,
         "http://hub.example/ombrix"},
        {"IPv6 literal with port", {{"Host", "[::1]:8400"}}, 200, "http://[::1]:8400/ombrix"},
        {"IPv4 with port", {{"Host", "127.0.0.1:8400"}}, 200, "http://127.0.0.1:8400/ombrix"},
        {"no Host", {}, 400, nullptr},
        {"command substitution", {{"Host", "$(id).example"}}, 400, nullptr},
        {"quote", {{"Host", "hub.example'"}}, 400, nullptr},
        {"path", {{"Host", "hub.example/x"}}, 400, nullptr},
        {"user info", {{"Host", "me@hub.example"}}, 400, nullptr},
        {"space", {{"Host", "hub.example ;id"}}, 400, nullptr},
        {"bad port", {{"Host", "hub.example:99999"}}, 400, nullptr},
    };
    for (const auto& o : origins) {
        SCOPED_TRACE(o.name);
        auto r = call(routes, "GET", "/ombrix/downloads/install.sh", o.headers);
        EXPECT_EQ(r.status, o.status);
        // Refusals also carry no-store and Vary, so that a cache cannot keep an error for one Host
        // and serve it to another.
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["vary"], "Host, X-Forwarded-Proto");
        if (o.status == 200) {
            EXPECT_TRUE(has(r.body, std::string("U='") + o.hubURL + "'")) << r.body;
        } else {
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_TRUE(has(r.body, "Host")) << "the reason names the header: " << r.body;
            // A refused request gets a plain-text reason, never a partly rendered script.
            EXPECT_FALSE(has(r.body, "#!/bin/sh"));
        }
    }

    // Templates are read per request: once one is deleted its route answers 404 and names the
    // missing path.
    fs::remove(install.path / "install.ps1.tpl");
    auto missing = call(routes, "GET", "/ombrix/downloads/install.ps1", {{"Host", "hub.example"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(missing.body, "install template missing: " + install.str() + "/install.ps1.tpl");
    EXPECT_EQ(call(routes, "GET", "/downloads/install.sh", {{"Host", "hub.example"}}).status, 404)
        << "only under the base path";
}

TEST(ReleaseRoutes, DownloadPageData) {
    TempDir dist;
    dist.write(
        "manifest.json",
        R"({"version":"v3.1.4","files":[)"
        R"({"os":"windows","arch":"amd64","name":"ombrix-v3.1.4-windows-amd64.zip","sha256":"aa11","size":12897280},)"
        R"({"os":"freebsd","arch":"arm64","name":"f.tar.gz","sha256":"bb22","size":0}]})");
    // An in-memory template; {{#Files}}…{{/Files}} is repeated once for each file in the manifest,
    // in manifest order.
    Templates t;
    t.sources["download.html"] =
        "{{Title}}|{{Desc}}|{{Canonical}}|{{LatestVersion}}|{{PubKey}}|"
        "{{#Files}}[{{Label}} {{Size}} {{SHA256}} {{URL}} {{Name}} {{OS}} {{Arch}}]{{/Files}}";
    auto s = offlineServer("/ombrix");
    // The page takes the key from the server object, so it shows up here even though the store is
    // offline.
    s->pub = std::string(64, 'c');
    net::Routes routes;
    // The page handler is registered directly rather than through RegisterReleaseRoutes; the
    // lambda captures the dist path by value.
    auto page = [&s, &t, dir = dist.str()](net::Exchange& ex) { return handleDownloadPage(*s, &t, ex, dir); };
    routes.group(s->base).get("/download", page);

    auto r = call(routes, "GET", "/ombrix/download", {{"Host", "hub.example"}, {"X-Forwarded-Proto", "https"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["vary"], "Host, X-Forwarded-Proto");
    // Worked sizes: 12897280 bytes / 1048576 = 12.2998…, shown as "12.3 MB" with one decimal, and
    // 0 gives "0.0 MB". A known platform gets its own label, while an unknown one falls back to
    // "os · arch". Canonical is absolute (https, Host, base), while file URLs are base-relative
    // paths.
    EXPECT_EQ(r.body, std::string(kDownloadTitle) + "|" + std::string(kDownloadDesc) +
                          "|https://hub.example/ombrix/download|v3.1.4|" + std::string(64, 'c') +
                          "|[Windows（amd64） 12.3 MB aa11 /ombrix/downloads/bin/ombrix-v3.1.4-windows-amd64.zip "
                          "ombrix-v3.1.4-windows-amd64.zip windows amd64]"
                          "[freebsd · arm64 0.0 MB bb22 /ombrix/downloads/bin/f.tar.gz f.tar.gz freebsd arm64]");

    // Without a manifest the version falls back to the built-in one and the Files section renders
    // nothing.
    fs::remove(dist.path / "manifest.json");
    r = call(routes, "GET", "/ombrix/download", {{"Host", "hub.example"}});
    EXPECT_EQ(r.body, std::string(kDownloadTitle) + "|" + std::string(kDownloadDesc) +
                          "|http://hub.example/ombrix/download|" + kBuiltin + "|" + std::string(64, 'c') + "|");

    // A Host holding a quote and markup is refused with 400, and the refusal does not echo it
    // back.
    r = call(routes, "GET", "/ombrix/download", {{"Host", "hub.example\"><script>"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(has(r.body, "<script>"));
}

// The shipped templates, rendered through the routes, are scripts that a shell accepts,
// with every placeholder filled and the Windows batch file in CRLF lines.
TEST(ReleaseRoutes, ShippedScriptsRenderToValidScripts) {
    TempDir out;
    auto s = offlineServer("/ombrix");
    net::Routes routes;
    // The templates shipped in the source tree, found through a path fixed at build time; the key
    // renders empty because the store is offline.
    RegisterReleaseRoutes(*s, routes.group(s->base), std::string(OMBRIX_SOURCE_DIR) + "/deploy/install",
                          std::string(OMBRIX_SOURCE_DIR) + "/deploy/dist");
    for (const char* name : {"install.sh", "start-router.sh", "install.ps1", "start-router.bat"}) {
        SCOPED_TRACE(name);
        auto r = call(routes, "GET", std::string("/ombrix/downloads/") + name,
                      {{"Host", "127.0.0.1:8400"}, {"X-Forwarded-Proto", "https"}});
        ASSERT_EQ(r.status, 200) << r.body;
        // Any leftover "{{" means a placeholder name in the templates does not match what the
        // renderer fills.
        EXPECT_FALSE(has(r.body, "{{")) << "a placeholder was left";
        EXPECT_TRUE(has(r.body, "https://127.0.0.1:8400/ombrix")) << r.body;
        out.write(name, r.body);
    }
    // Each shell that is installed parses the scripts with -n, which checks syntax without running
    // anything; shells that are missing are skipped.
    for (const char* shell : {"sh", "dash", "bash"}) {
        if (!onPath(shell)) continue;
        for (const char* name : {"install.sh", "start-router.sh"}) {
            SCOPED_TRACE(std::string(shell) + " -n " + name);
            auto [status, output] = run({shell, "-n", (out.path / name).string()});
            EXPECT_EQ(status, 0) << output;
        }
    }
    const std::string bat = readFile(out.path / "start-router.bat");
    // Every LF must be preceded by CR; the at > 0 test keeps an LF at byte 0 from reading before
    // the string.
    for (std::size_t at = bat.find('\n'); at != std::string::npos; at = bat.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && bat[at - 1] == '\r') << "a batch line ends without CR at byte " << at;
    }
}

// ---------------------------------------------------------------- with the store

class ReleaseStore : public TestDatabase {};

TEST_F(ReleaseStore, ScriptsPinTheCatalogKeyFromTheSettings) {
    // The schema must exist before the setting can be stored.
    migrate();
    const std::string key = crypto::randHex(32);
    ASSERT_TRUE(PutSetting(Ctx::background(), *db_, "catalog_pubkey", key));
    TempDir install, dist;
    install.write("start-router.sh.tpl", "-pubkey '{{PUBKEY}}' -hub '{{HUB_URL}}'");
    // The base is left at its default, and the unprefixed request answers 200, so the routes sit
    // at the root here.
    Server s;
    s.db = db_;
    net::Routes routes;
    RegisterReleaseRoutes(s, routes.group(s.base), install.str(), dist.str());
    auto r = call(routes, "GET", "/downloads/start-router.sh", {{"Host", "localhost:8400"}});
    EXPECT_EQ(r.status, 200);
    // The key read from the store settings is rendered verbatim into the PUBKEY placeholder.
    EXPECT_EQ(r.body, "-pubkey '" + key + "' -hub 'http://localhost:8400'");
}

// ---------------------------------------------------------------- a whole install

class ReleaseInstall : public TestDatabase {};

TEST_F(ReleaseInstall, ServedInstallerSetsUpARouterPinnedToTheHub) {
    // Missing tools skip the test rather than fail it, since the whole install runs through them.
    for (const char* tool : {"sh", "bash", "curl", "tar", "gzip", "sha256sum"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    TempDir root;
    const fs::path hubDir = root.path / "hub";
    fs::create_directories(hubDir / "deploy");
    // The hub runs with hubDir as its working directory: web and the install templates link back
    // to the source tree, while deploy/dist is a real directory filled by the packing step, so the
    // source tree's dist is left alone.
    fs::create_directory_symlink(fs::path(OMBRIX_SOURCE_DIR) / "web", hubDir / "web");
    fs::create_directory_symlink(fs::path(OMBRIX_SOURCE_DIR) / "deploy/install", hubDir / "deploy/install");
    const fs::path dist = hubDir / "deploy/dist";

    // The release: this build's executable packed the way releases are.
    auto [packed, packLog] = run({"bash", std::string(OMBRIX_SOURCE_DIR) + "/scripts/release.sh", "--binary",
                                  OMBRIX_BINARY, "--out", dist.string(), "--notes", "test release\nline two"});
    ASSERT_EQ(packed, 0) << packLog;
    const auto manifest = parseManifest(readFile(dist / "manifest.json"));
    EXPECT_EQ(manifest.version, kBuiltin);
    EXPECT_EQ(manifest.notes, "test release\nline two");
    ASSERT_EQ(manifest.files.size(), 1u);
    // A single Linux archive is expected; its arch is read from the manifest because it depends on
    // the building machine.
    const releaseFile file = manifest.files[0];
    EXPECT_EQ(file.os, "linux");
    EXPECT_EQ(file.name, "ombrix-" + kBuiltin + "-linux-" + file.arch + ".tar.gz");
    EXPECT_EQ(static_cast<std::uintmax_t>(file.size), fs::file_size(dist / file.name));
    // The same line format that sha256sum writes: hash, two spaces, name, newline.
    EXPECT_EQ(readFile(dist / "SHA256SUMS"), file.sha256 + "  " + file.name + "\n");
    auto [listed, listing] = run({"tar", "-tzf", (dist / file.name).string()});
    ASSERT_EQ(listed, 0) << listing;
    // The archive holds one top directory named like the archive without ".tar.gz".
    const std::string top = "ombrix-" + kBuiltin + "-linux-" + file.arch + "/";
    for (const char* entry : {"ombrix", "README.md", "web/router-admin.html"}) {
        EXPECT_TRUE(has(listing, top + entry)) << entry << " missing from\n" << listing;
    }

    // The hub serving it, on a port the system picks.
    ChildProcess hub(
        {.argv = {OMBRIX_BINARY, "hub", "-addr", "127.0.0.1:0", "-dsn", dsn_, "-admin-password", "release-test-pass"},
         .cwd = hubDir.string(),
         .environment = cleanEnv({})});
    // The hub's start-up line is waited for before any request is sent to it.
    ASSERT_TRUE(hub.waitFor("[OK] Ombrix Hub 已启动")) << hub.out();
    const int hubPort = hub.listeningPort();
    ASSERT_GT(hubPort, 0) << hub.out();
    const std::string hubURL = "http://127.0.0.1:" + std::to_string(hubPort);

    auto version = parseReply(httpRequest(hubPort, "GET", "/api/router/version"));
    EXPECT_EQ(version.body,
              R"({"download_available":true,"latest":")" + kBuiltin + R"(","notes":"test release\nline two"})");
    // HEAD reports the archive's full length as Content-Length while sending no body.
    auto head = parseReply(httpRequest(hubPort, "HEAD", "/downloads/bin/" + file.name));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], std::to_string(file.size));
    EXPECT_TRUE(head.body.empty());

    // The key the scripts pin: the hub's own, which signed the first catalog it published
    // on its first start.
    auto stored = GetSetting(Ctx::background(), *db_, "catalog_pubkey");
    ASSERT_TRUE(stored);
    const std::string key = *stored;
    // The key is stored as 64 characters.
    ASSERT_EQ(key.size(), 64u) << key;
    EXPECT_EQ(parseReply(httpRequest(hubPort, "GET", "/api/catalog")).status, 200);

    // A download that does not match the manifest installs nothing.
    {
        const fs::path home = root.path / "tampered-home";
        fs::create_directories(home);
        const std::string good = readFile(dist / file.name);
        // One byte is appended, so the archive no longer matches the manifest's size and hash.
        std::ofstream(dist / file.name, std::ios::binary | std::ios::app) << "x";
        // The hub URL is passed as $1; curl -f fails on HTTP errors, and the run's status is the
        // status of sh, the last command in the pipe.
        auto [status, output] = run({"sh", "-c", "curl -fsSL \"$1/downloads/install.sh\" | sh", "sh", hubURL},
                                    cleanEnv({"HOME=" + home.string()}));
        // The original bytes are put back before any check, so a failing expectation cannot leave
        // the archive damaged for the real install below.
        std::ofstream(dist / file.name, std::ios::binary | std::ios::trunc) << good;
        EXPECT_NE(status, 0) << output;
        EXPECT_TRUE(has(output, "checksum mismatch")) << output;
        // Nothing was installed: no executable exists under the temporary home.
        EXPECT_FALSE(fs::exists(home / ".ombrix/ombrix"));
    }

    // The real thing: piped from the hub into sh, into a temporary home.
    const fs::path home = root.path / "home";
    fs::create_directories(home);
    auto [installed, installLog] = run({"sh", "-c", "curl -fsSL \"$1/downloads/install.sh\" | sh", "sh", hubURL},
                                       cleanEnv({"HOME=" + home.string()}));
    ASSERT_EQ(installed, 0) << installLog;
    // The installer reports the hash it verified, which must be the one in the manifest.
    EXPECT_TRUE(has(installLog, "SHA-256 checked: " + file.sha256)) << installLog;
    const fs::path dest = home / ".ombrix";
    EXPECT_TRUE(fs::exists(dest / "ombrix"));
    EXPECT_TRUE(fs::exists(dest / "web/router-admin.html"));
    EXPECT_EQ(readFile(dest / "VERSION"), kBuiltin + "\n");
    // The installed start script pins both the hub URL it was served from and the hub's key.
    const std::string start = readFile(dest / "start-router.sh");
    EXPECT_TRUE(has(start, "HUB_URL='" + hubURL + "'")) << start;
    EXPECT_TRUE(has(start, "PUBKEY='" + key + "'")) << start;

    // The installed router, started by its start script from another directory.
    ChildProcess router({.argv = {(dest / "start-router.sh").string(), "-addr", "127.0.0.1:0", "-open=false"},
                         .cwd = root.str(),
                         .environment = cleanEnv({"HOME=" + home.string()})});
    // portOf takes the port from the router's start-up line, which it must print before the test
    // can go on.
    const int routerPort = portOf(router.waitForLine("[OK] Ombrix Router 已启动："));
    ASSERT_GT(routerPort, 0) << router.out();
    EXPECT_TRUE(fs::exists(dest / "ombrix-router.db")) << "the router runs in its install directory";
    auto health = parseReply(httpRequest(routerPort, "GET", "/healthz"));
    EXPECT_EQ(health.status, 200) << health.body;
    // The catalog sync can take longer than start-up, hence its own 60-second wait; it succeeds
    // only with the pinned key and the reachable hub.
    EXPECT_TRUE(router.waitFor("[SYNC] 已应用目录", std::chrono::seconds(60))) << router.out();

    // Both end cleanly: each stops on SIGTERM with status 0.
    EXPECT_EQ(router.terminate(std::chrono::seconds(20)), 0) << router.out();
    EXPECT_EQ(hub.terminate(std::chrono::seconds(20)), 0) << hub.out();
}
