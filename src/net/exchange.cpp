/*
 * Handles one HTTP request and its reply. On the request side, the constructor splits the target
 * into a percent-decoded path and an undecoded raw query, and the lookups scan headers, query
 * pairs and cookies in order. On the reply side there are three paths. reply/replyJSON build a
 * head with Content-Length through a Beast serializer writing into a string (Collector) and send
 * head and body in one transport write. startStream/append/flush/finish stage bytes in pending_
 * and let send() emit the head, the buffered bytes and the body's end together. sendRaw/writeRaw
 * write a head and then raw bytes. All paths share started_, finished_ and clientGone_: once any
 * reply has started, later whole-reply calls write nothing, and a failed transport write makes
 * every later write a no-op.
 */
#include "net/exchange.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"
#include "net/host.hpp"
#include "net/percent.hpp"

namespace ombrix::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using text::equalFold;

// Text for an HTML attribute or element: the five markup characters as entities.
std::string escapeHtml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Calls fn(name, value) for each "name=value" pair of a query string, decoded.
template <class F>
void forEachQueryPair(std::string_view q, F fn) {
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        // With no '&' left, the rest becomes empty, so the loop ends after this part.
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        // Empty parts, as in "a=1&&b=2", are skipped.
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string name = percentDecode(part.substr(0, eq), true);
        // A name without '=' yields an empty value, so "?flag" gives ("flag", "").
        std::string value = eq == std::string_view::npos ? std::string{} : percentDecode(part.substr(eq + 1), true);
        // A callback that returns true ends the walk, so callers see only the first match.
        if (fn(name, value)) return;
    }
}

}  // namespace

std::string_view statusText(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed, such as 418, get this generic reason phrase.
    default: return "Status";
    }
}

Exchange::Exchange(std::shared_ptr<Transport> transport, std::string method, std::string target,
                   std::vector<Header> headers, std::string body, std::string remoteIP)
    : transport_(std::move(transport)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remoteIP_(std::move(remoteIP)) {
    std::string_view t = target_;
    // An absolute-form target ("http://host/path") is reduced to its path.
    if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view{"/"} : t.substr(slash);
    }
    // The query is split at the first '?' and kept undecoded: "/a%20b?x=1" gives rawQuery_ "x=1"
    // and path_ "/a b".
    auto q = t.find('?');
    if (q != std::string_view::npos) {
        rawQuery_ = std::string(t.substr(q + 1));
        t = t.substr(0, q);
    }
    path_ = percentDecode(t, false);
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
}

std::string_view Exchange::header(std::string_view name) const {
    for (const auto& h : headers_) {
        if (equalFold(h.name, name)) return h.value;
    }
    return {};
}

bool Exchange::hasHeader(std::string_view name) const {
    for (const auto& h : headers_) {
        if (equalFold(h.name, name)) return true;
    }
    return false;
}

std::string Exchange::query(std::string_view name) const {
    std::string found;
    // Names are compared exactly after decoding, so for "?a=1&a=2" this returns "1".
    forEachQueryPair(rawQuery_, [&](const std::string& n, const std::string& v) {
        if (n != name) return false;
        found = v;
        return true;
    });
    return found;
}

bool Exchange::hasQuery(std::string_view name) const {
    bool found = false;
    // The assignment is the callback's result, so the walk stops at the first matching name.
    forEachQueryPair(rawQuery_, [&](const std::string& n, const std::string&) { return found = (n == name); });
    return found;
}

std::string Exchange::param(std::string_view name) const {
    for (const auto& [n, v] : params_) {
        if (n == name) return v;
    }
    return {};
}

