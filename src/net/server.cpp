#include "net/server.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <list>

#include <fmt/format.h>

#include "common/log.hpp"
#include "net/metrics.hpp"

namespace ombrix::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

class StreamTransport final : public Transport {
public:
    explicit StreamTransport(std::shared_ptr<beast::tcp_stream> s) : stream_(std::move(s)) {}
    awaitable<bool> write(std::string data) override {
        if (broken_) co_return false;
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data), kNoThrow);
        if (ec) broken_ = true;
        co_return !broken_;
    }
    awaitable<bool> write(std::string head, std::shared_ptr<const std::string> body) override {
        if (broken_) co_return false;
        // One gathered write: the shared body is sent from where it lives, never copied.
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(*body)};
        auto [ec, n] = co_await asio::async_write(*stream_, parts, kNoThrow);
        if (ec) broken_ = true;
        co_return !broken_;
    }

private:
    std::shared_ptr<beast::tcp_stream> stream_;
    bool broken_ = false;
};

// Cancels a connection's pending read once its deadline passes. The socket stays open (a
// timed-out beast stream would close it), so the session can still answer 408.
class ReadWatch {
public:
    explicit ReadWatch(const std::shared_ptr<beast::tcp_stream>& s)
        : state_(std::make_shared<State>(State{s, 0, false})), timer_(s->get_executor()) {}

    void arm(std::chrono::steady_clock::time_point until) {
        state_->fired = false;
        const std::uint64_t gen = ++state_->gen;
        timer_.expires_at(until);
        // The state is shared: a wait that completed just before the session ended still
        // finds it alive.
        timer_.async_wait([state = state_, gen](boost::system::error_code ec) {
            if (ec || gen != state->gen) return;
            state->fired = true;
            if (auto s = state->stream.lock()) {
                boost::system::error_code ignored;
                s->socket().cancel(ignored);
            }
        });
    }
    // The read ended: a wait that fires late must not cancel the next operation.
    void disarm() {
        ++state_->gen;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

private:
    struct State {
        std::weak_ptr<beast::tcp_stream> stream;
        std::uint64_t gen;
        bool fired;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

// Holds one place among the requests in flight for as long as the request runs.
struct InFlight {
    RequestLoad& load;
    ~InFlight() { load.inFlight.fetch_sub(1); }
};

std::string clientIP(const tcp::socket& s) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
}

// Shows the path alone: a query can carry a key (`?key=` is how Gemini clients send theirs).
void accessLine(int status, std::chrono::steady_clock::duration took, const std::string& ip, const std::string& method,
                std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // The local date and time change once a second, not once a request.
    thread_local std::time_t stampedAt = -1;
    thread_local std::string stamp;
    const std::time_t t = std::time(nullptr);
    if (t != stampedAt) {
        std::tm tm{};
        localtime_r(&t, &tm);
        stamp = fmt::format("[HTTP] {:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d} | ", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stampedAt = t;
    }
    // The fields of "{:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"", put together by hand: a
    // general formatter costs more than the rest of a small request's bookkeeping.
    auto padTo = [](std::string& out, std::size_t width, std::size_t used) {
        if (used < width) out.append(width - used, ' ');
    };
    char num[64];
    std::string line;
    line.reserve(stamp.size() + 64 + ip.size() + path.size());
    line += stamp;
    auto end = std::to_chars(num, num + sizeof num, status).ptr;
    padTo(line, 3, end - num);
    line.append(num, end);
    line += " | ";
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    end = std::to_chars(num, num + sizeof num, ms, std::chars_format::fixed, 3).ptr;
    padTo(line, 10, end - num);
    line.append(num, end);
    line += "ms | ";
    padTo(line, 15, ip.size());
    line += ip;
    line += " | ";
    line += method;
    padTo(line, 7, method.size());
    line += " \"";
    line += path;
    line += "\"\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::io_context& io, const Routes& r, ServerOptions o)
        : io(io), routes(r), opts(o), load(o.load ? *o.load : ownLoad), acceptor(io) {
        if (const char* idle = std::getenv(kReadIdleEnv)) {
            char* end = nullptr;
            const long ms = std::strtol(idle, &end, 10);
            if (end != idle && *end == '\0' && ms > 0) opts.readIdleTimeout = std::chrono::milliseconds(ms);
        }
        load.cap.store(static_cast<std::int64_t>(opts.maxInFlight));
    }

    asio::io_context& io;
    const Routes& routes;
    ServerOptions opts;
    RequestLoad ownLoad;
    RequestLoad& load;
    tcp::acceptor acceptor;
    bool closed = false;
    std::list<std::weak_ptr<beast::tcp_stream>> conns;

    awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream);
};

namespace {

std::string simpleReply(int status, std::string_view body, std::string_view extraHeaders = {}) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}Connection: "
        "close\r\n\r\n{}",
        status, statusText(status), body.size(), extraHeaders, body);
}

}  // namespace

