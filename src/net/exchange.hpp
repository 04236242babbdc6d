// One HTTP request and its reply, as handlers see them. Knows HTTP, not the product.
// Beast stays out of this header; the connection behind it lives in net/server.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::net {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// What the connection does for an Exchange; implemented over a Beast stream in server.cpp
// and over an in-memory buffer in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // Writes bytes to the client; false once the client is gone.
    virtual awaitable<bool> write(std::string data) = 0;
    // Writes a head and then a body shared with others (a cached document).
    virtual awaitable<bool> write(std::string head, std::shared_ptr<const std::string> body) {
        head += *body;
        const bool ok = co_await write(std::move(head));
        co_return ok;
    }
};

struct Header {
    std::string name;
    std::string value;
};

class Exchange {
public:
    Exchange(std::shared_ptr<Transport> transport, std::string method, std::string target, std::vector<Header> headers,
             std::string body, std::string remoteIP);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // ---- the request
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }  // path and query as received
    const std::string& path() const { return path_; }      // percent-decoded path
    const std::string& rawQuery() const { return rawQuery_; }
    // First value of a header, names compared in any case; "" when absent.
    std::string_view header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    const std::vector<Header>& headers() const { return headers_; }
    // First value of a query parameter, decoded; "" when absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    const std::string& body() const { return body_; }
    // Path parameter (":name" or "*name") of the matched route; "" when absent.
    std::string param(std::string_view name) const;
    // Value of a request cookie; "" when absent.
    std::string cookie(std::string_view name) const;
    const std::string& remoteIP() const { return remoteIP_; }
    bool remoteIsLoopback() const;
    // The port the request arrived on (the listener's own); 0 when not over a socket.
    unsigned short localPort() const { return localPort_; }
    void setLocalPort(unsigned short port) { localPort_ = port; }
    bool keepAlive() const { return keepAlive_; }

    // ---- the reply
    // Response headers set before the reply starts; set replaces, add appends.
    void setHeader(std::string name, std::string value);
    void addHeader(std::string name, std::string value);
    void removeHeader(std::string_view name);
    void setCookie(const std::string& name, const std::string& value, int maxAgeSeconds, const std::string& path,
                   bool httpOnly);

    // A whole reply in one go.
    awaitable<void> reply(int status, std::string_view contentType, std::string body);
    // JSON text already written by the project's JSON writer.
    awaitable<void> replyJSON(int status, std::string json);
    // A whole JSON reply whose body is shared and sent without a copy (a cached document).
    awaitable<void> replyJSON(int status, std::shared_ptr<const std::string> json);
    // Plain 404/405-style reply of the framework.
    awaitable<void> replyStatus(int status);
    // `location` goes into the header as given (the caller encodes it); for a GET, the
    // body's link to it is HTML-escaped.
    awaitable<void> redirect(int status, const std::string& location);

    // A streamed reply: headers first, then bytes, chunked for HTTP/1.1 clients and ended by
    // closing the connection for HTTP/1.0 ones. write() buffers; flush() sends what is
    // buffered, with the headers if they have not gone yet. Each returns false once the
    // client is gone; callers may go on. A HEAD request gets the headers and no body.
    awaitable<bool> startStream(int status);
    awaitable<bool> write(std::string_view data);
    // write() without the coroutine, for callers that buffer many small pieces between
    // flushes; nothing is kept once the client is gone.
    void append(std::string_view data) {
        if (!clientGone_) pending_.append(data);
    }
    awaitable<bool> flush();
    // Ends the body. Safe to call when nothing was started.
    awaitable<void> finish();
    // Gives up on a reply that broke after it started: the body is never ended and the
    // connection closes, so the client sees a cut-off answer rather than a complete one.
    void abandon();

    // A fixed-length reply written in pieces (files): the head, then raw body bytes.
    awaitable<bool> sendRaw(int status, std::size_t contentLength);
    awaitable<bool> writeRaw(std::string data);

    bool started() const { return started_; }
    int status() const { return status_; }
    bool clientGone() const { return clientGone_; }

    // Router internals.
    // HTTP version of the request, 10 or 11 (the default); replies use the same.
    void setVersion(unsigned v) { version_ = v; }
    unsigned version() const { return version_; }
    void setParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
    void setKeepAlive(bool k) { keepAlive_ = k; }
    void setHeadOnly(bool h) { headOnly_ = h; }
    bool headOnly() const { return headOnly_; }
    std::string_view responseHeader(std::string_view name) const;

private:
    struct Stream;
    // Head of a reply whose body is `contentLength` bytes long (none for 1xx, 204 and 304).
    std::string fixedHead(int status, std::size_t contentLength);
    // Sends the head if not yet sent, the buffered bytes and, when `last`, the end of the
    // body, in one write.
    awaitable<bool> send(bool last);

    std::shared_ptr<Transport> transport_;
    std::string method_, target_, path_, rawQuery_;
    std::vector<Header> headers_;
    std::string body_;
    std::string remoteIP_;
    unsigned short localPort_ = 0;
    std::vector<std::pair<std::string, std::string>> params_;
    std::vector<Header> replyHeaders_;
    std::unique_ptr<Stream> stream_;  // the serializer of a streamed reply
    std::string pending_;
    int status_ = 0;
    unsigned version_ = 11;
    bool started_ = false;
    bool finished_ = false;
    bool clientGone_ = false;
    bool keepAlive_ = true;
    bool headOnly_ = false;
};

// Helpers shared by the server and tests.
std::string_view statusText(int status);

}  // namespace ombrix::net