std::string Exchange::cookie(std::string_view name) const {
    for (const auto& h : headers_) {
        // Every Cookie header is searched, not just the first. Cookie names are compared in exact
        // case, while the header name is compared in any case.
        if (!equalFold(h.name, "Cookie")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view part = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            auto eq = part.find('=');
            // Parts with no '=' are skipped.
            if (eq == std::string_view::npos) continue;
            if (part.substr(0, eq) != name) continue;
            std::string_view v = part.substr(eq + 1);
            // One pair of surrounding quotes is removed, so `a="x y"` gives `x y`. No other
            // decoding is done.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

bool Exchange::remoteIsLoopback() const { return isLoopbackAddress(remoteIP_); }

void Exchange::removeHeader(std::string_view name) {
    std::erase_if(replyHeaders_, [name](const Header& h) { return equalFold(h.name, name); });
}

// Only the first header with a matching name is replaced, and it keeps its original spelling. Any
// later duplicates added with addHeader stay.
void Exchange::setHeader(std::string name, std::string value) {
    for (auto& h : replyHeaders_) {
        if (equalFold(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    replyHeaders_.push_back({std::move(name), std::move(value)});
}

void Exchange::addHeader(std::string name, std::string value) {
    replyHeaders_.push_back({std::move(name), std::move(value)});
}

std::string_view Exchange::responseHeader(std::string_view name) const {
    for (const auto& h : replyHeaders_) {
        if (equalFold(h.name, name)) return h.value;
    }
    return {};
}

void Exchange::setCookie(const std::string& name, const std::string& value, int maxAgeSeconds, const std::string& path,
                         bool httpOnly) {
    // The name and value go in as given. Line breaks are replaced later by fillHead.
    std::string c = name + "=" + value + "; Path=" + (path.empty() ? "/" : path);
    if (maxAgeSeconds > 0) c += "; Max-Age=" + std::to_string(maxAgeSeconds);
    // A positive age gives Max-Age=N, and a negative age gives Max-Age=0, which asks the client to
    // delete the cookie. Zero adds no Max-Age, which makes a session cookie.
    if (maxAgeSeconds < 0) c += "; Max-Age=0";
    if (httpOnly) c += "; HttpOnly";
    c += "; SameSite=Lax";
    addHeader("Set-Cookie", std::move(c));
}

namespace {

// What a serializer writes, collected so that each piece of a reply leaves in one transport
// write (a SyncWriteStream for http::write).
class Collector {
public:
    explicit Collector(std::string& out) : out_(out) {}
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            out_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
        ec = {};
        return write_some(buffers);
    }

private:
    std::string& out_;
};

// 1xx, 204 and 304 replies have no body and announce no length.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Status line and the handler's headers in the order they were set. The framing headers
// are the serializer's to decide, and header values never carry line breaks into the head.
template <class Body>
void fillHead(http::response<Body>& res, int status, unsigned version, const std::vector<Header>& headers) {
    // Versions 11 and above reply as 1.1, and anything lower replies as 1.0.
    res.version(version >= 11 ? 11 : 10);
    res.result(static_cast<unsigned>(status));
    res.reason(statusText(status));
    for (const auto& x : headers) {
        // A handler's Content-Length or Transfer-Encoding is dropped, because fixedHead and
        // startStream set the framing from the serializer.
        if (equalFold(x.name, "Content-Length") || equalFold(x.name, "Transfer-Encoding")) continue;
        std::string v = x.value;
        for (auto& c : v) {
            // Each CR or LF becomes a space, so a value cannot end its header line and begin
            // another.
            if (c == '\r' || c == '\n') c = ' ';
        }
        res.insert(x.name, v);
    }
}

// Says whether the connection stays open after this reply. An HTTP/1.1 "close" goes before
// the framing header; one that only the framing can decide (a body ended by closing, as
// HTTP/1.0 streams are) is settled after it.
template <class Body>
void settleConnection(http::response<Body>& res, bool& keepAlive) {
    // need_eof holds when the body can only end by closing the connection. Clearing keepAlive_
    // then tells the connection owner to close after this reply.
    if (res.need_eof() && keepAlive) keepAlive = false;
    if (res.keep_alive() != keepAlive) res.keep_alive(keepAlive);
}

}  // namespace

// The serializer keeps a reference to res. Declaring res first and keeping both in one heap object
// keeps that reference valid across the coroutine's suspensions.
struct Exchange::Stream {
    http::response<http::buffer_body> res;
    http::response_serializer<http::buffer_body> sr{res};
};

Exchange::~Exchange() = default;

std::string Exchange::fixedHead(int status, std::size_t contentLength) {
    http::response<http::empty_body> res;
    fillHead(res, status, version_, replyHeaders_);
    if (res.keep_alive() != keepAlive_) res.keep_alive(keepAlive_);
    // 1xx, 204 and 304 replies carry no Content-Length at all.
    if (bodyAllowed(status)) res.content_length(contentLength);
    settleConnection(res, keepAlive_);
    std::string out;
    Collector sink(out);
    http::response_serializer<http::empty_body> sr(res);
    beast::error_code ec;
    // Only the head is serialized. With an empty_body there is nothing further to write, and
    // Collector cannot fail.
    http::write_header(sink, sr, ec);
    return out;
}

awaitable<void> Exchange::reply(int status, std::string_view contentType, std::string body) {
    // Once any reply has started, this call does nothing, so the first reply a handler gives is
    // the one sent.
    if (started_) co_return;
    started_ = true;
    // Marking the reply finished makes a later finish() a no-op.
    finished_ = true;
    status_ = status;
    if (!contentType.empty()) setHeader("Content-Type", std::string(contentType));
    std::string out = fixedHead(status, body.size());
    // A HEAD request gets the same head, including the full body's Content-Length, but no body
    // bytes.
    if (!headOnly_ && bodyAllowed(status)) out += body;
    const bool wrote = co_await transport_->write(std::move(out));
    if (!wrote) clientGone_ = true;
}

awaitable<void> Exchange::replyJSON(int status, std::string json) {
    co_await reply(status, "application/json; charset=utf-8", std::move(json));
}

awaitable<void> Exchange::replyJSON(int status, std::shared_ptr<const std::string> json) {
    if (started_) co_return;
    started_ = true;
    finished_ = true;
    status_ = status;
    setHeader("Content-Type", "application/json; charset=utf-8");
    std::string head = fixedHead(status, json->size());
    bool wrote = false;
    // The two-argument write lets a Transport send the shared document without splicing it into
    // the head string.
    if (headOnly_ || !bodyAllowed(status)) {
        wrote = co_await transport_->write(std::move(head));
    } else {
        wrote = co_await transport_->write(std::move(head), std::move(json));
    }
    if (!wrote) clientGone_ = true;
}

awaitable<void> Exchange::replyStatus(int status) {
    // 404 gives "404 page not found", and other codes use the reason phrase, such as "405 Method
    // Not Allowed".
    std::string body = fmt::format("{} {}", status, status == 404 ? "page not found" : statusText(status));
    co_await reply(status, "text/plain", std::move(body));
}

awaitable<void> Exchange::redirect(int status, const std::string& location) {
    setHeader("Location", location);
    std::string body;
    // Only a GET gets a body. Other methods get an empty body and no Content-Type, because reply()
    // skips setHeader for an empty type.
    if (method_ == "GET") body = fmt::format("<a href=\"{}\">{}</a>.\n\n", escapeHtml(location), statusText(status));
    co_await reply(status, method_ == "GET" ? "text/html; charset=utf-8" : "", std::move(body));
}

awaitable<bool> Exchange::startStream(int status) {
    // A second start changes nothing and only reports whether the client is still there.
    if (started_) co_return !clientGone_;
    started_ = true;
    status_ = status;
    stream_ = std::make_unique<Stream>();
    auto& res = stream_->res;
    fillHead(res, status, version_, replyHeaders_);
    if (res.keep_alive() != keepAlive_) res.keep_alive(keepAlive_);
    // Chunked for HTTP/1.1; for HTTP/1.0 no framing at all, so the body ends with the
    // connection. A HEAD reply announces the same and sends no body.
    if (bodyAllowed(status)) res.prepare_payload();
    settleConnection(res, keepAlive_);
    // Nothing is staged yet: no bytes, and more still expected.
    res.body().data = nullptr;
    res.body().more = true;
    // The head goes out with the first flush, so a short answer leaves in one write.
    co_return !clientGone_;
}

awaitable<bool> Exchange::write(std::string_view data) {
    // Only buffers. Nothing reaches the transport until flush() or finish().
    append(data);
    co_return !clientGone_;
}

awaitable<bool> Exchange::flush() {
    const bool ok = co_await send(false);
    co_return ok;
}

awaitable<bool> Exchange::send(bool last) {
    // Without a stream, such as after reply() or before startStream(), buffered bytes are
    // discarded.
    if (clientGone_ || !stream_) {
        pending_.clear();
        co_return !clientGone_;
    }
    auto& [res, sr] = *stream_;
    std::string out;
    Collector sink(out);
    beast::error_code ec;
    // A HEAD request or a bodiless status sends the head only, so anything buffered is dropped.
    if (headOnly_ || !bodyAllowed(status_)) pending_.clear();
    // The head is written alone only when no bytes are pending. Otherwise http::write below puts
    // out the head and the first chunk together.
    if (pending_.empty() && !sr.is_header_done()) http::write_header(sink, sr, ec);
    if (headOnly_) {
        // No body, and so no end of one either.
    } else if (!pending_.empty() || last) {
        // An empty piece would read as the end of a chunked body: pass none instead.
        res.body().data = pending_.empty() ? nullptr : pending_.data();
        res.body().size = pending_.size();
        res.body().more = !last;
        // With `more` set, the write stops once the staged piece is consumed, and the error code
        // it then reports is not checked. After the final piece, is_done keeps a repeated last
        // send from writing anything.
        if (!sr.is_done()) http::write(sink, sr, ec);
        // Unstaging means the serializer never points into pending_ after it is cleared.
        res.body().data = nullptr;
        res.body().size = 0;
    }
    pending_.clear();
    // When nothing was produced, such as a HEAD flush after the head already went out, no
    // transport write is made.
    if (out.empty()) co_return true;
    const bool wrote = co_await transport_->write(std::move(out));
    if (!wrote) clientGone_ = true;
    co_return !clientGone_;
}

awaitable<void> Exchange::finish() {
    // This only applies to a streamed reply not yet ended. For a HEAD stream whose head never went
    // out, this still sends the head.
    if (started_ && !finished_) {
        finished_ = true;
        co_await send(true);
    }
}

void Exchange::abandon() {
    // Setting finished_ keeps finish() from writing the terminating chunk, and dropping keep-alive
    // closes the connection, so the cut-off is visible.
    keepAlive_ = false;
    if (started_) finished_ = true;
}

awaitable<bool> Exchange::sendRaw(int status, std::size_t contentLength) {
    // Unlike reply(), this reports false when a reply has already started.
    if (started_) co_return false;
    started_ = true;
    finished_ = true;
    status_ = status;
    std::string head = fixedHead(status, contentLength);
    const bool wrote = co_await transport_->write(std::move(head));
    if (!wrote) clientGone_ = true;
    co_return !clientGone_;
}

awaitable<bool> Exchange::writeRaw(std::string data) {
    // Bytes go out as given. Nothing checks started_ or counts them against the announced
    // contentLength.
    if (clientGone_) co_return false;
    const bool wrote = co_await transport_->write(std::move(data));
    if (!wrote) clientGone_ = true;
    co_return !clientGone_;
}

}  // namespace ombrix::net
