// The Anthropic Messages and Gemini client surfaces over the relay engine. Upstreams are
// always asked for one complete answer; a client that asked for a stream gets that answer
// as an event stream of its own protocol.
#include <boost/json.hpp>

#include "common/json.hpp"
#include "router/metrics.hpp"
#include "router/retry_after.hpp"
#include "router/service.hpp"
#include "router/surface_answer.hpp"
#include "router/surface_convert.hpp"
#include "router/surface_store.hpp"
#include "router/util.hpp"

namespace ombrix::router {
namespace {

// Value of the X-Routed-Via header on every reply written here: provider id, a slash, then the
// upstream model, so provider "p1" with model "m" gives "p1/m".
std::string routedVia(const Upstream& up) { return up.ProviderID + "/" + up.UpModel; }

// The whole upstream answer, with its usage noted in `out`. nullopt when reading failed.
net::awaitable<std::optional<std::string>> readAnswer(net::Response& answer, WriteOutcome& out) {
    auto body = co_await answer.readAll();
    if (!body) co_return std::nullopt;
    // Usage is read from the raw upstream body, before any conversion; when usageOf finds none,
    // out keeps the counts it started with.
    if (auto u = usageOf(*body)) std::tie(out.tokensIn, out.tokensOut) = *u;
    co_return std::move(*body);
}

// A gemini-kind answer as a chat completion; any other answer is one already.
std::string asCompletion(std::string body, const Upstream& up) {
    if (up.Kind == "gemini") return geminiToOpenAI(body, up.UpModel);
    return body;
}

// A chat completion as a Gemini answer; a gemini-kind answer is one already.
std::string asGeminiAnswer(std::string body, const Upstream& up) {
    if (up.Kind == "gemini") return body;
    return openAIToGeminiAnswer(body);
}

// Sends a converted body as a single 200 JSON reply. The usage already in out is passed on, and ok
// is set only from whether the client was still connected once the reply was written.
net::awaitable<WriteOutcome> replyWhole(net::Exchange& ex, const Upstream& up, std::string body, WriteOutcome out) {
    ex.setHeader("X-Routed-Via", routedVia(up));
    co_await ex.reply(200, "application/json", std::move(body));
    out.ok = !ex.clientGone();
    co_return out;
}

// Delivers a complete, already formatted event stream in one write. Every header is set before
// startStream begins the 200 response, and X-Accel-Buffering no asks a proxy in front not to hold
// the events back.
net::awaitable<WriteOutcome> replyEvents(net::Exchange& ex, const Upstream& up, std::string events, WriteOutcome out) {
    ex.setHeader("Content-Type", "text/event-stream; charset=utf-8");
    ex.setHeader("Cache-Control", "no-cache");
    ex.setHeader("X-Accel-Buffering", "no");
    ex.setHeader("X-Routed-Via", routedVia(up));
    const bool started = co_await ex.startStream(200);
    // A stream that would not start returns out with ok untouched, keeping the usage already read.
    if (!started) co_return out;
    co_await ex.write(events);
    // ok comes from flush alone, after the whole event text has been written.
    out.ok = co_await ex.flush();
    co_return out;
}

// Non-streaming Anthropic reply: the upstream answer becomes a chat completion (gemini-kind bodies
// are converted), then an Anthropic message; a body that converts to neither is sent on as it
// came.
net::awaitable<WriteOutcome> writeAnthropicMessage(net::Exchange& ex, net::Response& answer, const Upstream& up) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, out);
    if (!body) co_return out;
    std::string message = openAIToAnthropic(asCompletion(std::move(*body), up));
    co_return co_await replyWhole(ex, up, std::move(message), out);
}

net::awaitable<WriteOutcome> writeAnthropicEvents(net::Exchange& ex, net::Response& answer, const Upstream& up) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, out);
    if (!body) co_return out;
    // The same message as the non-streaming path, laid out as Anthropic's event sequence.
    std::string events = anthropicEventStream(openAIToAnthropic(asCompletion(std::move(*body), up)));
    co_return co_await replyEvents(ex, up, std::move(events), out);
}

net::awaitable<WriteOutcome> writeGeminiAnswer(net::Exchange& ex, net::Response& answer, const Upstream& up) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, out);
    if (!body) co_return out;
    co_return co_await replyWhole(ex, up, asGeminiAnswer(std::move(*body), up), out);
}

