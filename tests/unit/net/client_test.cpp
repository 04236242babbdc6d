// The outbound HTTP client against a scripted upstream on loopback: answers, streams,
// backpressure, redirects, connection reuse, broken peers, stop and proxies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <optional>

#include "net/client.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrix::testing::Chunk;
using ombrix::testing::Gate;
using ombrix::testing::MockUpstream;
using ombrix::testing::Recorded;
using ombrix::testing::Reply;

// ASSERT_* returns, which a coroutine may not; this ends the coroutine instead.
#define CO_REQUIRE(cond)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            ADD_FAILURE() << "requirement failed: " #cond; \
            co_return;                                     \
        }                                                  \
    } while (0)

// Both lower- and upper-case spellings are listed, including the bypass lists, since the client
// honours either.
const char* const kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Proxy variables of the machine must not send loopback tests elsewhere; tests that
// set some get the old values back afterwards.
class ProxyEnvironment {
public:
    // Saves each variable that is set, then unsets it, so the fixture starts with no proxy at all.
    ProxyEnvironment() {
        for (const char* name : kProxyVars) {
            if (const char* v = std::getenv(name)) saved_[name] = v;
            unsetenv(name);
        }
    }
    // Unsets everything first, so a variable a test added that was not set before is removed, then
    // puts back the saved values.
    ~ProxyEnvironment() {
        for (const char* name : kProxyVars) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::string> saved_;
};

// Binds port 0 on loopback to get a free port and closes it on return. The port has no listener
// unless another process takes it in between, so connecting to it is refused.
unsigned short closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
}

awaitable<void> sleepFor(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
}

// Fires the signal after the delay, so a transfer can be stopped while it waits.
awaitable<void> fireAfter(StopSignal* stop, std::chrono::milliseconds d) {
    co_await sleepFor(d);
    stop->fire();
}

ClientRequest post(std::string url, std::string body, std::vector<Header> headers = {}) {
    ClientRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

ClientRequest get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
}

// proxyEnv comes first among the members, so it clears the proxy variables before client is
// constructed and restores them only after client is gone.
class ClientTest : public ::testing::Test {
protected:
    // Runs `task` on the test's io_context for a bounded time; fails when it did not finish.
    void run(awaitable<void> task) {
        // The completion handler records completion and any exception, then stops io so run_for
        // returns at once. restart() makes io usable for the next run call. Without the 20 s
        // bound, a hung transfer would block the whole suite.
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            finished = true;
            failure = e;
            io.stop();
        });
        io.run_for(20s);
        io.restart();
        ASSERT_TRUE(finished) << "the test body did not finish in time";
        if (failure) std::rethrow_exception(failure);
    }

    ProxyEnvironment proxyEnv;
    asio::io_context io;
    StopSignal stop;
    Client client{io};  // after io and stop: destroyed first
    MockUpstream mock;
};

TEST_F(ClientTest, JsonAnswerWithHeaders) {
    Reply reply = Reply::json(201, R"({"id":"x1","ok":true})");
    reply.headers.emplace_back("X-Request-Id", "abc");
    reply.headers.emplace_back("Set-Cookie", "a=1");
    // Two Set-Cookie headers that differ only in case must both survive in headers().
    reply.headers.emplace_back("set-cookie", "b=2");
    mock.push(reply);
    run([](Client& client, std::string base) -> awaitable<void> {
        auto resp = co_await client.send(post(base + "/v1/chat", "{}"));
        CO_REQUIRE(resp.has_value());
        auto& r = **resp;
        EXPECT_EQ(r.status(), 201);
        // header() matches names regardless of case and gives an empty string for a missing one.
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("X-REQUEST-ID"), "abc");
        EXPECT_EQ(r.header("X-Missing"), "");
        int cookies = 0;
        for (const auto& h : r.headers()) cookies += h.name == "Set-Cookie" || h.name == "set-cookie";
        EXPECT_EQ(cookies, 2);
        auto body = co_await r.readAll();
        CO_REQUIRE(body.has_value());
        EXPECT_EQ(*body, R"({"id":"x1","ok":true})");
        // An empty string marks the end of the body, and it keeps coming on later reads.
        auto after = co_await r.read();
        CO_REQUIRE(after.has_value());
        EXPECT_EQ(*after, "") << "reading past the end keeps giving the end";
    }(client, mock.baseURL()));
}

