// The scripted upstream: Beast parses requests, answers are written as raw bytes so that a
// test controls framing, line ends, pauses and breakage exactly.
#include "support/mock_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <set>

namespace ombrix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple, co_await yields (error_code, result) instead of throwing, so each coroutine
// checks the code itself and a closed socket never escapes as an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// This is the step for polling delays, gates and `stopping`. stop() also waits in these steps, at
// most 400 × 5 ms = 2 s.
constexpr auto kPoll = std::chrono::milliseconds(5);

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Header names compare ASCII case-insensitively. The cast to unsigned char keeps
               // std::tolower defined for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool hasField(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
    return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace

// The first matching header wins. A missing header and an empty value both give "", and
// hasHeader() tells the two apart.
std::string Recorded::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return "";
}

bool Recorded::hasHeader(std::string_view name) const { return hasField(headers, name); }

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    // This is one chunk with no delay and no gate. headBlock() derives Content-Length from its
    // size.
    r.body = {Chunk{std::move(body), {}, nullptr}};
    return r;
}

Reply Reply::text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain"}};
    r.body = {Chunk{std::move(body), {}, nullptr}};
    return r;
}

// Each item becomes "data: " + item followed by two line ends, so the second one ends the event.
// Items {"a"} with eol "\n" give "data: a\n\n". The reply is sent chunked, one chunk per event.
Reply Reply::events(const std::vector<std::string>& items, std::string_view eol) {
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    for (const auto& item : items)
        r.body.push_back(Chunk{"data: " + item + std::string(eol) + std::string(eol), {}, nullptr});
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r = text(status, "moved");
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// answer() sends an RST without writing anything, unless resetAfter or headBeforeReset asks for a
// head and part of the body first.
Reply Reply::resetNow() {
    Reply r;
    r.kind = Kind::reset;
    return r;
}

Reply Reply::stallForever() {
    Reply r;
    r.kind = Kind::stall;
    return r;
}

namespace detail {

// This state is shared through a shared_ptr by the MockUpstream object and every coroutine, so it
// stays alive while the coroutines run. io, acceptor and sockets are touched only on the server
// thread. mu guards the members shared with the test thread.
struct MockState {
    using Handler = MockUpstream::Handler;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    std::set<std::shared_ptr<tcp::socket>> sockets;  // server thread only

    mutable std::mutex mu;  // guards what follows
    Handler handler;
    std::deque<Reply> queue;
    std::vector<Recorded> requests;
    std::size_t connections = 0;

    // Every request is recorded before its reply is chosen. Queued replies are used first, in push
    // order, then the handler, then a 404.
    Reply choose(Recorded rec) {
        Handler h;
        {
            std::lock_guard lock(mu);
            requests.push_back(rec);
            if (!queue.empty()) {
                Reply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
            // The handler is copied under the lock and called after it is released. A handler can
            // then call push() or setHandler() without locking mu twice.
            h = handler;
        }
        if (!h) return Reply::text(404, "no reply scripted");
        return h(rec);
    }
};

}  // namespace detail

namespace {

using StatePtr = std::shared_ptr<detail::MockState>;

// Sleeps for `delay` and until `gate` opens; false when the server stops first.
asio::awaitable<bool> waitFor(detail::MockState& st, const Chunk& c) {
    // The wait goes in steps of at most 5 ms, so `stopping` is noticed quickly. A 12 ms delay
    // waits 5, 5, then 2 ms, and then the gate is polled every 5 ms until it opens.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() + c.delay;
    while (!st.stopping) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until && (!c.gate || c.gate->isOpen())) co_return true;
        timer.expires_after(now < until ? std::min<std::chrono::steady_clock::duration>(until - now, kPoll) : kPoll);
        co_await timer.async_wait(kNoThrow);
    }
    co_return false;
}

// `data` is owned by the coroutine frame, so the buffer outlives the async write. async_write
// either sends everything or reports an error.
asio::awaitable<bool> writeAll(tcp::socket& s, std::string data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kNoThrow);
    co_return !ec;
}

