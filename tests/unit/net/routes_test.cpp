// Route matching, middleware, redirects and recovery, over an in-memory transport.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "net/host.hpp"
#include "net/routes.hpp"

namespace ombrix::net {
namespace {

// A transport that appends every write to out and always reports success, so a test reads the
// exact bytes sent: status line, headers and body.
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
    auto ex = std::make_shared<Exchange>(t, std::move(method), std::move(target), std::vector<Header>{}, "",
                                         "127.0.0.1");
    auto task = [&routes, ex]() -> awaitable<void> {
        co_await routes.serve(*ex);
        co_await ex->finish();
    };
    auto f = boost::asio::co_spawn(io, task, boost::asio::use_future);
    io.run();
    f.get();
    return t->out;
}

// Replies id|rest|q; an absent value prints as empty, so 42||a b means no rest and q decoded from
// a%20b.
awaitable<void> echoParams(Exchange& ex) {
    co_await ex.reply(200, "text/plain", ex.param("id") + "|" + ex.param("rest") + "|" + ex.query("q"));
}
awaitable<void> boom(Exchange&) {
    throw std::runtime_error("secret detail");
    co_return;
}
// Starts a streamed 200, flushes a first chunk so it is already written, then throws.
awaitable<void> halfThenBoom(Exchange& ex) {
    co_await ex.startStream(200);
    co_await ex.write("partial");
    co_await ex.flush();
    throw std::runtime_error("late");
}
// Middleware that writes its own 403 and returns false, so the handler behind it never runs.
awaitable<bool> refuse(Exchange& ex) {
    co_await ex.reply(403, "text/plain", "no");
    co_return false;
}

TEST(Routes, MatchingMiddlewareRecovery) {
    Routes routes;
    // Empty recovery texts: a failed handler's 500 ends right after the header block, which the
    // boom case checks.
    routes.setRecoveryBody("", "");
    auto g = routes.group("/p");
    g.get("/item/:id", echoParams);
    // Registered after the :id route, yet chosen for /p/item/special: a static segment beats a
    // parameter whatever the order.
    g.get("/item/special",
          [](Exchange& ex) -> awaitable<void> { co_await ex.reply(200, "text/plain", "static wins"); });
    g.get("/files/*rest", echoParams);
    g.get("/boom", boom);
    g.get("/half", halfThenBoom);
    g.get("/guarded", echoParams, {refuse});
    // Registered with the trailing slash, so a request for /p/dir gets a 301 to /p/dir/.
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
    // A wildcard value keeps its leading slash, and %2F inside it decodes to a slash, giving
    // /a/b/c. The POST with a trailing slash gets 404 because /item/:id exists for GET only.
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
        // Ends-with check; min keeps substr in range when the output is shorter than the expected
        // end, and an empty end matches any output.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end) << out;
        // No case may carry boom's exception text into the output.
        EXPECT_EQ(out.find("secret detail"), std::string::npos);
    }
    EXPECT_NE(run(routes, "GET", "/p/dir").find("Location: /p/dir/\r\n"), std::string::npos);
    // A handler that fails after the reply started: what was sent stays, the chunked body ends.
    std::string half = run(routes, "GET", "/p/half");
    EXPECT_NE(half.find("partial"), std::string::npos);
    // The last five bytes are the zero-length chunk that closes a chunked body.
    EXPECT_EQ(half.substr(half.size() - 5), "0\r\n\r\n");
}