TEST_F(ClientTest, RequestDeliveredExactly) {
    struct Case {
        const char* name;
        ClientRequest req;
        std::map<std::string, std::optional<std::string>> wantHeaders;  // nullopt: must be absent
    };
    std::string big(1536 * 1024, 'b');  // above the size where curl would wait for 100-continue
    std::vector<Case> cases = {
        {"json post with key",
         post("/v1/chat/completions", R"({"model":"m"})",
              {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}),
         {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}, {"Content-Length", "13"}}},
        {"empty post still says its length",
         post("/empty", ""),
         {{"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
        {"larger body is sent without waiting for 100-continue",
         post("/big", big),
         {{"Expect", std::nullopt}, {"Content-Length", std::to_string(big.size())}}},
        {"get with an empty header value", get("/list?x=1&y=%20"), {{"x-goog-api-key", "k"}, {"X-Empty", ""}}},
    };
    // get() takes no headers, so this case gets them after the table is built.
    cases[3].req.headers = {{"x-goog-api-key", "k"}, {"X-Empty", ""}};
    mock.setHandler([](const Recorded&) { return Reply::text(200, "ok"); });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mock's record accumulates over the cases, so each case checks only the one request
        // it added.
        const auto before = mock.requests().size();
        ClientRequest req = c.req;
        // The table holds relative targets. The base is prepended here, while the mock records
        // only the target, which is compared with the relative form including its query "y=%20".
        req.url = mock.baseURL() + req.url;
        run([](Client& client, ClientRequest req) -> awaitable<void> {
            auto resp = co_await client.send(std::move(req));
            CO_REQUIRE(resp.has_value());
            EXPECT_EQ((*resp)->status(), 200);
            // Draining the body lets the transfer finish before the next case starts.
            co_await (*resp)->readAll();
        }(client, req));
        auto got = mock.requests();
        ASSERT_EQ(got.size(), before + 1);
        const Recorded& rec = got.back();
        EXPECT_EQ(rec.method, c.req.method);
        EXPECT_EQ(rec.target, c.req.url);
        EXPECT_EQ(rec.body, c.req.body);
        for (const auto& [name, value] : c.wantHeaders) {
            // A nullopt entry means the header must be absent: no Content-Type on the empty post,
            // and no Expect on the large one.
            EXPECT_EQ(rec.hasHeader(name), value.has_value()) << name;
            if (value) {
                EXPECT_EQ(rec.header(name), *value) << name;
            }
        }
    }
}

// A CR LF in a header value or in the method would split the request line. Both are rejected with
// badRequest, and the mock must see no request at all.
TEST_F(ClientTest, RejectsHeaderInjectionBeforeSending) {
    run([](Client& client, std::string base) -> awaitable<void> {
        // Brace lists stay out of co_await expressions: GCC 12 miscompiles them there.
        std::vector<Header> injected{{"Authorization", "Bearer k\r\nX-Evil: 1"}};
        auto resp = co_await client.send(post(base + "/x", "{}", injected));
        CO_REQUIRE(!resp.has_value());
        EXPECT_TRUE(resp.error().is(Errc::badRequest));
        ClientRequest bad = get(base + "/x");
        bad.method = "GET /y HTTP/1.1\r\n";
        resp = co_await client.send(bad);
        CO_REQUIRE(!resp.has_value());
        EXPECT_TRUE(resp.error().is(Errc::badRequest));
    }(client, mock.baseURL()));
    EXPECT_TRUE(mock.requests().empty());
}

TEST_F(ClientTest, StreamChunksArriveAsSent) {
    auto gate = std::make_shared<Gate>();
    // With "\r\n" as separator, each event arrives as "data: x\r\n\r\n".
    Reply reply = Reply::events({"one", "two", "[DONE]"}, "\r\n");
    reply.body[1].gate = gate;  // held back until the first is read
    reply.body[2].delay = std::chrono::milliseconds(30);
    mock.push(reply);
    run([](Client& client, std::string base, std::shared_ptr<Gate> gate) -> awaitable<void> {
        auto resp = co_await client.send(post(base + "/v1/chat/completions", R"({"stream":true})"));
        CO_REQUIRE(resp.has_value());
        auto& r = **resp;
        EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
        auto first = co_await r.read();
        CO_REQUIRE(first.has_value());
        EXPECT_EQ(*first, "data: one\r\n\r\n") << "the first event comes before the rest was sent";
        // Opening the gate releases the second event. The third follows 30 ms later, so the two
        // arrive in separate pieces or together.
        gate->open();
        std::string rest;
        // Reads stop at the empty piece that marks the end. The bound of 100 keeps a faulty stream
        // from looping forever.
        for (int i = 0; i < 100; ++i) {
            auto piece = co_await r.read();
            CO_REQUIRE(piece.has_value());
            if (piece->empty()) break;
            rest += *piece;
        }
        EXPECT_EQ(rest, "data: two\r\n\r\ndata: [DONE]\r\n\r\n");
    }(client, mock.baseURL(), gate));
}

TEST_F(ClientTest, SlowReaderHoldsTransferBackAndGetsEveryByte) {
    // Fills 6 MiB from a linear congruential sequence, keeping its top 8 bits for each byte. A
    // dropped, doubled or reordered block then shows up in the comparison.
    std::string big(6 * 1024 * 1024, '\0');
    std::uint32_t x = 12345;
    for (auto& ch : big) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    mock.push(Reply::text(200, big));
    run([](Client& client, std::string base, const std::string* want) -> awaitable<void> {
        auto resp = co_await client.send(get(base + "/big"));
        CO_REQUIRE(resp.has_value());
        std::string got;
        std::size_t largest = 0;
        for (int i = 0; i < 10000; ++i) {
            co_await sleepFor(2ms);  // far slower than loopback delivers
            auto piece = co_await (*resp)->read();
            CO_REQUIRE(piece.has_value());
            if (piece->empty()) break;
            largest = std::max(largest, piece->size());
            got += *piece;
        }
        // Each read hands out everything buffered, so the largest read is the peak buffer.
        EXPECT_LE(largest, 320u * 1024) << "unread bytes were not bounded";
        EXPECT_EQ(got.size(), want->size());
        // EXPECT_TRUE on == avoids printing two 6 MiB strings when it fails.
        EXPECT_TRUE(got == *want) << "body corrupted";
    }(client, mock.baseURL(), &big));
}

TEST_F(ClientTest, AllowedRedirectsAreFollowedAndOnlyTheFinalAnswerCounts) {
    struct Case {
        int code;
        const char* wantMethod;
        const char* wantBody;
    };
    // 303 turns the POST into a GET without a body. 301, 302, 307 and 308 resend the POST with its
    // body.
    const Case cases[] = {
        {301, "POST", "{}"}, {302, "POST", "{}"}, {303, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh mock per code keeps the request count at exactly the original plus the redirect
        // target.
        MockUpstream up([code = c.code](const Recorded& rec) {
            if (rec.target == "/old") {
                Reply r = Reply::redirect(code, "/new");
                r.headers.emplace_back("X-Hop", "first");
                return r;
            }
            return Reply::json(200, R"({"at":"new"})");
        });
        run([](Client& client, std::string base) -> awaitable<void> {
            std::vector<Header> headers{{"Content-Type", "application/json"}};
            ClientRequest req = post(base + "/old", "{}", headers);
            // Without the guarded policy the redirect itself would be the answer, as the next
            // test's first case shows.
            req.redirects = RedirectPolicy::guarded();
            auto resp = co_await client.send(std::move(req));
            CO_REQUIRE(resp.has_value());
            EXPECT_EQ((*resp)->status(), 200);
            // Headers of the intermediate redirect answer must not be merged into the final one.
            EXPECT_EQ((*resp)->header("X-Hop"), "") << "headers of the redirect leaked into the answer";
            EXPECT_EQ((*resp)->header("Location"), "");
            auto body = co_await (*resp)->readAll();
            CO_REQUIRE(body.has_value());
            EXPECT_EQ(*body, R"({"at":"new"})");
        }(client, up.baseURL()));
        auto reqs = up.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].target, "/new");
        EXPECT_EQ(reqs[1].method, c.wantMethod);
        EXPECT_EQ(reqs[1].body, c.wantBody);
    }
}

