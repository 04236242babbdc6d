// The HTTP listener: one coroutine per connection on the caller's io_context, a 10-second
// limit on reading a request's header and no other time limit, one access line per
// request on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "net/routes.hpp"

namespace ombrix::net {

// Raises this process's soft limit of open files to its hard limit. Every client and every
// upstream transfer holds a descriptor, and the usual soft limit of 1024 would cap a
// router at about 500 open streams. Best-effort: a refusal leaves the limit as it was.
void raiseOpenFileLimit();

struct ServerOptions {
    std::chrono::milliseconds headerTimeout{10'000};
    std::uint64_t bodyLimit = 8ull * 1024 * 1024;  // larger bodies are answered 413
    bool accessLog = true;
};

class Server {
public:
    Server(boost::asio::io_context& io, const Routes& routes, ServerOptions opts = {});
    ~Server();

    // Opens the listener on "host:port" (":port" = every interface). The error text is the
    // system's, e.g. "listen tcp :8301: bind: address already in use".
    Result<void> listen(const std::string& addr);
    unsigned short port() const;

    // Accepts until close(); returns then.
    awaitable<void> serve();
    // Closes the listener and every open connection at once.
    void close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ombrix::net