awaitable<void> Server::Impl::session(std::shared_ptr<beast::tcp_stream> stream) {
    // Keeps the server state alive while this connection runs.
    auto self = shared_from_this();
    auto transport = std::make_shared<StreamTransport>(stream);
    const std::string ip = clientIP(stream->socket());
    unsigned short localPort = 0;
    {
        boost::system::error_code ec;
        const auto local = stream->socket().local_endpoint(ec);
        if (!ec) localPort = local.port();
    }
    beast::flat_buffer buffer;  // persists across keep-alive requests
    // Room for a typical request in one read; an empty buffer would read 512 bytes at a time.
    buffer.reserve(8 * 1024);
    ReadWatch watch(stream);
    bool refused = false;  // the connection ends on a refusal, maybe with the request unread
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(opts.bodyLimit);
        parser.header_limit(64 * 1024);
        // The head: each read waits at most the pause allowed between bytes, and the whole
        // head at most the head's time (which also ends an idle keep-alive connection).
        const auto headDeadline = std::chrono::steady_clock::now() + opts.headerTimeout;
        beast::error_code ec;
        while (!parser.is_header_done()) {
            watch.arm(std::min(headDeadline, std::chrono::steady_clock::now() + opts.readIdleTimeout));
            std::size_t n = 0;
            std::tie(ec, n) = co_await http::async_read_some(*stream, buffer, parser, kNoThrow);
            watch.disarm();
            if (ec) break;
        }
        if (ec) {
            if (watch.fired()) {
                // A head begun and then stalled still gets an answer; an idle connection
                // between requests is simply closed.
                if (buffer.size() > 0 && !closed) co_await transport->write(simpleReply(408, "request timeout"));
            } else if (ec == http::error::header_limit) {
                refused = true;
                co_await transport->write(simpleReply(431, "request header too large"));
            } else if (ec == http::error::body_limit) {
                refused = true;
                co_await transport->write(simpleReply(413, "request body too large"));
            } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                       ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                       ec != asio::error::eof && !closed && buffer.size() > 0) {
                refused = true;
                co_await transport->write(simpleReply(400, "bad request"));
            }
            break;
        }
        auto start = std::chrono::steady_clock::now();
        const auto& hdr = parser.get();
        // The cap counts a request from its head on, so bodies being read count too.
        const std::int64_t cap = static_cast<std::int64_t>(opts.maxInFlight);
        if (cap > 0 && load.inFlight.fetch_add(1) >= cap) {
            load.inFlight.fetch_sub(1);
            load.rejected.fetch_add(1);
            refused = true;
            co_await transport->write(simpleReply(503, "server busy", "Retry-After: 1\r\n"));
            if (opts.accessLog) {
                accessLine(503, std::chrono::steady_clock::now() - start, ip, std::string(hdr.method_string()),
                           std::string(hdr.target()));
            }
            break;
        }
        if (cap <= 0) load.inFlight.fetch_add(1);
        InFlight held{load};
        // An HTTP/1.0 client cannot take an interim reply: its expectation is ignored.
        if (auto expect = hdr[http::field::expect]; !expect.empty() && hdr.version() >= 11) {
            if (beast::iequals(expect, "100-continue")) {
                if (parser.content_length() && *parser.content_length() > opts.bodyLimit) {
                    refused = true;
                    co_await transport->write(simpleReply(413, "request body too large"));
                    break;
                }
                co_await transport->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        // The body: no pause between its bytes longer than allowed.
        while (!parser.is_done()) {
            watch.arm(std::chrono::steady_clock::now() + opts.readIdleTimeout);
            std::size_t n = 0;
            std::tie(ec, n) = co_await http::async_read_some(*stream, buffer, parser, kNoThrow);
            watch.disarm();
            if (ec) break;
        }
        if (ec) {
            int status = 0;
            if (watch.fired()) {
                status = 408;
                if (!closed) co_await transport->write(simpleReply(408, "request timeout"));
            } else if (ec == http::error::body_limit) {
                status = 413;
                refused = true;
                co_await transport->write(simpleReply(413, "request body too large"));
            } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message && !closed) {
                // A malformed body (a broken chunk size, say) is the client's error: say so
                // instead of dropping the connection without a word.
                refused = true;
                co_await transport->write(simpleReply(400, "bad request"));
            }
            if (status != 0 && opts.accessLog) {
                accessLine(status, std::chrono::steady_clock::now() - start, ip, std::string(hdr.method_string()),
                           std::string(hdr.target()));
            }
            break;
        }
        auto req = parser.release();
        std::vector<Header> headers;
        headers.reserve(16);
        for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
        bool keepAlive = req.keep_alive();
        Exchange ex(transport, std::string(req.method_string()), std::string(req.target()), std::move(headers),
                    std::move(req.body()), ip);
        ex.setVersion(req.version());
        ex.setLocalPort(localPort);
        ex.setKeepAlive(keepAlive && !closed);
        ex.setHeadOnly(req.method() == http::verb::head);
        co_await routes.serve(ex);
        if (!ex.started()) co_await ex.replyStatus(500);
        co_await ex.finish();
        if (opts.accessLog)
            accessLine(ex.status(), std::chrono::steady_clock::now() - start, ip, ex.method(), ex.target());
        if (!ex.keepAlive() || ex.clientGone() || closed) break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (refused && !closed) {
        // Closing over bytes not read sends a reset, which can destroy the refusal before the
        // client reads it (a client still sending a body too large, say). Read and drop what
        // it still sends, until it stops or for a moment and a bounded amount at most.
        constexpr auto kLinger = std::chrono::seconds(2);
        constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
        const auto until = std::chrono::steady_clock::now() + kLinger;
        std::array<char, 16 * 1024> scratch;
        for (std::size_t drained = 0; drained < kLingerBytes;) {
            watch.arm(until);
            auto [e, n] = co_await stream->socket().async_read_some(asio::buffer(scratch), kNoThrow);
            watch.disarm();
            if (e) break;
            drained += n;
        }
    }
    stream->socket().close(ignored);
}