// Hops on loopback: the configured address is local, so what decides here is the origin,
// the scheme and the count (net/redirect_test.cpp judges the addresses themselves).
TEST_F(ClientTest, RedirectPolicyDecidesEveryHop) {
    MockUpstream other([](const Recorded&) { return Reply::json(200, R"({"at":"other"})"); });
    struct Case {
        const char* name;
        RedirectPolicy policy;
        std::string location;  // "@other" stands for the other origin's address
        int hopsBeforeAnswer;  // same-origin redirects the mock sends before the one above
        int wantStatus;        // 0: the request fails with Errc::upstream
        std::size_t wantRequests;
        bool keyKept;
    };
    // Worked example with hops = 2: /start and two /next requests are redirected, then the fourth
    // request answers 200, so 4 requests follow 3 hops. With hops = 3, the fourth request
    // redirects yet again, and that fourth hop is refused. Targets on another origin over plain
    // http, or with another scheme, are refused before being contacted, leaving only the first
    // request.
    const Case cases[] = {
        {"no policy: the redirect is the answer", RedirectPolicy::none(), "/next", 0, 307, 1, false},
        {"same origin, followed with the key", RedirectPolicy::guarded(), "/next", 0, 200, 2, true},
        {"three hops", RedirectPolicy::guarded(), "/next", 2, 200, 4, true},
        {"a fourth hop is refused", RedirectPolicy::guarded(), "/next", 3, 0, 4, true},
        {"plain http to another origin", RedirectPolicy::guarded(), "@other", 0, 0, 1, false},
        {"another scheme", RedirectPolicy::guarded(), "ftp://127.0.0.1/x", 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string location = c.location == "@other" ? other.baseURL() + "/stolen" : c.location;
        // The counter sits behind a shared pointer, so every copy of the handler counts in one
        // place.
        auto answered = std::make_shared<std::atomic<int>>(0);
        MockUpstream up([location, hops = c.hopsBeforeAnswer, answered](const Recorded& rec) {
            // The 200 comes only once hops + 1 redirects have been sent; every earlier request
            // gets a 307.
            if (rec.target == "/next" && *answered == hops + 1) return Reply::json(200, R"({"at":"next"})");
            const int n = ++*answered;
            return Reply::redirect(307, n <= hops ? "/next" : location);
        });
        // other is shared by all cases, so only growth during this case is checked.
        const std::size_t otherBefore = other.requests().size();
        run([](Client& client, std::string base, RedirectPolicy policy, int wantStatus) -> awaitable<void> {
            ClientRequest req = post(base + "/start", "{}", {{"Authorization", "Bearer sk-up"}});
            req.redirects = policy;
            auto resp = co_await client.send(std::move(req));
            if (wantStatus == 0) {
                CO_REQUIRE(!resp.has_value());
                EXPECT_TRUE(resp.error().is(Errc::upstream)) << resp.error().text;
                co_return;
            }
            CO_REQUIRE(resp.has_value());
            EXPECT_EQ((*resp)->status(), wantStatus);
            if (wantStatus == 307) {
                EXPECT_NE((*resp)->header("Location"), "");
            }
        }(client, up.baseURL(), c.policy, c.wantStatus));
        auto reqs = up.requests();
        EXPECT_EQ(reqs.size(), c.wantRequests);
        EXPECT_EQ(other.requests().size(), otherBefore) << "a refused target was contacted";
        if (c.wantRequests > 1) {
            // Same-origin hops keep the Authorization header; the refused cases never get that
            // far.
            EXPECT_EQ(reqs.back().header("Authorization") == "Bearer sk-up", c.keyKept);
        }
    }
    // Refused and failed redirects must leave no transfer alive in the client.
    EXPECT_EQ(client.liveTransfers(), 0u);
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
    mock.setHandler([](const Recorded& rec) {
        // A stream between two plain answers checks that a streamed body also leaves the
        // connection reusable.
        if (rec.target == "/events") return Reply::events({"a", "b"}, "\n");
        return Reply::json(200, R"({"n":1})");
    });
    run([](Client& client, std::string base) -> awaitable<void> {
        std::vector<std::string> paths{"/a", "/events", "/b"};
        for (const auto& path : paths) {
            auto resp = co_await client.send(post(base + path, "{}"));
            CO_REQUIRE(resp.has_value());
            auto body = co_await (*resp)->readAll();
            CO_REQUIRE(body.has_value());
            EXPECT_FALSE(body->empty());
        }
    }(client, mock.baseURL()));
    EXPECT_EQ(mock.requests().size(), 3u);
    // All three requests went over one connection.
    EXPECT_EQ(mock.connections(), 1u);
}

TEST_F(ClientTest, ClosingMidBodyFreesTheTransferAndLaterRequestsWork) {
    // The gate is never opened, so "tail" is never sent and the transfer stays open until the
    // client gives it up.
    auto never = std::make_shared<Gate>();
    Reply partial = Reply::text(200, "head-");
    partial.body.push_back(Chunk{"tail", {}, never});
    mock.push(partial);
    mock.push(partial);
    mock.push(Reply::json(200, R"({"fresh":true})"));
    run([](Client& client, std::string base) -> awaitable<void> {
        {
            auto resp = co_await client.send(get(base + "/one"));
            CO_REQUIRE(resp.has_value());
            auto piece = co_await (*resp)->read();
            CO_REQUIRE(piece.has_value());
            EXPECT_EQ(*piece, "head-");
            (*resp)->close();
            auto after = co_await (*resp)->read();
            EXPECT_FALSE(after.has_value());
        }
        {
            auto resp = co_await client.send(get(base + "/two"));
            CO_REQUIRE(resp.has_value());
        }                         // dropped unread
        co_await sleepFor(20ms);  // let curl settle the aborted transfers
        auto resp = co_await client.send(get(base + "/three"));
        CO_REQUIRE(resp.has_value());
        auto body = co_await (*resp)->readAll();
        CO_REQUIRE(body.has_value());
        EXPECT_EQ(*body, R"({"fresh":true})") << "bytes of an abandoned answer leaked into the next";
    }(client, mock.baseURL()));
    // Exactly three requests reached the mock; the abandoned ones were not retried.
    EXPECT_EQ(mock.requests().size(), 3u);
}

TEST_F(ClientTest, ResponseOutlivesItsClient) {
    mock.push(Reply::events({"x", "y"}, "\n"));
    run([](asio::io_context* io, std::string base) -> awaitable<void> {
        std::unique_ptr<Response> resp;
        {
            Client shortLived(*io);
            auto r = co_await shortLived.send(get(base + "/s"));
            CO_REQUIRE(r.has_value());
            // The response is moved out, and the Client is destroyed at the end of this block,
            // before the body is read.
            resp = std::move(*r);
        }
        auto body = co_await resp->readAll();
        CO_REQUIRE(body.has_value());
        EXPECT_EQ(*body, "data: x\n\ndata: y\n\n");
    }(&io, mock.baseURL()));
}

TEST_F(ClientTest, ConcurrentStreamsStayApart) {
    // Each event names its stream's target and index. A 1 ms delay per chunk makes the twelve
    // streams interleave on the wire.
    mock.setHandler([](const Recorded& rec) {
        std::vector<std::string> items;
        for (int i = 0; i < 20; ++i) items.push_back(rec.target + "#" + std::to_string(i));
        Reply r = Reply::events(items, "\n");
        for (auto& c : r.body) c.delay = std::chrono::milliseconds(1);
        return r;
    });
    constexpr int kStreams = 12;
    std::vector<std::string> bodies(kStreams);
    // All coroutines run on the one thread that runs io, so a plain int counts finished streams.
    int finished = 0;
    run([](Client& client, std::string base, std::vector<std::string>* bodies, int* finished) -> awaitable<void> {
        auto one = [](Client& client, std::string url, std::string* out, int* finished) -> awaitable<void> {
            auto resp = co_await client.send(get(url));
            if (resp) {
                auto body = co_await (*resp)->readAll();
                if (body) *out = *body;
            }
            ++*finished;
        };
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i)
            asio::co_spawn(ex, one(client, base + "/s" + std::to_string(i), &(*bodies)[i], finished), asio::detached);
        // Polls for up to 2000 × 5 ms = 10 s, which stays within run's 20 s limit.
        for (int i = 0; i < 2000 && *finished < kStreams; ++i) co_await sleepFor(5ms);
    }(client, mock.baseURL(), &bodies, &finished));
    ASSERT_EQ(finished, kStreams);
    for (int s = 0; s < kStreams; ++s) {
        std::string want;
        for (int i = 0; i < 20; ++i) want += "data: /s" + std::to_string(s) + "#" + std::to_string(i) + "\n\n";
        EXPECT_EQ(bodies[s], want) << "stream " << s;
    }
}

