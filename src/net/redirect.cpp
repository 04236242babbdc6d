// Judging redirect hops. An upstream chosen from a catalog is not trusted with the reach of
// this machine: a redirect could otherwise point a request at a local service (the router's
// own admin API, a cloud metadata address) or carry a provider key to a third party.
#include "net/redirect.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ombrix::net {
namespace {

// inet_aton: every spelling of an IPv4 address the system resolver takes as one. Windows has
// no inet_aton; its inet_addr takes the same spellings but answers INADDR_NONE both for
// "not an address" and for 255.255.255.255.
bool parseIPv4Loosely(const char* s, in_addr* a) {
#ifdef _WIN32
    const unsigned long v = inet_addr(s);
    if (v == INADDR_NONE && std::strcmp(s, "255.255.255.255") != 0) return false;
    a->s_addr = v;
    return true;
#else
    return inet_aton(s, a) != 0;
#endif
}

namespace urls = boost::urls;
using text::equalFold;

// Boost.URL's views as standard ones.
template <class View>
std::string_view sv(const View& v) {
    return std::string_view(v.data(), v.size());
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equalFold(s.substr(s.size() - suffix.size()), suffix);
}

struct Origin {
    std::string scheme;    // "http" or "https"
    std::string host;      // lower case; an IPv6 address bare, without brackets
    bool literal = false;  // `host` is an IP address (in canonical form)
    unsigned short port = 0;

    bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
    std::string text() const {
        const bool v6 = host.find(':') != std::string::npos;
        return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", host, v6 ? "]" : "", port);
    }
};

// An IPv4 address in any spelling the system resolver accepts as one ("127.1",
// "0x7f.0.0.1", "2130706433"), in dotted form.
std::optional<std::string> numericIPv4(std::string_view name) {
    std::string s(name);
    in_addr a{};
    if (!parseIPv4Loosely(s.c_str(), &a)) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

// nullopt when the address is not one a request may go to at all: another scheme, no
// host, a host written with percent escapes, a zone or an unknown address form.
std::optional<Origin> originOf(const urls::url_view_base& u) {
    Origin o;
    o.scheme = lower(sv(u.scheme()));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        o.host = u.host_ipv4_address().to_string();
        o.literal = true;
        break;
    case urls::host_type::ipv6:
        o.host = u.host_ipv6_address().to_string();
        o.literal = true;
        break;
    case urls::host_type::name: {
        const std::string_view raw = sv(u.encoded_host());
        if (raw.empty() || raw.find('%') != std::string_view::npos) return std::nullopt;
        o.host = lower(raw);
        // The resolver reads numeric names as addresses; so must the judgement.
        if (auto v4 = numericIPv4(o.host)) {
            o.host = *v4;
            o.literal = true;
        }
        break;
    }
    default: return std::nullopt;
    }
    if (u.has_port()) {
        if (u.port().empty() || u.port_number() == 0) return std::nullopt;
        o.port = u.port_number();
    } else {
        o.port = o.scheme == "https" ? 443 : 80;
    }
    return o;
}

bool isLocalName(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return equalFold(host, "localhost") || endsWithFold(host, ".localhost");
}

bool isLocalOrigin(const Origin& o) { return o.literal ? isLocalAddress(o.host) : isLocalName(o.host); }

// Headers that prove who the sender is; they go to the configured origin only.
bool isCredential(std::string_view name) {
    return equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization") || equalFold(name, "Cookie") ||
           endsWithFold(name, "key");
}

// The target as shown in errors: origin and path, no query (a query may carry a key).
std::string shown(const urls::url_view_base& u) {
    auto o = originOf(u);
    std::string head = o ? o->text() : std::string(sv(u.scheme())) + "://" + std::string(sv(u.encoded_host()));
    return head + std::string(sv(u.encoded_path()));
}

Error refused(std::string_view why, std::string_view target = {}) {
    if (target.empty()) return makeError(Errc::upstream, fmt::format("拒绝跟随重定向（{}）", why));
    return makeError(Errc::upstream, fmt::format("拒绝跟随重定向（{}）: {}", why, target));
}

