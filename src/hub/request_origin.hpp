// The origin a request addresses the hub by: its Host header checked, the scheme from
// X-Forwarded-Proto, and the marks that keep caches from sharing origin-dependent replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/exchange.hpp"

namespace ombrix::hub {

// True for a Host header value that is a host name (letters, digits and hyphens in dot-
// separated labels), an IPv4 address or a bracketed IPv6 address, optionally followed by
// ":" and a port from 1 to 65535. Anything else (spaces, quotes, slashes, shell syntax,
// userinfo) is refused, so the value can be written into pages and scripts.
bool validHostHeader(std::string_view host);

// "https" or "http" when X-Forwarded-Proto says so (in any letter case); any other value
// counts as absent and gives `fallback`.
std::string forwardedScheme(std::string_view forwardedProto, std::string_view fallback = "http");

// scheme "://" Host of the request (the hub speaks plain HTTP, so the scheme defaults to
// http); nullopt when the Host header is absent or not valid.
std::optional<std::string> requestOrigin(const net::Exchange& ex);

// Every reply whose content depends on Host or X-Forwarded-Proto (pages with their
// canonical address, rendered scripts, the refusal of a bad Host) carries
// "Cache-Control: no-store" and "Vary: Host, X-Forwarded-Proto", so no shared cache keeps
// one client's values and hands them to others.
void markOriginDependent(net::Exchange& ex);

// Plain-text 400 for a request whose Host header cannot be used in an address; marked
// origin-dependent.
net::awaitable<void> replyBadHost(net::Exchange& ex);

}  // namespace ombrix::hub