TEST_F(ClientTest, BrokenPeersGiveNetworkErrors) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: nobody listens
        bool answerArrives;          // false: send fails; true: a later read fails
    };
    // 5000 bytes are announced, but the connection is reset after 1000. The answer arrives and a
    // later read fails having delivered at most 1000 bytes.
    Reply midBody = Reply::text(200, std::string(5000, 'z'));
    midBody.kind = Reply::Kind::reset;
    midBody.resetAfter = 1000;
    Reply garbage;
    garbage.kind = Reply::Kind::garbage;
    const Case cases[] = {
        {"connection refused", std::nullopt, false},
        {"reset before the answer", Reply::resetNow(), false},
        {"not HTTP", garbage, false},
        {"reset in the middle of the body", midBody, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockUpstream up;
        // The default base points at a closed port, used by the case where nobody listens.
        std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
        if (c.reply) {
            up.push(*c.reply);
            base = up.baseURL();
        }
        Client fresh(io);  // no pooled connection to retry on
        run([](Client& client, std::string base, bool answerArrives) -> awaitable<void> {
            auto resp = co_await client.send(post(base + "/v1/chat/completions", "{}"));
            if (!answerArrives) {
                CO_REQUIRE(!resp.has_value());
                EXPECT_TRUE(resp.error().is(Errc::network)) << resp.error().text;
                EXPECT_FALSE(resp.error().text.empty());
                co_return;
            }
            CO_REQUIRE(resp.has_value());
            EXPECT_EQ((*resp)->status(), 200);
            std::size_t got = 0;
            for (int i = 0; i < 1000; ++i) {
                auto piece = co_await (*resp)->read();
                if (!piece) {
                    EXPECT_TRUE(piece.error().is(Errc::network)) << piece.error().text;
                    EXPECT_LE(got, 1000u);
                    co_return;
                }
                CO_REQUIRE(!piece->empty());  // the end must not be reported as success
                got += piece->size();
            }
            ADD_FAILURE() << "no error after the reset";
        }(fresh, base, c.answerArrives));
    }
}

