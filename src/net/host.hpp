// Host values (a Host header, the authority of an http origin) taken apart, and the
// loopback checks built on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::net {

struct HostPort {
    enum class Kind { name, ipv4, ipv6 };
    Kind kind = Kind::name;
    std::string host;  // a name in lower case, or the address without brackets
    std::optional<std::uint16_t> port;
    bool loopback = false;  // "localhost" or a loopback address
};

// A Host value: a DNS name of letter-digit-hyphen labels, a dotted IPv4 address or a
// bracketed IPv6 address, then an optional ":port" of 1 to 65535. Nothing for anything
// else: user info, an empty or zero port, a trailing dot, percent-escapes, a bare IPv6
// address. Dotted numbers that are no IPv4 address ("127.1") read as names.
std::optional<HostPort> parseHostPort(std::string_view value);

// A Host value that names this machine: localhost or a loopback address, any port.
bool isLoopbackHost(std::string_view value);

// A peer address (no brackets, no port) that is a loopback one, IPv4-mapped included.
bool isLoopbackAddress(std::string_view ip);

}  // namespace ombrix::net
