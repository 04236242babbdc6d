// Reply framing as HTTP/1.0 and HTTP/1.1 clients and HEAD requests see it, over a real
// listener on 127.0.0.1:0: lengths, chunks, bodies ended by closing, and which connections
// stay open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "net/server.hpp"
#include "support/raw_http.hpp"

namespace ombrix::net {
namespace {

using ombrix::testing::RawConnection;

// An owned 11-byte body, which is where the Content-Length: 11 in the expected answers below comes
// from.
awaitable<void> jsonAnswer(Exchange& ex) { co_await ex.replyJSON(200, std::string(R"({"ok":true})")); }

awaitable<void> cachedAnswer(Exchange& ex) {
    // Built once and passed as a shared pointer, so the shared-document form of replyJSON is
    // covered; its 12 bytes give Content-Length: 12.
    static const auto doc = std::make_shared<const std::string>(R"({"cached":1})");
    co_await ex.replyJSON(200, doc);
}

// Two events, each flushed on its own, as the relay forwards an upstream's reads.
awaitable<void> eventStream(Exchange& ex) {
    // Headers must be set before startStream sends the head. The handler's Connection: keep-alive
    // shows in the HTTP/1.1 answer but not in the HTTP/1.0 ones expected below, so the server
    // decides that line itself.
    ex.setHeader("Content-Type", "text/event-stream");
    ex.setHeader("Connection", "keep-alive");
    co_await ex.startStream(200);
    // "data: a\n\n" is 9 bytes, so under HTTP/1.1 this write and its flush become the chunk
    // "9\r\ndata: a\n\n\r\n".
    co_await ex.write("data: a\n\n");
    co_await ex.flush();
    co_await ex.write("data: b\n\n");
    co_await ex.flush();
    // Under HTTP/1.1 this ends the body with the empty chunk "0\r\n\r\n". Under HTTP/1.0 the body
    // ends only when the connection closes.
    co_await ex.finish();
}

// Each test gets a fresh temporary directory holding a static page, and a server on an OS-chosen
// loopback port. That server runs on a background thread through io_.run().
class Http1Test : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ombrix-http1-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; the
        // resulting path is copied into dir_.
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/page.html") << "<p>hello</p>\n";
        auto g = routes_.root();
        // HEAD is registered explicitly beside GET and POST for each handler.
        for (const char* method : {"GET", "HEAD", "POST"}) {
            g.add(method, "/json", jsonAnswer);
            g.add(method, "/cached", cachedAnswer);
            g.add(method, "/stream", eventStream);
        }
        g.staticFile("/page", dir_ + "/page.html");
        ServerOptions so;
        so.accessLog = false;
        server_ = std::make_unique<Server>(io_, routes_, so);
        // Port 0 lets the OS choose a free port, which exchange reads back through
        // server_->port().
        ASSERT_TRUE(server_->listen("127.0.0.1:0"));
        boost::asio::co_spawn(io_, server_->serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // close is posted so that it runs on the io thread rather than beside the server's
        // coroutines. join then waits for io_.run() to run out of work before the server is
        // destroyed.
        boost::asio::post(io_, [this] { server_->close(); });
        thread_.join();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Everything the server answers to `requests` on one connection, up to its close.
    std::string exchange(const std::string& requests, bool* closed = nullptr) {
        // A new connection per call. If connecting or sending fails, the result is empty, so the
        // comparison fails and shows what was expected.
        RawConnection c(server_->port());
        if (!c.connected() || !c.send(requests)) return {};
        // Reads until the server closes, so a connection left open would make this block.
        std::string out = c.receive();
        if (closed) *closed = c.closed();
        return out;
    }

    std::string dir_;
    boost::asio::io_context io_;
    Routes routes_;
    // Members are destroyed in reverse order, so server_ goes before routes_ and io_, which it was
    // built with.
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

constexpr const char* kJson = "Content-Type: application/json; charset=utf-8\r\n";

TEST_F(Http1Test, FramingByProtocolVersion) {
    struct Case {
        const char* name;
        std::string requests;  // one connection, sent at once
        std::string want;      // all that comes back before the server closes
    };
    // HTTP/1.0 gets a length and no Connection line, and the connection closes after the answer.
    const std::string json10 = std::string("HTTP/1.0 200 OK\r\n") + kJson + "Content-Length: 11\r\n\r\n{\"ok\":true}";
    // No length and no chunking: a 1.0 client learns the body has ended only when the connection
    // closes.
    const std::string stream10 = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: a\n\ndata: b\n\n";
    // The keep-alive stream case expects only stream10: once a body is ended by closing, the
    // queued second request is never answered. The Expect case gets no interim 100 line.
    const Case cases[] = {
        {"1.0 JSON: a length, no chunks, then close", "GET /json HTTP/1.0\r\n\r\n", json10},
        {"1.0 keep-alive JSON: said so, and the next request is answered",
         "GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /json HTTP/1.0\r\n\r\n",
         std::string("HTTP/1.0 200 OK\r\n") + kJson +
             "Connection: keep-alive\r\nContent-Length: 11\r\n\r\n{\"ok\":true}" + json10},
        {"1.0 shared document: a length", "GET /cached HTTP/1.0\r\n\r\n",
         std::string("HTTP/1.0 200 OK\r\n") + kJson + "Content-Length: 12\r\n\r\n{\"cached\":1}"},
        {"1.0 stream: raw bytes ended by the close", "GET /stream HTTP/1.0\r\n\r\n", stream10},
        {"1.0 keep-alive stream still ends by closing: the second request is not read",
         "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /json HTTP/1.0\r\n\r\n", stream10},
        {"1.0 HEAD of a stream: the same head, no body", "HEAD /stream HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"},
        {"1.0 expectation of 100-continue is ignored",
         "POST /json HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", json10},
        {"1.1 JSON keeps its bytes", "GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\n") + kJson + "Connection: close\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"},
        {"1.1 stream: chunked, one chunk per flush, and the connection is reused",
         "GET /stream HTTP/1.1\r\nHost: t\r\n\r\nGET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\n0\r\n\r\n") +
             "HTTP/1.1 200 OK\r\n" + kJson + "Connection: close\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        EXPECT_EQ(exchange(c.requests, &closed), c.want);
        // Every case ends closed, either as HTTP/1.0's default or through a final Connection:
        // close.
        EXPECT_TRUE(closed);
    }
}

// The head of a raw answer with its Connection line taken out, and the rest.
std::pair<std::string, std::string> splitHead(const std::string& raw) {
    auto end = raw.find("\r\n\r\n");
    // With no blank line, the whole input counts as head and the body is empty.
    if (end == std::string::npos) return {raw, ""};
    std::string head = raw.substr(0, end + 4);
    // Each pass removes one line, from the CRLF before it up to the CRLF that ends it. For
    // example, "A\r\nConnection: close\r\nB" becomes "A\r\nB".
    for (auto at = head.find("\r\nConnection: "); at != std::string::npos; at = head.find("\r\nConnection: ")) {
        head.erase(at, head.find("\r\n", at + 2) - at);
    }
    return {head, raw.substr(end + 4)};
}

TEST_F(Http1Test, HeadGetsTheHeadersOfGetAndNoBody) {
    for (const char* path : {"/page", "/json", "/cached", "/stream"}) {
        SCOPED_TRACE(path);
        const std::string p = path;
        // HEAD, then GET on the same connection: the GET's answer must follow the HEAD's
        // head directly, so any body byte after the head would show.
        bool closed = false;
        const std::string both = exchange("HEAD " + p + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + p +
                                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                          &closed);
        EXPECT_TRUE(closed);
        // A separate GET on its own connection gives the exact bytes of GET's answer, whose length
        // marks where the HEAD answer ends in both.
        const std::string get = exchange("GET " + p + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
        ASSERT_GT(both.size(), get.size());
        // This depends on every route giving byte-identical GET answers on both connections.
        const std::string head = both.substr(0, both.size() - get.size());
        EXPECT_EQ(both.substr(head.size()), get);
        EXPECT_EQ(splitHead(head).first, splitHead(get).first);
        EXPECT_EQ(splitHead(head).second, "");
        // HEAD alone did not close the connection; Connection: close belongs only to the GET that
        // follows.
        EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    }
}

// The writes a reply makes, as the connection sees them.
class Writes final : public Transport {
public:
    awaitable<bool> write(std::string data) override {
        seen.push_back(std::move(data));
        co_return true;
    }
    std::vector<std::string> seen;
};

awaitable<void> answer(Handler h, std::shared_ptr<Exchange> ex) {
    co_await h(*ex);
    // finish is needed after the handler to emit a stream's closing chunk; jsonAnswer has already
    // sent everything by then.
    co_await ex->finish();
}

std::vector<std::string> writesOf(Handler h) {
    boost::asio::io_context io;
    auto t = std::make_shared<Writes>();
    auto ex = std::make_shared<Exchange>(t, "GET", "/", std::vector<Header>{}, "", "127.0.0.1");
    auto task = [h = std::move(h), ex] { return answer(h, ex); };
    // io.run() returns once the coroutine is done, and f.get() rethrows anything it threw.
    auto f = boost::asio::co_spawn(io, task, boost::asio::use_future);
    io.run();
    f.get();
    return t->seen;
}

// One access line per request on standard output: local date and time, status, time taken,
// peer, method and the path without its query (a query may carry a key).
TEST(AccessLog, OneLinePerRequestWithoutTheQuery) {
    boost::asio::io_context io;
    Routes routes;
    routes.root().add("GET", "/json", jsonAnswer);
    Server server(io, routes, ServerOptions{});
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    boost::asio::co_spawn(io, server.serve(), boost::asio::detached);
    ::testing::internal::CaptureStdout();
    std::thread t([&] { io.run(); });
    RawConnection c(server.port());
    ASSERT_TRUE(c.connected());
    // The first request carries a key in its query. The second hits an unregistered path, giving
    // 404, and its Connection: close lets receive return.
    ASSERT_TRUE(
        c.send("GET /json?key=sk-secret HTTP/1.1\r\nHost: t\r\n\r\n"
               "GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    c.receive();
    boost::asio::post(io, [&] { server.close(); });
    t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Fields are padded to fixed widths, so the pattern counts spaces exactly. Group 1 is the
    // status and group 2 the quoted path.
    const std::regex line(
        R"re(\[HTTP\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| (\d{3}) \| [ \d]{5}\d\.\d{3}ms \| {7}127\.0\.0\.1 \| GET {5}"([^"]*)"\n)re");
    std::vector<std::pair<std::string, std::string>> seen;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        seen.emplace_back((*it)[1], (*it)[2]);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"200", "/json"}, {"404", "/nothing"}})) << out;
    // The key must not appear anywhere in the output, not just in the path field.
    EXPECT_EQ(out.find("sk-secret"), std::string::npos);
}

TEST(ExchangeWrites, OneWritePerAnswerAndPerFlush) {
    const auto json = writesOf(jsonAnswer);
    ASSERT_EQ(json.size(), 1u);
    // The last 11 bytes are the body, so the head and the whole body went out in one write.
    EXPECT_EQ(json[0].substr(json[0].size() - 11), R"({"ok":true})");

    const auto stream = writesOf(eventStream);
    ASSERT_EQ(stream.size(), 3u);
    // The first write carries the head together with the first chunk. Each later flush adds one
    // chunk, and finish adds the empty chunk.
    EXPECT_EQ(stream[0].substr(stream[0].find("\r\n\r\n") + 4), "9\r\ndata: a\n\n\r\n");
    EXPECT_EQ(stream[1], "9\r\ndata: b\n\n\r\n");
    EXPECT_EQ(stream[2], "0\r\n\r\n");
}

}  // namespace
}  // namespace ombrix::net
