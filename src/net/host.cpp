/*
 * Parses a host[:port] value with Boost.URL's authority grammar and classifies it. Userinfo, a bad
 * port, an IPvFuture literal and a name that is not letter-digit-hyphen are refused. Names are
 * lowercased, and IP literals are rewritten as Asio prints them. Each result is marked as
 * loopback: "localhost" by name, or loopback addresses including IPv4-mapped IPv6 ones.
 * isLoopbackHost and isLoopbackAddress apply the same test to a host value and to a bare IP
 * string.
 */
#include "net/host.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "common/text.hpp"

namespace ombrix::net {
namespace ip = boost::asio::ip;
namespace urls = boost::urls;

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letter-digit-hyphen labels of 1 to 63 characters, no hyphen at either end, 253 in all.
bool validHostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    // Running up to and including size() means a trailing dot leaves an empty last label, so
    // "example.com." is refused.
    while (start <= h.size()) {
        auto dot = h.find('.', start);
        if (dot == std::string_view::npos) dot = h.size();
        std::string_view label = h.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
        for (char c : label) {
            if (!isAlnum(c) && c != '-') return false;
        }
        start = dot + 1;
    }
    return true;
}

std::optional<std::uint16_t> parsePort(std::string_view p) {
    // More than five characters can never fit in 1-65535.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // Port 0 and trailing text are refused. from_chars takes no sign but does take leading zeros,
    // so "080" gives 80.
    if (ec != std::errc{} || end != p.data() + p.size() || v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

bool isLoopback(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

}  // namespace

std::optional<HostPort> parseHostPort(std::string_view value) {
    auto authority = urls::parse_authority(value);
    // "user@host" is refused.
    if (!authority || authority->has_userinfo()) return std::nullopt;
    HostPort out;
    if (authority->has_port()) {
        // A bare colon with an empty port, as in "host:", fails here.
        out.port = parsePort(authority->port());
        if (!out.port) return std::nullopt;
    }
    switch (authority->host_type()) {
    case urls::host_type::name: {
        std::string_view name = authority->encoded_host();
        if (!validHostName(name)) return std::nullopt;
        out.host.reserve(name.size());
        for (char c : name) out.host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // Only the exact name "localhost" counts by name, not names under it.
        out.loopback = out.host == "localhost";
        return out;
    }
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: {
        boost::system::error_code ec;
        auto address = ip::make_address(std::string(authority->encoded_host_address()), ec);
        if (ec) return std::nullopt;
        out.kind = address.is_v4() ? HostPort::Kind::ipv4 : HostPort::Kind::ipv6;
        // The literal is stored in Asio's printed form, so callers compare normalized addresses.
        out.host = address.to_string();
        out.loopback = isLoopback(address);
        return out;
    }
    default: return std::nullopt;  // empty, or an IPvFuture literal
    }
}

bool isLoopbackHost(std::string_view value) {
    auto parsed = parseHostPort(value);
    return parsed && parsed->loopback;
}

bool isLoopbackAddress(std::string_view ip) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(ip), ec);
    // Text that is not an IP address is not loopback.
    return !ec && isLoopback(a);
}

}  // namespace ombrix::net
