// An in-process router on 127.0.0.1:0 over a fresh SQLite file, plus a blocking HTTP
// client for the tests. The router's io_context runs on its own thread.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/server.hpp"
#include "router/state/db.hpp"
#include "router/service.hpp"

namespace ombrix::testing {

// Everything one request produced, filled by httpCall. status stays 0 when no response code was
// received, and error then holds libcurl's message for the failed transfer.
struct HttpResult {
    long status = 0;
    std::string body;
    // Holds only the last response's header lines. The header callback clears the list at each
    // status line, so after an interim response or a redirect only the final set is read.
    std::vector<std::pair<std::string, std::string>> headers;
    // Body pieces as the client's socket delivered them, with their arrival times.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;
    std::string error;

    // Looks a header up by name with ASCII case ignored and returns the first match's value. It
    // returns an empty string when the header is absent, so a missing header and an empty one
    // compare the same.
    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(a) == std::tolower(b);
                })) {
                return v;
            }
        }
        return {};
    }
};

// A positional aggregate: the fixture helpers fill it as {method, url, body, headers}. timeoutMs
// bounds the whole transfer, not just the connect.
struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    long timeoutMs = 20000;
    // Called with each body piece as it arrives (on the calling thread), before it is kept.
    std::function<void(std::string_view)> onPiece = {};
};

// Runs one blocking request on a fresh easy handle and returns whatever arrived. Transport errors
// land in r.error instead of being thrown, so a test can still inspect a partial result.
inline HttpResult httpCall(const HttpCall& c) {
    HttpResult r;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    // NOBODY makes libcurl skip reading a body, so a HEAD reply's Content-Length can be checked
    // without waiting for bytes that never come.
    if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // A POST always gets its body set, even an empty one, so libcurl sends it with a
    // Content-Length. POSTFIELDS does not copy the data; c.body outlives curl_easy_perform because
    // c outlives this call.
    if (!c.body.empty() || c.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    }
    curl_slist* hl = nullptr;
    for (const auto& x : c.headers) hl = curl_slist_append(hl, x.c_str());
    // An empty "Expect:" removes the header libcurl would add for larger uploads, so big bodies go
    // straight out without waiting for a 100 Continue.
    hl = curl_slist_append(hl, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeoutMs);
    // "*" bypasses any proxy set in the environment, so loopback requests reach the in-process
    // server directly.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // WRITEDATA carries one pointer, so the result and the call's onPiece hook are bundled here.
    // sink lives on this stack frame, which outlasts curl_easy_perform.
    struct Sink {
        HttpResult* result;
        const HttpCall* call;
    } sink{&r, &c};
    // Unary plus turns the captureless lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning anything but s*n would make libcurl abort the transfer.
    auto write = +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* sink = static_cast<Sink*>(u);
        if (sink->call->onPiece) sink->call->onPiece(std::string_view(p, s * n));
        sink->result->body.append(p, s * n);
        sink->result->pieces.emplace_back(std::chrono::steady_clock::now(), std::string(p, s * n));
        return s * n;
    };
    auto header = +[](char* p, size_t s, size_t n, void* u) -> size_t {
        auto* res = static_cast<HttpResult*>(u);
        std::string line(p, s * n);
        // A status line starts a new header block, so the headers kept from an earlier response in
        // the same transfer are dropped.
        if (line.rfind("HTTP/", 0) == 0) res->headers.clear();
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            // Takes the value after the first colon and removes leading spaces and the trailing
            // CR/LF: "Content-Type: text/html\r\n" becomes ("Content-Type", "text/html"). Status
            // lines and the blank end line have no colon and are skipped.
            std::string v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
            while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
            res->headers.emplace_back(line.substr(0, colon), v);
        }
        return s * n;
    };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    // Read even after a failure, since a reply may have arrived before the error; otherwise status
    // keeps its 0.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hl);
    curl_easy_cleanup(h);
    return r;
}