bool inV4(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == (net & mask);
}

bool isLocalV4(std::uint32_t a) {
    return inV4(a, 0x00000000, 8) ||   // "this network"; 0.0.0.0 reaches this machine
           inV4(a, 0x0A000000, 8) ||   // 10/8
           inV4(a, 0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
           inV4(a, 0x7F000000, 8) ||   // loopback
           inV4(a, 0xA9FE0000, 16) ||  // link-local, cloud metadata
           inV4(a, 0xAC100000, 12) ||  // 172.16/12
           inV4(a, 0xC0A80000, 16);    // 192.168/16
}

}  // namespace

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isLocalAddress(std::string_view address) {
    // A zone ("fe80::1%eth0") would fail the parse and pass as "not local": the address
    // before it decides.
    std::string s(address.substr(0, address.find('%')));
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return isLocalV4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
    const unsigned char* b = v6.s6_addr;
    static constexpr std::array<unsigned char, 10> kZero{};
    const bool first80Zero = std::memcmp(b, kZero.data(), kZero.size()) == 0;
    const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                               (std::uint32_t{b[14]} << 8) | b[15];
    if (first80Zero && b[10] == 0xff && b[11] == 0xff) return isLocalV4(tail);  // ::ffff:a.b.c.d
    if (first80Zero && b[10] == 0 && b[11] == 0) return true;                   // ::, ::1, ::a.b.c.d
    if ((b[0] & 0xfe) == 0xfc) return true;                                     // fc00::/7, unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                     // fe80::/10, link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;                     // fec0::/10, old site-local
    return false;
}

RedirectChain::RedirectChain(const ClientRequest& first) : policy_(first.redirects), first_(first.url) {}

Result<RedirectHop> RedirectChain::follow(const ClientRequest& current, int status, std::string_view location) {
    ++hops_;
    auto base = urls::parse_uri(current.url);
    auto ref = urls::parse_uri_reference(location);
    urls::url target;
    if (!base || !ref || !urls::resolve(*base, *ref, target)) return refused("Location 无效");
    target.remove_fragment();
    if (hops_ > policy_.maxHops) return refused(fmt::format("超过 {} 次", policy_.maxHops), shown(target));

    auto to = originOf(target);
    if (!to) return refused("只允许 http 与 https 地址", shown(target));
    auto from = originOf(*base);
    if (from && from->scheme == "https" && to->scheme == "http")
        return refused("不允许从 https 转到 http", shown(target));

    auto firstURL = urls::parse_uri(first_);
    std::optional<Origin> configured;
    if (firstURL) configured = originOf(*firstURL);
    const bool sameOrigin = configured && *to == *configured;

    RedirectHop hop;
    if (!sameOrigin) {
        if (to->scheme != "https") return refused("跨源重定向只允许 https", shown(target));
        // A configured address on this machine or its network may send a request onward
        // within it; any other may not reach it.
        const bool mayGoLocal = configured && isLocalOrigin(*configured);
        if (!mayGoLocal) {
            if (isLocalOrigin(*to)) return refused("目标是本机或内网地址", shown(target));
            if (!to->literal) {
                hop.resolveHost = to->host;
                hop.port = to->port;
            }
        }
    }

    ClientRequest& next = hop.request;
    next = current;
    next.url = std::string(sv(target.buffer()));
    if (status == 303 && next.method != "HEAD") {
        // "See other": fetch the answer with GET; the request's body stays behind.
        next.method = "GET";
        next.body.clear();
        std::erase_if(next.headers, [](const Header& h) { return equalFold(h.name, "Content-Type"); });
    }
    if (!sameOrigin) std::erase_if(next.headers, [](const Header& h) { return isCredential(h.name); });
    return hop;
}

Result<void> RedirectChain::admit(const RedirectHop& hop, const std::vector<std::string>& addresses) const {
    if (addresses.empty()) return refused("无法解析目标主机", hop.resolveHost);
    for (const auto& a : addresses) {
        if (isLocalAddress(a)) return refused("目标主机解析为本机或内网地址", hop.resolveHost);
    }
    return {};
}

}  // namespace ombrix::net
