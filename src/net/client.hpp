// Outbound HTTP over libcurl's multi interface, driven by the caller's io_context
// (socket waits and one timer; no thread per request). One shared connection pool;
// redirects followed; TLS verified against the system CA store; proxies from the
// environment; no overall time limit. Every transfer may be bound to a StopSignal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/exchange.hpp"
#include "net/stop.hpp"

namespace ombrix::net {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Zero means no limit (the default for upstream calls).
    std::chrono::milliseconds timeout{0};
    // A transfer that receives nothing for this long (while the caller keeps reading) fails
    // with Errc::timeout. Zero means no limit. Whole seconds.
    std::chrono::seconds idleTimeout{0};
};

// An answer whose status and headers have arrived; the body is read chunk by chunk.
// While the caller does not read, the transfer is paused (backpressure).
class Response {
public:
    virtual ~Response() = default;
    virtual int status() const = 0;
    virtual const std::vector<Header>& headers() const = 0;
    // First value of a header, any case; "" when absent.
    std::string_view header(std::string_view name) const;
    // Next piece of the body; an empty string at its end; an error when the transfer failed
    // (reset, stop signal fired, timeout).
    // A piece is everything buffered so far (about 256 KiB at most), in order; bytes that
    // arrived before a failure are handed out before the error. Codes: Errc::network
    // (peer reset or broke the answer), Errc::timeout (ClientRequest::timeout ran out),
    // Errc::cancelled (stop signal, close(), or the reading coroutine was cancelled).
    virtual awaitable<Result<std::string>> read() = 0;
    // Reads up to `limit` bytes of the rest; fails like read().
    awaitable<Result<std::string>> readAll(std::size_t limit = SIZE_MAX);
    // Drops the transfer; the connection goes back to the pool when it finished cleanly.
    virtual void close() = 0;
};

class Client {
public:
    explicit Client(boost::asio::io_context& io);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the transfer and waits for status and headers. The error text is the
    // transfer's (for example curl's "Couldn't connect to server").
    // Resolves with the final answer's status and headers (redirects followed, 1xx skipped).
    // Errors: Errc::network (no answer: connect, name lookup, TLS, reset, not HTTP),
    // Errc::timeout, Errc::cancelled (stop fired, also when it fired before the call),
    // Errc::badRequest (a method or header that would not make a valid request; nothing sent).
    // Use from the io_context's thread only. `stop` must outlive the transfer; a Response
    // may outlive the Client but not the io_context.
    awaitable<Result<std::unique_ptr<Response>>> send(ClientRequest req, StopSignal* stop = nullptr);

    // Transfers not yet released: running, or answered and held by a Response. Readable
    // from any thread; for leak checks and status figures.
    std::size_t liveTransfers() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ombrix::net
