// The stream pump between an upstream answer and a client, driven with a scripted answer
// and a client that records what it is sent: keep-alive events while the upstream is
// silent, and how a stream that breaks is reported.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router/surfaces/stream.hpp"
#include "router/wire/chat.hpp"

namespace ombrix::router {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// One piece of the upstream body after a pause; nullopt bytes: the transfer breaks there.
struct Step {
    milliseconds after{0};
    std::optional<std::string> bytes;
};

// An upstream answer that hands out its steps like the real client does: a read that is
// cancelled before it hands a step out gives the cancel error and keeps the step for the
// next read.
class ScriptedAnswer final : public net::Response {
public:
    explicit ScriptedAnswer(std::vector<Step> steps) : steps_(std::move(steps)) {}
    int status() const override { return 200; }
    const std::vector<net::Header>& headers() const override { return headers_; }
    net::awaitable<Result<std::string>> read() override {
        if (next_ == steps_.size()) co_return std::string();
        const Step& s = steps_[next_];
        if (!due_) due_ = std::chrono::steady_clock::now() + s.after;
        asio::steady_timer timer(co_await asio::this_coro::executor, *due_);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancel that came after the wait ended but before this resumed counts too.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (ec || cs.cancelled() != asio::cancellation_type::none) co_return makeError(Errc::cancelled, "cancelled");
        due_.reset();
        ++next_;
        if (!s.bytes) co_return makeError(Errc::network, "connection reset");
        co_return *s.bytes;
    }
    void close() override {}
    std::size_t consumed() const { return next_; }

private:
    std::vector<Step> steps_;
    std::vector<net::Header> headers_{{"Content-Type", "text/event-stream"}};
    std::size_t next_ = 0;
    std::optional<std::chrono::steady_clock::time_point> due_;
};

// A client connection: keeps what it is sent, and is gone after `keeps` writes.
class Client final : public net::Transport {
public:
    explicit Client(std::size_t keeps) : keeps_(keeps) {}
    net::awaitable<bool> write(std::string data) override {
        ++attempts;
        if (kept.size() >= keeps_) co_return false;
        kept.push_back(std::move(data));
        co_return true;
    }
    // The body as an HTTP/1.0 client reads it: everything after the head.
    std::string body() const {
        std::string all;
        for (const auto& k : kept) all += k;
        auto head = all.find("\r\n\r\n");
        return head == std::string::npos ? std::string() : all.substr(head + 4);
    }
    std::size_t attempts = 0;
    std::vector<std::string> kept;

private:
    std::size_t keeps_;
};

std::string noWhole(std::string, const Upstream&) { return {}; }

struct Pumped {
    WriteOutcome outcome;
    std::string body;
    std::size_t writes = 0;
    std::size_t consumed = 0;
};

net::awaitable<WriteOutcome> pumpOnce(std::shared_ptr<net::Exchange> ex, std::shared_ptr<ScriptedAnswer> answer,
                                      std::shared_ptr<wire::StreamEncoder> encoder, milliseconds keepAlive) {
    const StreamShape shape{"text/event-stream; charset=utf-8", noWhole, keepAlive};
    const Upstream up{.ProviderID = "p", .Kind = "openai", .UpModel = "m"};
    co_return co_await pumpStream(*ex, *answer, up, *encoder, shape, 1 << 20);
}

Pumped pump(std::vector<Step> steps, milliseconds keepAlive, std::size_t clientKeeps = SIZE_MAX) {
    asio::io_context io;
    auto client = std::make_shared<Client>(clientKeeps);
    auto ex = std::make_shared<net::Exchange>(client, "POST", "/v1/messages", std::vector<net::Header>{}, "",
                                              "127.0.0.1");
    ex->setVersion(10);  // no chunk framing: the body is the bytes as written
    auto answer = std::make_shared<ScriptedAnswer>(std::move(steps));
    std::shared_ptr<wire::StreamEncoder> encoder = wire::anthropic::streamEncoder();
    auto done = asio::co_spawn(io, pumpOnce(ex, answer, encoder, keepAlive), asio::use_future);
    io.run();
    return Pumped{done.get(), client->body(), client->attempts, answer->consumed()};
}

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
const std::string kRole = data(R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})");
std::string text(const std::string& t) {
    return data(R"({"choices":[{"index":0,"delta":{"content":")" + t + R"("}}]})");
}
const std::string kStop = data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");