void resetConnection(tcp::socket& s) {
    boost::system::error_code ignored;
    // Linger on with a zero timeout makes close() send an RST instead of a normal FIN.
    s.set_option(tcp::socket::linger(true, 0), ignored);
    s.close(ignored);
}

std::string headBlock(const Reply& r, std::size_t bodySize) {
    // For a code Beast has no reason phrase for, the empty reason becomes "Unknown".
    auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason.empty() ? "Unknown" : reason) +
                       "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    // Framing is added only when the reply names neither header. A test that sets its own
    // Content-Length sends exactly what it set.
    if (!hasField(r.headers, "Content-Length") && !hasField(r.headers, "Transfer-Encoding")) {
        head += r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                          : "Content-Length: " + std::to_string(bodySize) + "\r\n";
    }
    return head + "\r\n";
}

// Writes the reply; true when the connection may carry another request.
asio::awaitable<bool> answer(StatePtr st, tcp::socket& s, const Reply& r, bool keepAlive) {
    std::size_t size = 0;
    for (const auto& c : r.body) size += c.bytes.size();

    switch (r.kind) {
    case Reply::Kind::stall: {
        // The stall reads and discards what the client sends and never answers.
        char sink[512];
        for (;;) {  // ends when the client closes or stop() closes the socket
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
            if (ec) co_return false;
        }
    }
    case Reply::Kind::garbage: co_await writeAll(s, r.garbage); co_return false;
    case Reply::Kind::flood: {
        // In a flood, `garbage` serves as the head, and `repeat` is then written until 64 MiB have
        // gone, the server stops, or a write fails. A 1 KiB repeat allows up to 65536 writes.
        const bool sentHead = co_await writeAll(s, r.garbage);
        if (!sentHead || r.repeat.empty()) co_return false;
        for (std::size_t sent = 0; sent < 64 * 1024 * 1024 && !st->stopping; sent += r.repeat.size()) {
            const bool more = co_await writeAll(s, r.repeat);
            if (!more) break;
        }
        co_return false;
    }
    case Reply::Kind::reset: {
        // Body "hello" with resetAfter 2 sends the head declaring 5 bytes, then "he", then the
        // RST, so the client sees a body cut short.
        if (r.resetAfter > 0 || r.headBeforeReset) {
            std::string all;
            for (const auto& c : r.body) all += c.bytes;
            all.resize(std::min(all.size(), r.resetAfter));
            const bool sent1 = co_await writeAll(s, headBlock(r, size));
            if (!sent1) co_return false;
            const bool sent2 = co_await writeAll(s, std::move(all));
            if (!sent2) co_return false;
            // Let the bytes leave before the RST, which would discard unsent data.
            asio::steady_timer t(s.get_executor());
            t.expires_after(std::chrono::milliseconds(50));
            co_await t.async_wait(kNoThrow);
        }
        resetConnection(s);
        co_return false;
    }
    case Reply::Kind::answer: break;
    }

    const bool sent3 = co_await writeAll(s, headBlock(r, size));
    if (!sent3) co_return false;
    for (const auto& c : r.body) {
        // Each chunk waits for its own delay and gate before it is sent. A stop during the wait
        // ends the connection.
        const bool sent4 = co_await waitFor(*st, c);
        if (!sent4) co_return false;
        // An empty chunk only adds a pause or a gate.
        if (c.bytes.empty()) continue;
        std::string piece = c.bytes;
        if (r.chunked) {
            char len[32];
            // A 26-byte piece is framed as "1a\r\n" + piece + "\r\n".
            std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
            piece = len + piece + "\r\n";
        }
        const bool sent5 = co_await writeAll(s, std::move(piece));
        if (!sent5) co_return false;
    }
    if (r.chunked) {
        // This zero-length last chunk ends a chunked body.
        const bool sent6 = co_await writeAll(s, "0\r\n\r\n");
        if (!sent6) co_return false;
    }
    bool closes = false;
    // The connection is kept only when the request allowed keep-alive and the reply sent no
    // "Connection: close".
    for (const auto& [n, v] : r.headers) closes = closes || (iequals(n, "Connection") && iequals(v, "close"));
    co_return keepAlive && !closes;
}