TEST_F(ClientTest, ConnectionRefusedNamesTheFailure) {
    run([](Client& client, unsigned short port) -> awaitable<void> {
        auto resp = co_await client.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
        CO_REQUIRE(!resp.has_value());
        // rfind(…, 0) == 0 checks that the error text begins with curl's message for a refused
        // connection.
        EXPECT_EQ(resp.error().text.rfind("Couldn't connect to server", 0), 0u) << resp.error().text;
    }(client, closedPort()));
}

TEST_F(ClientTest, StopSignalAbortsWaitingTransfers) {
    // Before any answer, during the body, and when already fired.
    auto never = std::make_shared<Gate>();
    Reply partial = Reply::text(200, "first");
    partial.body.push_back(Chunk{"never", {}, never});
    // The first request stalls forever. The second sends "first", then waits on a gate that never
    // opens.
    mock.push(Reply::stallForever());
    mock.push(partial);
    run([](Client& client, std::string base, StopSignal* stop) -> awaitable<void> {
        StopSignal early;
        asio::co_spawn(co_await asio::this_coro::executor, fireAfter(&early, 50ms), asio::detached);
        // early fires after 50 ms, while the client still waits for an answer.
        auto resp = co_await client.send(post(base + "/stall", "{}"), &early);
        CO_REQUIRE(!resp.has_value());
        EXPECT_TRUE(resp.error().is(Errc::cancelled)) << resp.error().text;

        resp = co_await client.send(post(base + "/partial", "{}"), stop);
        CO_REQUIRE(resp.has_value());
        auto piece = co_await (*resp)->read();
        CO_REQUIRE(piece.has_value());
        EXPECT_EQ(*piece, "first");
        // The shared stop fires 20 ms into the second read, while the rest of the body is held
        // back.
        asio::co_spawn(co_await asio::this_coro::executor, fireAfter(stop, 20ms), asio::detached);
        piece = co_await (*resp)->read();
        CO_REQUIRE(!piece.has_value());
        EXPECT_TRUE(piece.error().is(Errc::cancelled)) << piece.error().text;

        // stop has already fired, so the request fails without reaching the mock, which keeps the
        // count at two.
        resp = co_await client.send(post(base + "/late", "{}"), stop);
        CO_REQUIRE(!resp.has_value());
        EXPECT_TRUE(resp.error().is(Errc::cancelled));
    }(client, mock.baseURL(), &stop));
    EXPECT_EQ(mock.requests().size(), 2u) << "a request left after the stop had fired";
}

