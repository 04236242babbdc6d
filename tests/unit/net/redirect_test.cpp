// Redirect hops judged without a network: which targets a guarded request may reach, what
// each hop sends, and which addresses count as this machine or its network.
#include <gtest/gtest.h>

#include "net/redirect.hpp"

namespace ombrix::net {
namespace {

// Builds a request to url under the guarded redirect policy, carrying two credential headers
// (Authorization and x-goog-api-key) and a neutral Accept header; the tests judge whether keys
// were kept by the first two, while Accept must survive every allowed hop.
ClientRequest configured(std::string url, std::string method = "GET") {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"Authorization", "Bearer sk-upstream"}, {"x-goog-api-key", "g-key"}, {"Accept", "application/json"}};
    r.redirects = RedirectPolicy::guarded();
    return r;
}

// Compares each header name to name with ==, returning on the first match; a request with no
// headers yields false.
bool hasHeader(const ClientRequest& r, std::string_view name) {
    for (const auto& h : r.headers) {
        if (h.name == name) return true;
    }
    return false;
}

// Every case builds a fresh request and chain, so hop counts never carry over between cases and
// each verdict rests only on first and one Location value.
TEST(RedirectChain, EachHopIsJudgedAgainstTheConfiguredAddress) {
    const std::string hub = "https://hub.example.com/base/api/catalog";
    const std::string localHub = "http://127.0.0.1:8080/api/catalog";
    // wantURL is the absolute address after resolving location against first, keysKept whether
    // both credential headers remain, and wantResolve the host name whose addresses are still to
    // be checked; it stays empty for the configured origin and for literal addresses.
    struct Case {
        const char* name;
        std::string first;
        std::string location;
        bool allowed;
        std::string wantURL = "";
        bool keysKept = false;
        std::string wantResolve = "";
    };
    const Case cases[] = {
        {"same origin, relative", hub, "/v2/api/catalog", true, "https://hub.example.com/v2/api/catalog", true},
        {"same origin, spelled differently", hub, "HTTPS://HUB.example.com:443/x#frag", true,
         "HTTPS://HUB.example.com:443/x", true},
        {"another port is another origin", hub, "https://hub.example.com:8443/x", true,
         "https://hub.example.com:8443/x", false, "hub.example.com"},
        {"https to another host: keys stay behind, the name is checked", hub, "https://cdn.example.net/c.json", true,
         "https://cdn.example.net/c.json", false, "cdn.example.net"},
        {"https to a public address", hub, "https://93.184.216.34/c", true, "https://93.184.216.34/c", false},
        {"https to http on the same host", hub, "http://hub.example.com/base/api/catalog", false},
        {"plain http to another origin", "http://hub.example.com/a", "http://mirror.example.com/a", false},
        {"another scheme", hub, "ftp://hub.example.com/catalog", false},
        {"a local file", hub, "file:///etc/passwd", false},
        {"not a reference", hub, "http://[bad", false},
        {"loopback", hub, "https://127.0.0.1:8301/admin/api/reset-key", false},
        {"loopback, short form", hub, "https://127.1/x", false},
        {"loopback, one number", hub, "https://2130706433/x", false},
        {"loopback, hex", hub, "https://0x7f.0.0.1/x", false},
        {"localhost", hub, "https://localhost:8301/admin/api/reset-key", false},
        {"a localhost subdomain", hub, "https://admin.localhost./x", false},
        {"this host", hub, "https://0.0.0.0:8301/x", false},
        {"cloud metadata", hub, "https://169.254.169.254/latest/meta-data", false},
        {"private 10/8", hub, "https://10.1.2.3/x", false},
        {"private 172.16/12", hub, "https://172.20.0.1/x", false},
        {"private 192.168/16", hub, "https://192.168.1.1/x", false},
        {"IPv6 loopback", hub, "https://[::1]:8301/x", false},
        {"IPv4 inside IPv6", hub, "https://[::ffff:127.0.0.1]/x", false},
        {"IPv6 link-local", hub, "https://[fe80::1]/x", false},
        {"IPv6 unique local", hub, "https://[fd00::5]/x", false},
        {"a local hub may send on within its network", localHub, "https://10.0.0.5/c", true, "https://10.0.0.5/c",
         false},
        {"a local hub still may not go to plain http elsewhere", localHub, "http://127.0.0.1:8301/admin/api/reset-key",
         false},
        {"a local hub's own origin", localHub, "/moved", true, "http://127.0.0.1:8080/moved", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest first = configured(c.first);
        RedirectChain chain(first);
        auto hop = chain.follow(first, 302, c.location);
        // ASSERT_EQ returns from the whole test, so a wrong verdict stops the later cases; the
        // message shows the hop's URL or the refusal text.
        ASSERT_EQ(hop.has_value(), c.allowed) << (hop ? hop->request.url : hop.error().text);
        if (!hop) {
            EXPECT_TRUE(hop.error().is(Errc::upstream));
            // rfind with position 0 is a starts-with test: every refusal text begins with the same
            // fixed prefix.
            EXPECT_EQ(hop.error().text.rfind("拒绝跟随重定向（", 0), 0u) << hop.error().text;
            continue;
        }
        EXPECT_EQ(hop->request.url, c.wantURL);
        EXPECT_EQ(hasHeader(hop->request, "Authorization"), c.keysKept);
        EXPECT_EQ(hasHeader(hop->request, "x-goog-api-key"), c.keysKept);
        EXPECT_TRUE(hasHeader(hop->request, "Accept"));
        // A non-empty resolveHost means the URL check alone did not decide: that name's resolved
        // addresses still go through admit, as the ResolvedAddresses test does.
        EXPECT_EQ(hop->resolveHost, c.wantResolve);
        if (!c.wantResolve.empty()) {
            // The port follows the URL: 8443 where it is written, else the https default 443; for
            // the cdn.example.net case that gives 443.
            EXPECT_EQ(hop->port, c.wantURL.find(":8443") != std::string::npos ? 8443 : 443);
        }
    }
}

TEST(RedirectChain, CountsHopsAndKeepsKeysDroppedOnceTheyLeft) {
    ClientRequest first = configured("https://hub.example.com/a");
    RedirectChain chain(first);
    // This first hop leaves the configured origin, so its request carries no credential headers.
    auto one = chain.follow(first, 307, "https://cdn.example.net/b");
    ASSERT_TRUE(one);
    // Back at the configured origin, the request no longer carries the keys it left without.
    auto two = chain.follow(one->request, 307, "https://hub.example.com/c");
    ASSERT_TRUE(two);
    EXPECT_FALSE(hasHeader(two->request, "Authorization"));
    auto three = chain.follow(two->request, 307, "/d");
    ASSERT_TRUE(three);
    // The fourth follow on one chain is refused: the limit is three hops, counted by the chain
    // rather than the request, and the text shows the target with its default port spelled out.
    auto four = chain.follow(three->request, 307, "/e");
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error().text, "拒绝跟随重定向（超过 3 次）: https://hub.example.com:443/e");
    // https to http is refused also after a hop, and the query stays out of the text.
    RedirectChain other(first);
    auto toHttp = other.follow(first, 302, "http://hub.example.com/a?key=secret");
    ASSERT_FALSE(toHttp);
    EXPECT_EQ(toHttp.error().text.find("secret"), std::string::npos) << toHttp.error().text;
}

