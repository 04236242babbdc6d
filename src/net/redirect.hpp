// Which redirects an outbound request may follow, and the request each allowed hop sends.
// The client follows redirects itself, one hop at a time, so every hop is judged here
// before a byte goes to the new address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/client.hpp"

namespace ombrix::net {

// Statuses that name a new address to repeat the request at (301, 302, 303, 307, 308).
bool isFollowedRedirect(int status);

// True for loopback, link-local, private, shared (100.64/10), unspecified and local IPv6
// addresses, and for such IPv4 addresses written inside IPv6 (::ffff:a.b.c.d). `address` is
// the bare text of an address (no brackets); false when it is not one.
bool isLocalAddress(std::string_view address);

// One hop the client is about to make.
struct RedirectHop {
    ClientRequest request;
    // Set when the new host is a name that must resolve to allowed addresses only: the
    // client resolves it, passes the addresses to RedirectChain::admit, and then connects
    // to exactly those addresses.
    std::string resolveHost;
    unsigned short port = 0;
};

// The hops of one request, judged against its first (configured) address.
class RedirectChain {
public:
    explicit RedirectChain(const ClientRequest& first);

    // The hop for an answer `status` with `location` to the request `current`, or why it is
    // refused (Errc::upstream; the text names the target without its query). Counts the hop.
    Result<RedirectHop> follow(const ClientRequest& current, int status, std::string_view location);
    // A hop whose `resolveHost` resolved to `addresses` (bare address texts): refused when
    // there are none, or one of them is local while the configured address is not.
    Result<void> admit(const RedirectHop& hop, const std::vector<std::string>& addresses) const;

private:
    RedirectPolicy policy_;
    std::string first_;
    int hops_ = 0;
};

}  // namespace ombrix::net