TEST_F(ClientTest, RequestTimeoutGivesTimeoutError) {
    mock.push(Reply::stallForever());
    run([](Client& client, std::string base) -> awaitable<void> {
        ClientRequest req = get(base + "/slow");
        // The 100 ms limit ends a transfer whose answer never comes, and reports it as a timeout
        // rather than a cancellation.
        req.timeout = 100ms;
        auto resp = co_await client.send(req);
        CO_REQUIRE(!resp.has_value());
        EXPECT_TRUE(resp.error().is(Errc::timeout)) << resp.error().text;
    }(client, mock.baseURL()));
}

TEST_F(ClientTest, ProxyFromUpperCaseEnvironment) {
    // The mock plays the proxy: a proxied request carries the absolute address as target.
    mock.setHandler([](const Recorded&) { return Reply::text(200, "via proxy"); });
    MockUpstream direct([](const Recorded&) { return Reply::text(200, "direct"); });
    // A proxy at a closed port would make any request sent through it fail, so a passing bypass
    // case shows it was not used.
    const std::string closedProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        const char* wantBody;
    };
    // Hosts under .invalid never resolve, so those answers can only have come through the proxy.
    const Case cases[] = {
        {"HTTP_PROXY is used for http",
         {{"HTTP_PROXY", mock.baseURL()}},
         "http://upstream.invalid/v1/models",
         "via proxy"},
        {"NO_PROXY bypasses it",
         {{"HTTP_PROXY", closedProxy}, {"NO_PROXY", "127.0.0.1"}},
         direct.baseURL() + "/m",
         "direct"},
        {"lower-case no_proxy too",
         {{"HTTP_PROXY", closedProxy}, {"no_proxy", "127.0.0.1"}},
         direct.baseURL() + "/m",
         "direct"},
        {"all_proxy when no scheme's variable is set",
         {{"all_proxy", mock.baseURL()}},
         "http://upstream.invalid/all",
         "via proxy"},
        {"http_proxy before all_proxy",
         {{"http_proxy", mock.baseURL()}, {"all_proxy", closedProxy}},
         "http://upstream.invalid/first",
         "via proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no proxy variables and has them restored at its end.
        ProxyEnvironment clean;
        for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
        // The variables are read when a client starts.
        Client fresh{io};
        run([](Client& client, std::string url, std::string want) -> awaitable<void> {
            auto resp = co_await client.send(get(url));
            CO_REQUIRE(resp.has_value());
            auto body = co_await (*resp)->readAll();
            CO_REQUIRE(body.has_value());
            EXPECT_EQ(*body, want);
        }(fresh, c.url, c.wantBody));
    }
    // Only the three proxied cases reached the mock, and each carried the absolute address as its
    // target.
    auto proxied = mock.requests();
    ASSERT_EQ(proxied.size(), 3u);
    EXPECT_EQ(proxied[0].target, "http://upstream.invalid/v1/models");
    EXPECT_EQ(proxied[1].target, "http://upstream.invalid/all");
    EXPECT_EQ(proxied[2].target, "http://upstream.invalid/first");
}

