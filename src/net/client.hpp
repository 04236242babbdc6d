// Outbound HTTP over libcurl's multi interface, driven by the caller's io_context
// (socket waits and one timer; no thread per request). One shared connection pool;
// redirects followed only as each request's policy allows; TLS verified against the system
// CA store; proxies from the environment as it was when the Client was made; no overall
// time limit. Every transfer may be
// bound to a StopSignal.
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

// Which redirects a request follows. The client follows them itself, hop by hop, and
// judges every hop before anything is sent to the new address (net/redirect.hpp).
struct RedirectPolicy {
    // Hops followed at most. 0: a 3xx answer is the final answer, handed to the caller
    // like any other status.
    int maxHops = 0;

    static RedirectPolicy none() { return {}; }
    // For fetches from a configured address (catalog, release version). A hop may go to
    // the configured origin itself, or to https only; never from https to http; never to
    // a loopback, link-local or private address unless the configured address is one;
    // credential headers never leave the configured origin.
    static RedirectPolicy guarded(int hops = 3) { return {hops}; }
};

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
    // None by default: an upstream that answers with a redirect has answered.
    RedirectPolicy redirects;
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
    // Resolves with the final answer's status and headers (redirects followed as the
    // request's policy allows, 1xx skipped). `timeout` covers all hops together.
    // Errors: Errc::network (no answer: connect, name lookup, TLS, reset, not HTTP),
    // Errc::timeout, Errc::cancelled (stop fired, also when it fired before the call),
    // Errc::badRequest (a method or header that would not make a valid request; nothing sent),
    // Errc::upstream (a redirect the policy refuses; nothing was sent to its target).
    // `delivery` is Delivery::notSent when the transport's result shows that the request
    // never left (name lookup, connect or TLS handshake failed, or it could not start).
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