// streamGenerateContent with alt=sse: one event holding the whole answer.
net::awaitable<WriteOutcome> writeGeminiEvents(net::Exchange& ex, net::Response& answer, const Upstream& up) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, out);
    if (!body) co_return out;
    co_return co_await replyEvents(ex, up, sseEvent(asGeminiAnswer(std::move(*body), up)), out);
}

// streamGenerateContent without alt=sse: a JSON array of answer pieces, here exactly one.
net::awaitable<WriteOutcome> writeGeminiArray(net::Exchange& ex, net::Response& answer, const Upstream& up) {
    WriteOutcome out;
    auto body = co_await readAnswer(answer, out);
    if (!body) co_return out;
    co_return co_await replyWhole(ex, up, "[" + asGeminiAnswer(std::move(*body), up) + "]", out);
}

// Anthropic error body for a failed relay: error.message carries the relay's text, error.type is
// always api_error, and the top-level type is error.
std::string anthropicError(std::string_view message) {
    json::Writer w;
    w.beginObject()
        .key("error").beginObject().key("message").value(message).key("type").value("api_error").endObject()
        .key("type").value("error")
        .endObject();
    return w.take();
}

// Gemini error body; the status member is UNAVAILABLE whatever HTTP status the reply carries.
std::string geminiError(std::string_view message) {
    json::Writer w;
    w.beginObject()
        .key("error").beginObject().key("message").value(message).key("status").value("UNAVAILABLE").endObject()
        .endObject();
    return w.take();
}

// True when the handler must write no error reply of its own: the relay had no error, or its
// status is 200 or 499. A false result means r.error is set, which the handlers then dereference.
bool relayed(const RelayResult& r) { return !r.error || r.status == 200 || r.status == 499; }

}  // namespace

net::awaitable<void> Router::handleAnthropicMessages(net::Exchange& ex) {
    auto converted = anthropicToOpenAI(ex.body());
    if (!converted) {
        co_await jsonError(ex, 400, "无法解析 Anthropic 请求");
        co_return;
    }
    // The conversion accepted the body, so `stream` is a boolean or absent.
    bool stream = false;
    // The converted request always says stream false, so the client's wish is read from its
    // original body.
    if (auto o = json::parseObject(ex.body())) stream = json::getBool(*o, "stream");
    const ResponseWriter writer = stream ? writeAnthropicEvents : writeAnthropicMessage;
    RelayResult r = co_await relay(ex, std::move(*converted), false, writer);
    // Counted for every outcome, failures included, under the model the client asked for.
    countRequest("anthropic", requestedModel(ex.body()), r);
    if (relayed(r)) co_return;
    // Retry-After is set before the error reply so it goes out with that reply's headers.
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, anthropicError(*r.error));
}

net::awaitable<void> Router::handleGeminiGenerate(net::Exchange& ex) {
    const std::string action = ex.param("modelAction");
    const std::string model = geminiModelName(action);
    if (model.empty()) {
        co_await jsonError(ex, 400, "缺少模型名");
        co_return;
    }
    ResponseWriter writer = writeGeminiAnswer;
    // A streaming action answers as server-sent events when the query has alt=sse and as a
    // one-element JSON array otherwise; every other action gets the whole answer.
    if (geminiActionStreams(action)) writer = ex.query("alt") == "sse" ? writeGeminiEvents : writeGeminiArray;
    // geminiRequestToOpenAI never refuses a body, so unlike the Anthropic surface there is no 400
    // for a malformed request; such a body yields no messages.
    RelayResult r = co_await relay(ex, geminiRequestToOpenAI(ex.body(), model), false, writer);
    countRequest("gemini", model, r);
    if (relayed(r)) co_return;
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, geminiError(*r.error));
}

// Lists the store's enabled catalog models in the Gemini models-list shape, each named "models/"
// plus its id and offering only generateContent. The store read runs through db, and its failure
// becomes a 500 carrying the error's text.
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
        w.beginObject()
            .key("displayName").value(m.displayName)
            .key("name").value("models/" + m.id)
            .key("supportedGenerationMethods").beginArray().value("generateContent").endArray()
            .endObject();
    }
    w.endArray().endObject();
    co_await ex.replyJSON(200, w.take());
}

}  // namespace ombrix::router