// Makes a unique directory under /tmp on construction and removes it, with everything in it, on
// destruction. Removal errors are ignored.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ombrix-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class RouterFixture : public ::testing::Test {
protected:
    // Builds everything before the io thread starts, so the store write and route installation
    // here cannot race a request. An ASSERT failure returns before the thread exists, and shutdown
    // relies on that.
    void SetUp() override {
        router::Options opts = baseOpts;
        opts.DBPath = dir.path() + "/router.db";
        // Port 0 lets the system pick a free port; url() reads the bound port back from the
        // server.
        opts.Addr = "127.0.0.1:0";
        opts.AutoOpen = false;
        // configure runs after the fixture's own settings, so a subclass can override DBPath, Addr
        // or AutoOpen as well.
        configure(opts);
        auto store = router::OpenDB(opts.DBPath);
        ASSERT_TRUE(store) << store.error().text;
        router = std::make_unique<router::Router>(io, *store, opts);
        // Stores the unified key before any request can arrive, so key is the value that passes
        // the key guard.
        router::setSetting(router->storeNow(), "unified_key", key);
        router->installRoutes(routes);
        net::ServerOptions so;
        so.accessLog = false;
        // A 32 MiB body limit. The oversized-body test sends 40 MiB to cross it, and the
        // huge-input test stays under it with 8 MiB.
        so.bodyLimit = 32ull * 1024 * 1024;
        server = std::make_unique<net::Server>(io, routes, so);
        auto r = server->listen("127.0.0.1:0");
        ASSERT_TRUE(r) << r.error().text;
        // The accept loop is queued before io.run, so it starts as soon as the thread runs.
        boost::asio::co_spawn(io, server->serve(), boost::asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    void TearDown() override { shutdown(); }

    // Lets a test fixture adjust the router's options (hub address, version) before start.
    virtual void configure(router::Options&) {}

    // Returns at once when the thread was never started or has already been joined, so a test may
    // call this early and TearDown again. Stop and close are posted so that they run on the io
    // thread; join then waits for io.run to return.
    void shutdown() {
        if (!thread.joinable()) return;
        boost::asio::post(io, [this] {
            router->stop().fire();
            server->close();
        });
        thread.join();
    }

    // Runs SQL on the store (SQLite serialises it against the store thread).
    void exec(const std::string& sql) { router->storeNow().db.exec(sql); }

    // A chat model served by one provider that has a key, with no local limits.
    void addKeyedProvider(const std::string& id, const std::string& kind, const std::string& base, int sort,
                          const std::string& model, const std::string& upModel, std::int64_t maxOutput = 0) {
        // A positional insert, so the values follow the table's column order. {0} fills both the
        // id and the "<id> name" display name.
        exec(fmt::format("INSERT INTO rt_providers VALUES('{0}','{0} name','{1}','{2}','','','',{3})", id, kind, base,
                         sort));
        // OR IGNORE lets several providers share one model id. The first call for a model fixes
        // its max_output.
        exec(
            fmt::format("INSERT OR IGNORE INTO "
                        "rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
                        "VALUES('{0}','{0}','{0} shown','maker','[\"chat\"]','[]',8192,{1},'')",
                        model, maxOutput));
        // Each provider gets its own endpoint row for the model; upModel is the name sent
        // upstream.
        exec(
            fmt::format("INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                        "VALUES('{}','{}','{}',0,0,0,'','')",
                        model, id, upModel));
        // Every provider added this way gets the key 'k'.
        exec(fmt::format("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('{}','k')", id));
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }

    HttpResult get(const std::string& path, std::vector<std::string> headers = {}) {
        return httpCall({"GET", url(path), "", std::move(headers)});
    }
    HttpResult post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
        return httpCall({"POST", url(path), body, std::move(headers)});
    }
    HttpResult authed(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall({method, url(path), body, {"Authorization: Bearer " + key, "Content-Type: application/json"}});
    }

    router::Options baseOpts;  // subclasses adjust before SetUp
    const std::string key = "ombrix-0123456789abcdef0123456789abcdef0123456789abcdef";
    // Declared before io, router and server, so it is destroyed after them and the database file
    // is removed last.
    TempDir dir;
    boost::asio::io_context io;
    std::unique_ptr<router::Router> router;
    net::Routes routes;
    std::unique_ptr<net::Server> server;
    // Joined through shutdown from TearDown. A std::thread that is still joinable when destroyed
    // calls std::terminate.
    std::thread thread;
};

}  // namespace ombrix::testing
