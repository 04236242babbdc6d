/*
 * Checks the request's Host header with net::parseHostPort, joins it to the X-Forwarded-Proto
 * scheme to form the origin used in pages and scripts, and sets the no-store and Vary headers
 * carried by every reply that depends on them.
 */
#include "hub/request_origin.hpp"

#include "common/text.hpp"
#include "net/host.hpp"

namespace ombrix::hub {

bool validHostHeader(std::string_view host) { return net::parseHostPort(host).has_value(); }

std::string forwardedScheme(std::string_view forwardedProto, std::string_view fallback) {
    if (text::equalFold(forwardedProto, "https")) return "https";
    if (text::equalFold(forwardedProto, "http")) return "http";
    return std::string(fallback);
}

std::optional<std::string> requestOrigin(const net::Exchange& ex) {
    std::string_view host = ex.header("Host");
    if (!validHostHeader(host)) return std::nullopt;
    // The Host text is kept exactly as sent, letter case and port included.
    return forwardedScheme(ex.header("X-Forwarded-Proto")) + "://" + std::string(host);
}

void markOriginDependent(net::Exchange& ex) {
    ex.setHeader("Cache-Control", "no-store");
    ex.setHeader("Vary", "Host, X-Forwarded-Proto");
}

net::awaitable<void> replyBadHost(net::Exchange& ex) {
    markOriginDependent(ex);
    co_await ex.reply(400, "text/plain; charset=utf-8", "400 Bad Request: invalid Host header\n");
}

}  // namespace ombrix::hub
