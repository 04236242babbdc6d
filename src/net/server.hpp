// The HTTP listener: one coroutine per connection on the caller's io_context, limits on
// reading a request (a whole head, and any pause between bytes of a head or a body), a cap on
// requests in flight, one access line per request on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/routes.hpp"

namespace ombrix::net {

// Raises this process's soft limit of open files to its hard limit. Every client and every
// upstream transfer holds a descriptor, and the usual soft limit of 1024 would cap a
// router at about 500 open streams. Best-effort: a refusal leaves the limit as it was.
void raiseOpenFileLimit();

// Requests being served and those turned away for the cap; read by the roles' /metrics.
struct RequestLoad {
    std::atomic<std::int64_t> inFlight{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::int64_t> cap{0};  // 0 = no cap
};

// Appends <prefix>_requests_in_flight, <prefix>_requests_in_flight_limit and
// <prefix>_requests_rejected_total in the Prometheus text format.
void renderRequestLoad(const RequestLoad& load, std::string_view prefix, std::string& out);

// The environment variable that shortens the pause allowed between bytes of a request, in
// milliseconds; meant for tests, which cannot wait half a minute for a stalled client.
inline constexpr const char* kReadIdleEnv = "OMBRIX_READ_IDLE_MS";

struct ServerOptions {
    // The whole head of a request, from the end of the previous one (or the connection's
    // start) to its blank line: a slow head cannot hold a connection open indefinitely.
    std::chrono::milliseconds headerTimeout{10'000};
    // The longest pause between bytes of a head or a body; a stalled request is answered 408
    // and its connection closed. kReadIdleEnv overrides it.
    std::chrono::milliseconds readIdleTimeout{30'000};
    std::uint64_t bodyLimit = 8ull * 1024 * 1024;  // larger bodies are answered 413
    // Requests served at once; one past it is answered 503 with Retry-After and its
    // connection closed. 0 = no cap.
    std::size_t maxInFlight = 0;
    // Where the counts go (process lifetime); the server keeps its own when null.
    RequestLoad* load = nullptr;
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
