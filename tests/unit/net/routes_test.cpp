// Route matching, middleware, redirects and recovery, over an in-memory transport.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "net/routes.hpp"

namespace ombrix::net {
namespace {

class Captured final : public Transport {
public:
    awaitable<bool> write(std::string data) override {
        out += data;
        co_return true;
    }
    std::string out;
};

std::string run(const Routes& routes, std::string method, std::string target) {
    boost::asio::io_context io;
    auto t = std::make_shared<Captured>();
    auto ex = std::make_shared<Exchange>(t, std::move(method), std::move(target), std::vector<Header>{}, "", "127.0.0.1");
    auto task = [&routes, ex]() -> awaitable<void> {
        co_await routes.serve(*ex);
        co_await ex->finish();
    };
    auto f = boost::asio::co_spawn(io, task, boost::asio::use_future);
    io.run();
    f.get();
    return t->out;
}

awaitable<void> echoParams(Exchange& ex) {
    co_await ex.reply(200, "text/plain", ex.param("id") + "|" + ex.param("rest") + "|" + ex.query("q"));
}
awaitable<void> boom(Exchange&) {
    throw std::runtime_error("secret detail");
    co_return;
}
awaitable<void> halfThenBoom(Exchange& ex) {
    co_await ex.startStream(200);
    co_await ex.write("partial");
    co_await ex.flush();
    throw std::runtime_error("late");
}
awaitable<bool> refuse(Exchange& ex) {
    co_await ex.reply(403, "text/plain", "no");
    co_return false;
}

TEST(Routes, MatchingMiddlewareRecovery) {
    Routes routes;
    routes.setRecoveryBody("", "");
    auto g = routes.group("/p");
    g.get("/item/:id", echoParams);
    g.get("/item/special", [](Exchange& ex) -> awaitable<void> { co_await ex.reply(200, "text/plain", "static wins"); });
    g.get("/files/*rest", echoParams);
    g.get("/boom", boom);
    g.get("/half", halfThenBoom);
    g.get("/guarded", echoParams, {refuse});
    g.get("/dir/", echoParams);
    auto c = routes.group("/c");
    c.get("/deep/*rest", echoParams);
    c.get("/*rest", [](Exchange& ex) -> awaitable<void> { co_await ex.reply(404, "text/plain", "catch-all"); });

    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* wantPrefix;
        const char* wantBodyEnd;
    };
    const Case cases[] = {
        {"param", "GET", "/p/item/42?q=a%20b", "HTTP/1.1 200", "42||a b"},
        {"static beats param", "GET", "/p/item/special", "HTTP/1.1 200", "static wins"},
        {"wildcard", "GET", "/p/files/a/b.txt", "HTTP/1.1 200", "|/a/b.txt|"},
        {"longer prefix beats a catch-all", "GET", "/c/deep/a%2Fb/c", "HTTP/1.1 200", "|/a/b/c|"},
        {"catch-all", "GET", "/c/other/x", "HTTP/1.1 404", "catch-all"},
        {"method mismatch is 404", "POST", "/p/item/42", "HTTP/1.1 404", "404 page not found"},
        {"unknown", "GET", "/nope", "HTTP/1.1 404", "404 page not found"},
        {"recovery hides the text", "GET", "/p/boom", "HTTP/1.1 500", "\r\n\r\n"},
        {"middleware stops", "GET", "/p/guarded", "HTTP/1.1 403", "no"},
        {"trailing slash added", "GET", "/p/dir", "HTTP/1.1 301", ""},
        {"trailing slash removed, other method", "POST", "/p/item/42/", "HTTP/1.1 404", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = run(routes, c.method, c.target);
        EXPECT_EQ(out.rfind(c.wantPrefix, 0), 0u) << out;
        std::string end = c.wantBodyEnd;
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << out;
        EXPECT_EQ(out.find("secret detail"), std::string::npos);
    }
    EXPECT_NE(run(routes, "GET", "/p/dir").find("Location: /p/dir/\r\n"), std::string::npos);
    // A handler that fails after the reply started: what was sent stays, the chunked body ends.
    std::string half = run(routes, "GET", "/p/half");
    EXPECT_NE(half.find("partial"), std::string::npos);
    EXPECT_EQ(half.substr(half.size() - 5), "0\r\n\r\n");
}

TEST(Exchange, RequestParts) {
    auto t = std::make_shared<Captured>();
    Exchange ex(t, "GET", "/a%20b/c?x=1&y=%E4%B8%AD&x=2&flag",
                {{"Cookie", "a=1; ox_uid=\"abc\"; b=2"}, {"X-Thing", "v"}}, "", "::ffff:127.0.0.1");
    EXPECT_EQ(ex.path(), "/a b/c");
    EXPECT_EQ(ex.query("x"), "1");
    EXPECT_EQ(ex.query("y"), "中");
    EXPECT_TRUE(ex.hasQuery("flag"));
    EXPECT_FALSE(ex.hasQuery("z"));
    EXPECT_EQ(ex.cookie("ox_uid"), "abc");
    EXPECT_EQ(ex.cookie("b"), "2");
    EXPECT_EQ(ex.header("x-thing"), "v");
    EXPECT_TRUE(ex.remoteIsLoopback());
    EXPECT_FALSE(isLoopbackAddress("10.0.0.1"));
    EXPECT_TRUE(isLoopbackAddress("::1"));
}

}  // namespace
}  // namespace ombrix::net
