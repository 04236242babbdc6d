/*
 * Checks, through one table, how parseHostPort splits a host value into a kind, a lowercased host,
 * an optional port and a loopback flag. It also checks that isLoopbackHost gives that same flag
 * for every value, valid or not. A second test covers isLoopbackAddress on bare peer addresses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/host.hpp"

namespace ombrix::net {
namespace {

using Kind = HostPort::Kind;

TEST(HostPort, FormsOfAHostValue) {
    // Invalid cases give only the value and false. The defaults below then stand in for the rest,
    // and loopback is compared even for those, so no rejected value may be judged loopback.
    struct Case {
        std::string value;
        bool valid;
        Kind kind = Kind::name;
        std::string host = {};
        // nullopt means the value named no port, which is not the same as port zero; "localhost:0"
        // is rejected outright.
        std::optional<std::uint16_t> port = std::nullopt;
        bool loopback = false;
    };
    const Case cases[] = {
        {"example.com", true, Kind::name, "example.com"},
        {"Hub.Example.COM:8443", true, Kind::name, "hub.example.com", 8443},
        {"LOCALHOST", true, Kind::name, "localhost", std::nullopt, true},
        {"localhost:8301", true, Kind::name, "localhost", 8301, true},
        {"127.0.0.1", true, Kind::ipv4, "127.0.0.1", std::nullopt, true},
        {"127.8.9.10:80", true, Kind::ipv4, "127.8.9.10", 80, true},
        {"10.0.0.1:8400", true, Kind::ipv4, "10.0.0.1", 8400},
        {"[::1]:8301", true, Kind::ipv6, "::1", 8301, true},
        {"[0:0:0:0:0:0:0:1]", true, Kind::ipv6, "::1", std::nullopt, true},
        {"[::ffff:127.0.0.1]", true, Kind::ipv6, "::ffff:127.0.0.1", std::nullopt, true},
        {"[2001:DB8::1]:443", true, Kind::ipv6, "2001:db8::1", 443},
        // Short and hex forms resolve to loopback in some libraries but are no IPv4
        // address here: they are names, and not this machine's.
        {"127.1", true, Kind::name, "127.1"},
        {"0x7f.1", true, Kind::name, "0x7f.1"},
        {"127.0.0.01", true, Kind::name, "127.0.0.01"},
        {"localhost.", false},
        {"example.com.", false},
        {"%6Cocalhost", false},
        {"local%68ost:80", false},
        {"localhost:", false},
        {"[::1]:", false},
        {"localhost:0", false},
        {"localhost:65536", false},
        {"localhost:080a", false},
        {"localhost:80:80", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[v1.fe]", false},
        {"[not-ip]:80", false},
        {"user@localhost", false},
        {":8301", false},
        {"", false},
        {"exa mple.com", false},
        {"-bad.com", false},
        {"example.com/path", false},
        {std::string(64, 'a') + ".com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = parseHostPort(c.value);
        // ASSERT ends the whole test at the first case whose validity differs, so fields of an
        // empty result are never read.
        ASSERT_EQ(got.has_value(), c.valid);
        // Called before the skip below, so invalid values are checked for loopback as well.
        EXPECT_EQ(isLoopbackHost(c.value), c.loopback);
        if (!got) continue;
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->loopback, c.loopback);
    }
}

TEST(HostPort, LoopbackPeerAddresses) {
    EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(isLoopbackAddress("127.255.0.9"));
    EXPECT_TRUE(isLoopbackAddress("::1"));
    EXPECT_TRUE(isLoopbackAddress("::ffff:127.0.0.1"));
    EXPECT_FALSE(isLoopbackAddress("::ffff:10.0.0.1"));
    EXPECT_FALSE(isLoopbackAddress("10.0.0.1"));
    // parseHostPort accepts "[::1]", but a peer address is taken only in its bare form.
    EXPECT_FALSE(isLoopbackAddress("[::1]"));
    EXPECT_FALSE(isLoopbackAddress("localhost"));
    EXPECT_FALSE(isLoopbackAddress(""));
}

}  // namespace
}  // namespace ombrix::net