// The redirect hands back the path the request named, encoded again: nothing in it turns
// into a query, a fragment, another host or markup.
TEST(Routes, TrailingSlashRedirectKeepsThePathInside) {
    Routes routes;
    routes.root().get("/item/:id", echoParams);
    routes.root().get("/dir/:id/", echoParams);
    routes.root().post("/form/:id", echoParams);

    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* location;
    };
    // Raw <, > and " are percent-encoded while ' and the other listed path characters stay as
    // sent; a query is carried over after the trimmed path.
    const Case cases[] = {
        {"encoded question mark", "GET", "/item/%3Fx=1/", "/item/%3Fx=1"},
        {"encoded hash", "GET", "/item/a%23top/", "/item/a%23top"},
        {"encoded percent", "GET", "/item/100%25/", "/item/100%25"},
        {"markup, encoded", "GET", "/item/%3Cimg%20src=x%20onerror=%22alert(1)%22%3E/",
         "/item/%3Cimg%20src=x%20onerror=%22alert(1)%22%3E"},
        {"markup, raw", "GET", "/item/<script>\"'/", "/item/%3Cscript%3E%22'"},
        {"blank", "GET", "/item/a%20b/", "/item/a%20b"},
        {"UTF-8", "GET", "/item/%E4%B8%AD%E6%96%87/", "/item/%E4%B8%AD%E6%96%87"},
        {"backslash", "GET", "/item/%5Cevil.example/", "/item/%5Cevil.example"},
        {"path characters stay", "GET", "/item/a:b@c!$&'()*+,;=-._~/", "/item/a:b@c!$&'()*+,;=-._~"},
        {"query passed on", "GET", "/item/a%3Fb/?q=1&r=%3C", "/item/a%3Fb?q=1&r=%3C"},
        {"slash added", "GET", "/dir/%3F%3Cb%3E", "/dir/%3F%3Cb%3E/"},
        {"other method", "POST", "/form/%3Fx%20%3C/", "/form/%3Fx%20%3C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = run(routes, c.method, c.target);
        auto headEnd = out.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << out;
        const std::string head = out.substr(0, headEnd), body = out.substr(headEnd + 4);
        // A GET gets 301, any other method 307.
        EXPECT_EQ(out.rfind(std::string("HTTP/1.1 ") + (std::string(c.method) == "GET" ? "301" : "307"), 0), 0u) << out;
        auto at = head.find("\r\nLocation: ");
        ASSERT_NE(at, std::string::npos) << out;
        // 12 is the length of CR LF plus "Location: "; when Location is the last header, find
        // returns npos and substr takes the rest of head.
        const std::string location = head.substr(at + 12, head.find("\r\n", at + 2) - at - 12);
        EXPECT_EQ(location, c.location);
        // A GET's body links to the same address, "&" and "'" as entities.
        std::string link;
        // Only & and ' need entities here: the other markup characters are already percent-encoded
        // in these locations.
        for (char ch : location) link += ch == '&' ? "&amp;" : ch == '\'' ? "&#39;" : std::string(1, ch);
        if (std::string(c.method) == "GET") EXPECT_EQ(body.rfind("<a href=\"" + link + "\">", 0), 0u) << body;
    }
}

TEST(Exchange, RedirectBodyEscapesTheAddress) {
    auto t = std::make_shared<Captured>();
    auto ex = std::make_shared<Exchange>(t, "GET", "/", std::vector<Header>{}, "", "127.0.0.1");
    boost::asio::io_context io;
    auto task = [ex]() -> awaitable<void> { co_await ex->redirect(302, "/a?b=\"><img src=x onerror=alert(1)>&c='"); };
    auto f = boost::asio::co_spawn(io, task, boost::asio::use_future);
    io.run();
    f.get();
    // Every markup character becomes an entity: " as &quot;, < and > as &lt; and &gt;, & as &amp;
    // and ' as &#39;.
    EXPECT_NE(t->out.find("<a href=\"/a?b=&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;c=&#39;\">"),
              std::string::npos)
        << t->out;
    const std::string body = t->out.substr(t->out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.find("<img"), std::string::npos) << body;
}

TEST(Exchange, RequestParts) {
    auto t = std::make_shared<Captured>();
    Exchange ex(t, "GET", "/a%20b/c?x=1&y=%E4%B8%AD&x=2&flag",
                {{"Cookie", "a=1; ox_uid=\"abc\"; b=2"}, {"X-Thing", "v"}}, "", "::ffff:127.0.0.1");
    // The path is percent-decoded; with x given twice, query returns the first value; a bare flag
    // without = still counts for hasQuery.
    EXPECT_EQ(ex.path(), "/a b/c");
    EXPECT_EQ(ex.query("x"), "1");
    EXPECT_EQ(ex.query("y"), "中");
    EXPECT_TRUE(ex.hasQuery("flag"));
    EXPECT_FALSE(ex.hasQuery("z"));
    // Cookie values lose their surrounding quotes, and header names match regardless of case.
    EXPECT_EQ(ex.cookie("ox_uid"), "abc");
    EXPECT_EQ(ex.cookie("b"), "2");
    EXPECT_EQ(ex.header("x-thing"), "v");
    EXPECT_TRUE(ex.remoteIsLoopback());
    EXPECT_FALSE(isLoopbackAddress("10.0.0.1"));
    EXPECT_TRUE(isLoopbackAddress("::1"));
}

}  // namespace
}  // namespace ombrix::net