std::vector<std::string> eventNames(const std::string& sse) {
    wire::EventReader reader;
    std::vector<wire::EventReader::Event> events;
    EXPECT_TRUE(reader.feed(sse, events));
    EXPECT_FALSE(reader.finish()) << "the stream ends inside an event";
    std::vector<std::string> names;
    for (const auto& e : events) {
        // Every event is whole: its data is one JSON object of its own type.
        EXPECT_NE(e.data.find("\"type\":\"" + e.name + "\""), std::string::npos) << e.data;
        names.push_back(e.name);
    }
    return names;
}

// While the upstream is silent mid-answer, pings go out between whole events; none
// before the answer starts (the relay could still move to another candidate then), and
// none once the answer has ended.
TEST(StreamPump, PingsWhileTheUpstreamIsSilent) {
    // Split mid-event, so a ping that cut into a half-received event would show.
    const std::string second = text(" there");
    auto p = pump({{milliseconds(0), kRole},
                   {milliseconds(150), text("Hi")},
                   {milliseconds(0), second.substr(0, 20)},
                   {milliseconds(300), second.substr(20)},
                   {milliseconds(0), kStop + data("[DONE]")}},
                  milliseconds(20));
    EXPECT_TRUE(p.outcome.ok);
    EXPECT_FALSE(p.outcome.broken);
    auto names = eventNames(p.body);
    ASSERT_GE(names.size(), 6u) << p.body;
    const std::vector<std::string> head{"message_start", "ping", "content_block_start", "content_block_delta"};
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), head) << p.body;
    const auto secondDelta = std::find(names.begin() + 4, names.end(), "content_block_delta");
    ASSERT_NE(secondDelta, names.end()) << p.body;
    EXPECT_GE(std::count(names.begin() + 4, secondDelta, "ping"), 1) << "no ping during the silence";
    EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 0);
    EXPECT_EQ(names.back(), "message_stop");
    EXPECT_EQ(p.body.find("\"text\":\" there\""), p.body.rfind("\"text\":\" there\"")) << "the text once, whole";
    EXPECT_NE(p.body.find("\"text\":\" there\""), std::string::npos);

    // Without a keep-alive interval the same answer carries only the opening ping.
    auto quiet = pump({{milliseconds(0), text("Hi")}, {milliseconds(100), kStop}}, milliseconds(0));
    auto quietNames = eventNames(quiet.body);
    EXPECT_EQ(std::count(quietNames.begin(), quietNames.end(), "ping"), 1);
}

// A client that goes while the upstream is silent ends the pump at the ping that finds it
// gone: no more writes, and the upstream is not waited for.
TEST(StreamPump, PingsStopWhenTheClientGoes) {
    auto p = pump({{milliseconds(0), text("Hi")}, {milliseconds(30000), kStop}}, milliseconds(10), 1);
    EXPECT_FALSE(p.outcome.ok);
    EXPECT_EQ(p.writes, 2u);
    EXPECT_EQ(p.consumed, 1u);
}

// Before the client has a byte, a broken upstream asks for the next candidate; after it,
// the client's stream ends with the error event and the endpoint is reported broken.
TEST(StreamPump, BreakageAfterTheFirstByteIsReported) {
    struct Row {
        const char* name;
        std::vector<Step> steps;
        bool retry, broken;
    };
    const Row rows[] = {
        {"reset before content", {{milliseconds(0), kRole}, {milliseconds(0), std::nullopt}}, true, false},
        {"error event before content", {{milliseconds(0), data(R"({"error":{"message":"quota"}})")}}, true, false},
        {"reset mid-answer", {{milliseconds(0), text("a")}, {milliseconds(0), std::nullopt}}, false, true},
        {"error event mid-answer",
         {{milliseconds(0), text("a")}, {milliseconds(0), data(R"({"error":{"message":"x"}})")}},
         false,
         true},
        {"malformed event mid-answer", {{milliseconds(0), text("a")}, {milliseconds(0), data("{oops")}}, false, true},
        {"whole answer", {{milliseconds(0), text("a")}, {milliseconds(0), kStop}}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = pump(row.steps, milliseconds(0));
        EXPECT_EQ(p.outcome.retry, row.retry);
        EXPECT_EQ(p.outcome.broken, row.broken);
        if (row.retry) {
            EXPECT_EQ(p.writes, 0u);
            continue;
        }
        auto names = eventNames(p.body);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), row.broken ? "error" : "message_stop");
    }
}

}  // namespace
}  // namespace ombrix::router
