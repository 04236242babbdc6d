// The Anthropic Messages and Gemini client surfaces over the relay engine. Every request is
// decoded into the conversation model and encoded for each upstream (a plain chat in its
// plain-chat form), every answer read back and encoded for the client, and a stream is
// converted event by event as the upstream sends it.
#include <boost/json.hpp>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/json.hpp"
#include "router/metrics.hpp"
#include "router/relay/retry_after.hpp"
#include "router/service.hpp"
#include "router/surfaces/answer.hpp"
#include "router/surfaces/errors.hpp"
#include "router/surfaces/gemini_route.hpp"
#include "router/surfaces/store.hpp"
#include "router/surfaces/stream.hpp"
#include "router/util.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router {
namespace {

// The whole upstream answer, with its usage noted in `out`. nullopt when reading failed or
// the answer is larger than `maxWhole` (see readWhole).
net::awaitable<std::optional<std::string>> readAnswer(net::Response& answer, std::size_t maxWhole, WriteOutcome& out) {
    auto body = co_await readWhole(answer, maxWhole, out);
    if (!body) co_return std::nullopt;
    if (auto u = usageOf(*body)) std::tie(out.tokensIn, out.tokensOut) = *u;
    co_return std::move(*body);
}

net::awaitable<WriteOutcome> replyWhole(net::Exchange& ex, const Upstream& up, std::string body, WriteOutcome out) {
    ex.setHeader("X-Routed-Via", routedVia(up));
    co_await ex.reply(200, "application/json", std::move(body));
    out.ok = !ex.clientGone();
    co_return out;
}

// The whole answer, in the shape `shaped` gives it for the client.
net::awaitable<WriteOutcome> replyShaped(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                         std::size_t maxWhole, std::string (*shaped)(std::string, const Upstream&)) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, maxWhole, out);
    if (!body) co_return out;
    if (!clientAnswer(*body, up)) {
        // A 200 that holds no answer: nothing was written, so another candidate may answer.
        out.retry = true;
        out.why = "上游应答无法解析";
        co_return out;
    }
    co_return co_await replyWhole(ex, up, shaped(std::move(*body), up), out);
}

net::awaitable<WriteOutcome> writeAnthropicMessage(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                                   std::size_t maxWhole) {
    co_return co_await replyShaped(ex, answer, up, maxWhole, anthropicMessageOf);
}

net::awaitable<WriteOutcome> writeAnthropicEvents(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                                  std::size_t maxWhole) {
    static constexpr StreamShape kShape{"text/event-stream; charset=utf-8", anthropicEventsOf, kAnthropicPingEvery};
    auto encoder = wire::anthropic::streamEncoder();
    co_return co_await pumpStream(ex, answer, up, *encoder, kShape, maxWhole);
}

net::awaitable<WriteOutcome> writeGeminiAnswer(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                               std::size_t maxWhole) {
    co_return co_await replyShaped(ex, answer, up, maxWhole, geminiAnswerOf);
}

std::string geminiEventsOfWhole(std::string body, const Upstream& up) {
    return sseEvent(geminiAnswerOf(std::move(body), up));
}
std::string geminiArrayOfWhole(std::string body, const Upstream& up) {
    return "[" + geminiAnswerOf(std::move(body), up) + "]";
}

// streamGenerateContent with alt=sse: one event per upstream event.
net::awaitable<WriteOutcome> writeGeminiEvents(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                               std::size_t maxWhole) {
    static constexpr StreamShape kShape{"text/event-stream; charset=utf-8", geminiEventsOfWhole};
    auto encoder = wire::gemini::streamEncoder(false);
    co_return co_await pumpStream(ex, answer, up, *encoder, kShape, maxWhole);
}

// streamGenerateContent without alt=sse: a JSON array of answer pieces.
net::awaitable<WriteOutcome> writeGeminiArray(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                              std::size_t maxWhole) {
    static constexpr StreamShape kShape{"application/json", geminiArrayOfWhole};
    auto encoder = wire::gemini::streamEncoder(true);
    co_return co_await pumpStream(ex, answer, up, *encoder, kShape, maxWhole);
}

bool relayed(const RelayResult& r) { return !r.error || r.status == 200 || r.status == 499; }

// The request log's row for a relay that began at `start`: as the chat endpoint writes it,
// with the client's API named.
LogRow logRowOf(const std::string& model, const RelayResult& r, std::chrono::steady_clock::time_point start,
                bool stream, const char* surface) {
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    LogRow row{model, r.up.ProviderID, r.up.UpModel, r.status, latency, stream, relayed(r) ? std::string() : *r.error};
    row.surface = surface;
    return row;
}

}  // namespace