TEST_F(ClientTest, ProxyVariablesAreReadWhenTheClientStarts) {
    // Set after `client` started: it goes on connecting directly.
    MockUpstream direct([](const Recorded&) { return Reply::text(200, "direct"); });
    // Set after the fixture's client started. The fixture's proxyEnv removes the variable again
    // afterwards.
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(closedPort())).c_str(), 1);
    run([](Client& client, std::string url) -> awaitable<void> {
        auto resp = co_await client.send(get(url));
        CO_REQUIRE(resp.has_value());
        auto body = co_await (*resp)->readAll();
        CO_REQUIRE(body.has_value());
        EXPECT_EQ(*body, "direct");
    }(client, direct.baseURL() + "/m"));
}

TEST_F(ClientTest, HandlesKeptForAnAddressCarryNothingToTheNextRequest) {
    // One address, one kept connection: each request after the first reuses the handle of the
    // one before, which must not lend it its method, body, headers or time limits.
    mock.setHandler([](const Recorded& r) {
        // The mock writes whatever body it is given, so a HEAD answer gets none.
        return Reply::text(200, r.method == "HEAD" ? std::string() : r.method + ":" + r.body);
    });
    struct Step {
        const char* method;
        std::string body;
        std::vector<Header> headers;
        const char* wantMethod;
        const char* wantBody;  // as the mock saw it
    };
    const Step steps[] = {
        {"POST", R"({"a":1})", {{"X-First", "1"}}, "POST", R"({"a":1})"},
        {"HEAD", "", {}, "HEAD", ""},
        {"GET", "", {}, "GET", ""},
        {"PUT", "", {}, "PUT", ""},
        {"DELETE", "", {}, "DELETE", ""},
        {"POST", "second", {}, "POST", "second"},
        {"GET", "", {}, "GET", ""},
    };
    run([](Client& client, std::string url, const Step* steps, std::size_t n) -> awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) {
            ClientRequest req;
            req.method = steps[i].method;
            req.url = url;
            req.body = steps[i].body;
            req.headers = steps[i].headers;
            // Only the first request gets a time limit, which later requests reusing the handle
            // must not inherit.
            if (i == 0) req.timeout = std::chrono::milliseconds(5000);
            auto resp = co_await client.send(std::move(req));
            // On failure, ADD_FAILURE records the request index and error text, and the comma
            // makes the condition false, so CO_REQUIRE ends the coroutine.
            CO_REQUIRE(resp.has_value() || (ADD_FAILURE() << "request " << i << ": " << resp.error().text, false));
            auto body = co_await (*resp)->readAll();
            CO_REQUIRE(body.has_value() || (ADD_FAILURE() << "request " << i << ": " << body.error().text, false));
            // HEAD answers carry no body, so only the recorded method is checked for that step.
            if (std::string(steps[i].method) != "HEAD")
                EXPECT_EQ(*body, std::string(steps[i].wantMethod) + ":" + steps[i].wantBody) << "request " << i;
        }
    }(client, mock.baseURL() + "/same", steps, std::size(steps)));
    auto seen = mock.requests();
    ASSERT_EQ(seen.size(), std::size(steps));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].method, steps[i].wantMethod);
        EXPECT_EQ(seen[i].body, steps[i].wantBody);
        // X-First was sent with the first request only and must not reappear on later ones.
        EXPECT_EQ(seen[i].hasHeader("X-First"), i == 0);
        EXPECT_EQ(seen[i].connection, 1u);  // the connection was kept throughout
    }
}

TEST_F(ClientTest, ReadAllStopsAtItsLimit) {
    mock.push(Reply::text(200, std::string(10000, 'q')));
    run([](Client& client, std::string base) -> awaitable<void> {
        auto resp = co_await client.send(get(base + "/refused"));
        CO_REQUIRE(resp.has_value());
        // The limit cuts the 10000-byte body to exactly its first 4096 bytes.
        auto head = co_await (*resp)->readAll(4096);
        CO_REQUIRE(head.has_value());
        EXPECT_EQ(head->size(), 4096u);
    }(client, mock.baseURL()));
}

}  // namespace
}  // namespace ombrix::net