// Requests on one connection are handled strictly one after another. The buffer survives between
// them, so bytes of a pipelined next request that were already read are kept. `index` is the
// 1-based connection number stored in each Recorded.
asio::awaitable<void> session(StatePtr st, std::shared_ptr<tcp::socket> sock, std::size_t index) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        auto [ec, n] = co_await http::async_read(*sock, buffer, parser, kNoThrow);
        if (ec) break;
        auto req = parser.release();
        Recorded rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();
        rec.connection = index;
        Reply reply = st->choose(std::move(rec));
        // The reply is passed by reference, and it lives in this frame until answer() finishes.
        const bool sent7 = co_await answer(st, *sock, reply, req.keep_alive());
        if (!sent7) break;
    }
    boost::system::error_code ignored;
    // The session removes its socket from the set once it ends, so stop() no longer closes it.
    sock->shutdown(tcp::socket::shutdown_send, ignored);
    sock->close(ignored);
    st->sockets.erase(sock);
}

asio::awaitable<void> acceptLoop(StatePtr st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(kNoThrow);
        // The accept fails once stop() closes the acceptor, which ends the loop.
        if (ec) co_return;
        auto sock = std::make_shared<tcp::socket>(std::move(socket));
        std::size_t index;
        {
            std::lock_guard lock(st->mu);
            // The count is updated under mu because connections() reads it from the test thread.
            index = ++st->connections;
        }
        st->sockets.insert(sock);
        asio::co_spawn(st->io, session(st, sock, index), asio::detached);
    }
}

}  // namespace

MockUpstream::MockUpstream(Handler handler) : state_(std::make_shared<detail::MockState>()) {
    state_->handler = std::move(handler);
    // Binding to port 0 lets the system pick a free port, which is read back below.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    // Listening starts before the constructor returns, so a client can connect as soon as port()
    // is known. Connections are accepted once the thread below runs the loop.
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, acceptLoop(state_), asio::detached);
    thread_ = std::thread([st = state_] { st->io.run(); });
}

MockUpstream::~MockUpstream() { stop(); }

void MockUpstream::stop() {
    // stop() runs only once; after the join, later calls, including the destructor's, return here.
    if (!thread_.joinable()) return;
    auto st = state_;
    // The flag is set first so that delays, gates and floods give up promptly.
    st->stopping = true;
    // The acceptor and sockets are closed on the server thread, the only thread that touches them.
    asio::post(st->io, [st] {
        boost::system::error_code ignored;
        st->acceptor.close(ignored);
        for (const auto& s : st->sockets) s->close(ignored);
    });
    // Everything ends once its socket is closed or it sees `stopping`; if something does
    // not, stop the loop outright after a bounded wait.
    for (int i = 0; i < 400 && !st->io.stopped(); ++i) std::this_thread::sleep_for(kPoll);
    st->io.stop();
    thread_.join();
}

void MockUpstream::setHandler(Handler handler) {
    std::lock_guard lock(state_->mu);
    // The new handler applies to requests chosen after this point. Queued replies are still used
    // before it.
    state_->handler = std::move(handler);
}

void MockUpstream::push(Reply reply) {
    std::lock_guard lock(state_->mu);
    // Pushed replies are used in order, one per request, ahead of the handler.
    state_->queue.push_back(std::move(reply));
}

std::string MockUpstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

unsigned short MockUpstream::port() const { return state_->port; }

std::vector<Recorded> MockUpstream::requests() const {
    std::lock_guard lock(state_->mu);
    // This returns a copy taken under the lock, so the test can inspect it while requests keep
    // arriving.
    return state_->requests;
}

std::size_t MockUpstream::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
}

}  // namespace ombrix::testing