net::awaitable<void> Router::handleAnthropicMessages(net::Exchange& ex) {
    auto decoded = wire::anthropic::decodeRequest(ex.body());
    if (auto* err = std::get_if<wire::DecodeError>(&decoded)) {
        co_await ex.replyJSON(400, anthropicError(err->message, "invalid_request_error"));
        co_return;
    }
    auto& d = std::get<wire::Decoded>(decoded);
    const std::string model = d.request.model;
    auto conversation = std::make_shared<const wire::Request>(std::move(d.request));
    const bool stream = conversation->stream;
    const auto start = std::chrono::steady_clock::now();
    RelayResult r = co_await relay(ex, std::string(), std::nullopt, stream,
                                   stream ? writeAnthropicEvents : writeAnthropicMessage, conversation);
    countRequest("anthropic", model, r);
    state().settle(std::move(r.settlement), logRowOf(model, r, start, stream, "anthropic"));
    if (relayed(r)) co_return;
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, anthropicRelayError(r));
}

net::awaitable<void> Router::handleAnthropicCountTokens(net::Exchange& ex) {
    auto decoded = wire::anthropic::decodeRequest(ex.body());
    if (auto* err = std::get_if<wire::DecodeError>(&decoded)) {
        co_await ex.replyJSON(400, anthropicError(err->message, "invalid_request_error"));
        co_return;
    }
    json::Writer w;
    w.beginObject()
        .key("input_tokens")
        .value(wire::estimateTokens(std::get<wire::Decoded>(decoded).request))
        .endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> Router::handleGeminiGenerate(net::Exchange& ex) {
    // Model ids may hold "/" ("qwen/qwen3-coder:free"); such a path comes in two parameters.
    std::string action = ex.param("modelAction");
    if (action.empty()) action = ex.param("owner") + ex.param("rest");
    const std::string model = geminiModelName(action);
    const GeminiAction kind = geminiActionKind(action);
    if (kind == GeminiAction::unknown) {
        co_await ex.replyJSON(404, geminiError(404, fmt::format("未知的方法：{}", geminiAction(action)), "NOT_FOUND"));
        co_return;
    }
    if (kind == GeminiAction::embed) {
        co_await ex.replyJSON(
            501,
            geminiError(501, "路由器不提供 Gemini 嵌入方法（embedContent、batchEmbedContents）：请改用 /v1/embeddings",
                        "UNIMPLEMENTED"));
        co_return;
    }
    if (model.empty()) {
        co_await ex.replyJSON(400, geminiError(400, "缺少模型名", "INVALID_ARGUMENT"));
        co_return;
    }
    auto decoded = wire::gemini::decodeRequest(ex.body(), model);
    if (auto* err = std::get_if<wire::DecodeError>(&decoded)) {
        co_await ex.replyJSON(400, geminiError(400, err->message, "INVALID_ARGUMENT"));
        co_return;
    }
    auto& d = std::get<wire::Decoded>(decoded);
    if (kind == GeminiAction::countTokens) {
        json::Writer w;
        w.beginObject().key("totalTokens").value(wire::estimateTokens(d.request)).endObject();
        co_await ex.replyJSON(200, w.take());
        co_return;
    }
    const bool stream = geminiActionStreams(action);
    ResponseWriter writer = writeGeminiAnswer;
    if (stream) writer = ex.query("alt") == "sse" ? writeGeminiEvents : writeGeminiArray;
    d.request.stream = stream;
    // A plain chat is answered in one body; a streamed answer takes the general form.
    if (stream) d.request.plain = false;
    auto conversation = std::make_shared<const wire::Request>(std::move(d.request));
    const auto start = std::chrono::steady_clock::now();
    RelayResult r = co_await relay(ex, std::string(), std::nullopt, stream, writer, conversation);
    countRequest("gemini", model, r);
    state().settle(std::move(r.settlement), logRowOf(model, r, start, stream, "gemini"));
    if (relayed(r)) co_return;
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, geminiRelayError(r));
}

net::awaitable<void> Router::handleGeminiList(net::Exchange& ex) {
    auto listEnabled = [](Store& s) { return enabledCatalogModels(s); };
    auto models = co_await db(listEnabled);
    if (!models) {
        co_await jsonError(ex, 500, models.error().text);
        co_return;
    }
    json::Writer w;
    w.beginObject().key("models").beginArray();
    for (const auto& m : *models) {
        // Limits as Gemini states them, where the catalog knows them; the methods this
        // router serves for every model.
        w.beginObject().key("displayName").value(m.displayName);
        if (m.contextWindow > 0) w.key("inputTokenLimit").value(m.contextWindow);
        w.key("name").value("models/" + m.id);
        if (m.maxOutput > 0) w.key("outputTokenLimit").value(m.maxOutput);
        w.key("supportedGenerationMethods")
            .beginArray()
            .value("generateContent")
            .value("streamGenerateContent")
            .value("countTokens")
            .endArray();
        // Said only of a model that thinks, as Gemini says it.
        if (m.thinking) w.key("thinking").value(true);
        w.endObject();
    }
    w.endArray().endObject();
    co_await ex.replyJSON(200, w.take());
}

}  // namespace ombrix::router
