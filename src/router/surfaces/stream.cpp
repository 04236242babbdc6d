// Event-by-event conversion of upstream streams for the client surfaces.
#include "router/surfaces/stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router/wire/chat.hpp"

namespace ombrix::router {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

net::awaitable<void> sleepUntil(Clock::time_point when) {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
}

// The next piece of the answer, or nullopt when `deadline` came first. The read given up
// then keeps its bytes for the next one (Response::read loses nothing to a cancel).
net::awaitable<std::optional<Result<std::string>>> readBefore(net::Response& answer, Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (answer.read() || sleepUntil(deadline));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

bool carriesContent(const wire::Deltas& ds) {
    for (const auto& d : ds) {
        switch (d.kind) {
        case wire::Delta::Kind::text:
        case wire::Delta::Kind::reasoning:
        case wire::Delta::Kind::toolStart:
        case wire::Delta::Kind::finish: return true;
        default: break;
        }
    }
    return false;
}

void noteUsage(const wire::Deltas& ds, WriteOutcome& out) {
    for (const auto& d : ds) {
        if (d.kind == wire::Delta::Kind::usage) out.tokensIn = d.usage.input, out.tokensOut = d.usage.output;
    }
}

const std::string* errorOf(const wire::Deltas& ds) {
    for (const auto& d : ds) {
        if (d.kind == wire::Delta::Kind::error) return &d.text;
    }
    return nullptr;
}

void setStreamHeaders(net::Exchange& ex, const Upstream& up, const char* contentType) {
    ex.setHeader("Content-Type", contentType);
    ex.setHeader("Cache-Control", "no-cache");
    ex.setHeader("X-Accel-Buffering", "no");
    ex.setHeader("X-Routed-Via", routedVia(up));
}

}  // namespace

std::unique_ptr<wire::StreamDecoder> upstreamDecoder(const Upstream& up) {
    if (up.Kind == "gemini") return wire::gemini::streamDecoder(wire::randomIds());
    return wire::openai::streamDecoder();
}

std::optional<wire::Answer> upstreamAnswer(std::string_view body, const Upstream& up) {
    if (up.Kind == "gemini") return wire::gemini::decodeAnswer(body, wire::randomIds());
    return wire::openai::decodeAnswer(body);
}

bool beyondText(const wire::Answer& a) {
    for (const auto& p : a.parts) {
        if (p.type != wire::PartType::text) return true;
    }
    return false;
}

std::optional<wire::Answer> clientAnswer(std::string_view body, const Upstream& up) {
    if (auto a = upstreamAnswer(body, up); a && beyondText(*a)) return a;
    if (up.Kind == "gemini") return wire::gemini::decodePlainAnswer(body);
    return wire::openai::decodePlainAnswer(body);
}

net::awaitable<WriteOutcome> pumpStream(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                        wire::StreamEncoder& encoder, const StreamShape& shape, std::size_t maxWhole) {
    WriteOutcome out;
    if (answer.header("Content-Type").find("text/event-stream") == std::string_view::npos) {
        // An upstream that cannot stream answered in one piece.
        auto body = co_await readWhole(answer, maxWhole, out);
        if (!body) co_return out;
        if (!clientAnswer(*body, up)) {
            out.retry = true;
            out.why = "上游应答无法解析";
            co_return out;
        }
        if (auto u = usageOf(*body)) std::tie(out.tokensIn, out.tokensOut) = *u;
        std::string reply = shape.whole(std::move(*body), up);
        setStreamHeaders(ex, up, shape.contentType);
        const bool started = co_await ex.startStream(200);
        if (!started) co_return out;
        co_await ex.write(reply);
        co_await ex.finish();
        out.ok = !ex.clientGone();
        co_return out;
    }

    auto decoder = upstreamDecoder(up);
    decoder->limit(maxWhole);
    bool started = false;
    bool finished = false;  // the upstream sent its protocol's finish
    std::string pending;    // converted before the first content, sent with it
    wire::Deltas deltas;
    Clock::time_point lastWrite;
    for (;;) {
        // No keep-alive before the first content: until then nothing has gone to the
        // client, and the relay may still move on to another candidate.
        std::optional<Result<std::string>> piece;
        if (started && shape.keepAliveEvery.count() > 0) {
            piece = co_await readBefore(answer, lastWrite + shape.keepAliveEvery);
            if (!piece) {
                // Whole events only ever sit between writes, so this lands between two.
                lastWrite = Clock::now();
                const std::string ping = encoder.keepAlive();
                if (ping.empty()) continue;
                co_await ex.write(ping);
                const bool flushed = co_await ex.flush();
                if (!flushed) co_return out;
                continue;
            }
        } else {
            piece = co_await answer.read();
        }
        auto& chunk = *piece;
        deltas.clear();
        const bool endOfBody = chunk && chunk->empty();
        if (!chunk) {
            deltas.push_back(wire::Delta{.kind = wire::Delta::Kind::error, .text = "上游连接中断"});
        } else if (endOfBody) {
            decoder->end(deltas);
        } else {
            decoder->feed(*chunk, deltas);
        }
        noteUsage(deltas, out);
        for (const auto& d : deltas) finished = finished || d.kind == wire::Delta::Kind::finish;
        if (endOfBody && !finished && errorOf(deltas) == nullptr) {
            // A clean end without the protocol's finish is a cut, not an answer.
            deltas.push_back(wire::Delta{.kind = wire::Delta::Kind::error, .text = "上游流未发出结束标记便已结束"});
        }
        const std::string* error = errorOf(deltas);
        if (!started && (error != nullptr || (endOfBody && !carriesContent(deltas)))) {
            out.retry = true;  // nothing reached the client yet
            out.why = error != nullptr ? *error : "上游流在内容之前结束";
            co_return out;
        }
        std::string bytes = encoder.encode(deltas);
        if (error != nullptr) bytes += encoder.fail(*error);
        else if (endOfBody) bytes += encoder.end();
        if (!started && !carriesContent(deltas)) {
            pending += bytes;
            continue;
        }
        if (!started) {
            setStreamHeaders(ex, up, shape.contentType);
            const bool ok = co_await ex.startStream(200);
            if (!ok) co_return out;
            started = true;
            bytes = pending + bytes;
            pending.clear();
        }
        // A read cancelled by the router's own stop is no fault of the upstream.
        const bool stopped = !chunk && chunk.error().is(Errc::cancelled);
        if (error != nullptr && !stopped) out.broken = true, out.why = *error;
        if (!bytes.empty()) {
            co_await ex.write(bytes);
            const bool flushed = co_await ex.flush();
            if (!flushed) co_return out;
            lastWrite = Clock::now();
        }
        if (error != nullptr || endOfBody) break;
    }
    co_await ex.finish();
    out.ok = !ex.clientGone();
    co_return out;
}

}  // namespace ombrix::router