void renderRequestLoad(const RequestLoad& load, std::string_view prefix, std::string& out) {
    const std::string p(prefix);
    MetricFamily inFlight{p + "_requests_in_flight", "Requests being served right now.", MetricFamily::Kind::gauge, {}};
    inFlight.set({}, static_cast<double>(load.inFlight.load()));
    inFlight.render(out);
    MetricFamily cap{p + "_requests_in_flight_limit",
                     "Requests served at once before more are answered 503 (0: no cap).",
                     MetricFamily::Kind::gauge,
                     {}};
    cap.set({}, static_cast<double>(load.cap.load()));
    cap.render(out);
    MetricFamily rejected{p + "_requests_rejected_total",
                          "Requests answered 503 because the cap was reached.",
                          MetricFamily::Kind::counter,
                          {}};
    rejected.set({}, static_cast<double>(load.rejected.load()));
    rejected.render(out);
}

void raiseOpenFileLimit() {
#ifdef _WIN32
    // Windows sets no per-process limit on sockets to raise.
#else
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
#endif
}

Server::Server(asio::io_context& io, const Routes& routes, ServerOptions opts)
    : impl_(std::make_shared<Impl>(io, routes, opts)) {}

Server::~Server() { close(); }

Result<void> Server::listen(const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return makeError(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
    }
    std::string host = addr.substr(0, colon);
    std::string portText = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    tcp::resolver resolver(impl_->io);
    std::vector<tcp::endpoint> eps;
    if (host.empty()) {
        // Every interface: IPv6 any with IPv4 mapped when available, else IPv4 any.
        unsigned long port = 0;
        try {
            port = std::stoul(portText);
        } catch (...) {
            return makeError(fmt::format("listen tcp {}: lookup port {}: unknown port", addr, portText));
        }
        if (port > 65535) return makeError(fmt::format("listen tcp {}: address {}: invalid port", addr, portText));
        eps.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
        eps.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
    } else {
        auto results = resolver.resolve(host, portText, tcp::resolver::numeric_service, ec);
        if (ec) return makeError(fmt::format("listen tcp {}: lookup {}: {}", addr, host, ec.message()));
        for (const auto& r : results) eps.push_back(r.endpoint());
    }
    boost::system::error_code last;
    for (const auto& ep : eps) {
        tcp::acceptor acc(impl_->io);
        acc.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
        acc.bind(ep, ec);
        if (ec) {
            last = ec;
            if (ec == asio::error::address_in_use) break;
            continue;
        }
        acc.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last = ec;
            continue;
        }
        impl_->acceptor = std::move(acc);
        return {};
    }
    std::string msg = last.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return makeError(fmt::format("listen tcp {}: bind: {}", addr, msg));
}

unsigned short Server::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

awaitable<void> Server::serve() {
    auto impl = impl_;
    while (!impl->closed) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(kNoThrow);
        if (ec) {
            if (impl->closed || ec == asio::error::operation_aborted) break;
            continue;  // a failed accept (too many files, aborted handshake) is not fatal
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        impl->conns.remove_if([](const auto& w) { return w.expired(); });
        impl->conns.push_back(stream);
        auto run = [impl, stream]() { return impl->session(stream); };
        asio::co_spawn(impl->io, std::move(run), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::logLine(fmt::format("[!] 连接处理异常: {}", ex.what()));
            } catch (...) {}
        });
    }
}

void Server::close() {
    if (!impl_ || impl_->closed) return;
    impl_->closed = true;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& w : impl_->conns) {
        if (auto s = w.lock()) {
            s->socket().shutdown(tcp::socket::shutdown_both, ignored);
            s->socket().close(ignored);
        }
    }
    impl_->conns.clear();
}

}  // namespace ombrix::net
