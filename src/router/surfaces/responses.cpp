// The OpenAI Responses API surface over the relay engine. Stateless but for a short memory
// of the output items it returned (which `item_reference` may name): the conversation comes
// in `input` on every turn, and stored responses are never found.
// Every request goes through the conversation model, whole or streamed event by event.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock.hpp"
#include "router/metrics.hpp"
#include "router/relay/retry_after.hpp"
#include "router/service.hpp"
#include "router/surfaces/errors.hpp"
#include "router/surfaces/stream.hpp"
#include "router/wire/responses.hpp"

namespace ombrix::router {
namespace {

namespace responses = wire::responses;

// The output items this router returned lately, so a client may refer to one by id
// (item_reference) instead of sending it again. Bounded in count, bytes and age; the
// oldest go first. Only the I/O thread uses it, the mutex keeps that an assumption no
// caller has to know.
class ItemMemory {
public:
    static constexpr std::size_t kMaxItems = 10000;
    static constexpr std::size_t kMaxBytes = 64u << 20;
    static constexpr std::int64_t kMaxAgeSeconds = 3600;

    void keep(std::string id, std::string item, std::int64_t now) {
        if (item.size() > kMaxBytes / 16) return;  // one huge answer may not push out all others
        std::lock_guard lock(mutex_);
        forget(now);
        if (byId_.contains(id)) return;
        bytes_ += item.size() + id.size();
        byId_.emplace(id, item);
        order_.push_back({std::move(id), now});
        while (order_.size() > kMaxItems || bytes_ > kMaxBytes) dropOldest();
    }

    std::optional<std::string> find(std::string_view id, std::int64_t now) {
        std::lock_guard lock(mutex_);
        forget(now);
        auto it = byId_.find(std::string(id));
        if (it == byId_.end()) return std::nullopt;
        return it->second;
    }

private:
    struct Entry {
        std::string id;
        std::int64_t at;
    };
    void forget(std::int64_t now) {
        while (!order_.empty() && now - order_.front().at > kMaxAgeSeconds) dropOldest();
    }
    void dropOldest() {
        auto it = byId_.find(order_.front().id);
        if (it != byId_.end()) {
            bytes_ -= it->second.size() + it->first.size();
            byId_.erase(it);
        }
        order_.pop_front();
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> byId_;
    std::deque<Entry> order_;
    std::size_t bytes_ = 0;
};

ItemMemory& itemMemory() {
    static ItemMemory memory;  // process-wide: items outlive the request that returned them
    return memory;
}

responses::AnswerInfo answerInfo(const Upstream& up) {
    auto info = responses::freshInfo(up.UpModel, clock::now());
    info.keep = [](std::string id, std::string item) {
        itemMemory().keep(std::move(id), std::move(item), clock::now());
    };
    return info;
}

net::awaitable<WriteOutcome> writeResponse(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                           std::size_t maxWhole) {
    WriteOutcome out;
    auto body = co_await readWhole(answer, maxWhole, out);
    if (!body) co_return out;
    auto a = upstreamAnswer(*body, up);
    if (!a) {
        // A 200 that holds no answer: nothing was written, so another candidate may answer.
        out.retry = true;
        co_return out;
    }
    if (auto u = usageOf(*body)) std::tie(out.tokensIn, out.tokensOut) = *u;
    ex.setHeader("X-Routed-Via", routedVia(up));
    co_await ex.reply(200, "application/json", responses::encodeAnswer(*a, answerInfo(up)));
    out.ok = !ex.clientGone();
    co_return out;
}

// An upstream that answered a stream request in one piece, as the events of that answer.
std::string responseEventsOfWhole(std::string body, const Upstream& up) {
    auto encoder = responses::streamEncoder(answerInfo(up));
    auto a = upstreamAnswer(body, up);
    if (!a) return encoder->fail("上游应答无法解析");
    return encoder->encode(wire::deltasOf(*a)) + encoder->end();
}

net::awaitable<WriteOutcome> writeResponseEvents(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                                 std::size_t maxWhole) {
    static constexpr StreamShape kShape{"text/event-stream; charset=utf-8", responseEventsOfWhole};
    auto encoder = responses::streamEncoder(answerInfo(up));
    co_return co_await pumpStream(ex, answer, up, *encoder, kShape, maxWhole);
}

// The refusal of a relay that found no answer, in the Responses error shape.
std::string relayErrorBody(const RelayResult& r) {
    if (!r.up.ProviderID.empty()) {
        return responses::errorBody(relayErrorMessage(r), "ombrix_upstream_error", {},
                                    r.upstreamCode.empty() ? "upstream_error" : r.upstreamCode);
    }
    return responses::errorBody(relayErrorMessage(r), "ombrix_route_error", {},
                                r.unrouted ? "model_not_found" : "no_upstream");
}

}  // namespace

net::awaitable<void> Router::handleResponses(net::Exchange& ex) {
    auto lookup = [](std::string_view id) { return itemMemory().find(id, clock::now()); };
    auto decoded = responses::decodeRequest(ex.body(), lookup);
    if (auto* err = std::get_if<responses::RequestError>(&decoded)) {
        co_await ex.replyJSON(400, responses::errorBody(err->message, "invalid_request_error", err->param, err->code));
        co_return;
    }
    auto& d = std::get<responses::Decoded>(decoded);
    if (!d.droppedTools.empty()) ex.setHeader("X-Ombrix-Dropped-Tools", d.droppedTools.header());
    const std::string model = d.request.model;
    const bool stream = d.request.stream;
    auto conversation = std::make_shared<const wire::Request>(std::move(d.request));

    const auto start = std::chrono::steady_clock::now();
    RelayResult r = co_await relay(ex, std::string(), std::nullopt, stream,
                                   stream ? writeResponseEvents : writeResponse, conversation);
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    countRequest("responses", model, r);
    const bool failed = r.error && r.status != 200 && r.status != 499;
    LogRow row{model, r.up.ProviderID, r.up.UpModel, r.status, latency, stream, failed ? *r.error : std::string()};
    row.surface = "responses";
    state().settle(std::move(r.settlement), std::move(row));
    if (!failed) co_return;
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, relayErrorBody(r));
}

net::awaitable<void> Router::handleStoredResponse(net::Exchange& ex) {
    const std::string id = ex.param("id");
    co_await ex.replyJSON(404, responses::errorBody(fmt::format("找不到响应 {}：路由器不保存响应", id),
                                                    "invalid_request_error", "response_id", "not_found"));
}

}  // namespace ombrix::router