TEST(RedirectChain, MethodAndBodyPerStatus) {
    struct Case {
        int status;
        const char* wantMethod;
        bool bodyKept;
    };
    // 303 turns the POST into a GET and drops the body with its Content-Type; 301, 302, 307 and
    // 308 keep both.
    const Case cases[] = {
        {301, "POST", true}, {302, "POST", true}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ClientRequest first = configured("https://hub.example.com/a", "POST");
        first.body = "{}";
        first.headers.push_back({"Content-Type", "application/json"});
        RedirectChain chain(first);
        auto hop = chain.follow(first, c.status, "/b");
        ASSERT_TRUE(hop);
        EXPECT_EQ(hop->request.method, c.wantMethod);
        EXPECT_EQ(hop->request.body.empty(), !c.bodyKept);
        EXPECT_EQ(hasHeader(hop->request, "Content-Type"), c.bodyKept);
    }
    // isFollowedRedirect rejects 300 and 304 although both lie in the 3xx range.
    EXPECT_FALSE(isFollowedRedirect(300));
    EXPECT_FALSE(isFollowedRedirect(304));
}

TEST(RedirectChain, ResolvedAddressesDecideANamedHost) {
    ClientRequest first = configured("https://hub.example.com/a");
    RedirectChain chain(first);
    auto hop = chain.follow(first, 302, "https://rebind.example.net/x");
    ASSERT_TRUE(hop);
    ASSERT_EQ(hop->resolveHost, "rebind.example.net");
    EXPECT_TRUE(chain.admit(*hop, {"93.184.216.34", "2606:2800:220:1::248"}));
    EXPECT_FALSE(chain.admit(*hop, {"127.0.0.1"}));
    // admit passes only when every resolved address is non-local: one ::1 among public addresses
    // refuses the hop, and so does a link-local address with a %2 zone suffix.
    EXPECT_FALSE(chain.admit(*hop, {"93.184.216.34", "::1"}));
    EXPECT_FALSE(chain.admit(*hop, {"fe80::1%2"}));
    EXPECT_FALSE(chain.admit(*hop, {})) << "a name that does not resolve is not followed";
}

TEST(LocalAddress, Ranges) {
    struct Case {
        const char* address;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"0.0.0.0", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"100.128.0.1", false},
        {"169.254.169.254", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"::1", true},
        {"::", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},
        {"2001:db8::1", false},
        {"not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Text that does not parse as an address yields false, not an error.
        EXPECT_EQ(isLocalAddress(c.address), c.local);
    }
}

}  // namespace
}  // namespace ombrix::net
