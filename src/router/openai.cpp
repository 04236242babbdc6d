// The OpenAI-compatible client endpoints: chat completions, the model list, embeddings.
#include <boost/json.hpp>
#include <chrono>

#include <fmt/format.h>

#include "common/json.hpp"
#include "router/metrics.hpp"
#include "router/retry_after.hpp"
#include "router/service.hpp"
#include "router/surface_errors.hpp"
#include "router/util.hpp"

namespace ombrix::router {

// Serves the OpenAI-style client endpoints. Chat completions parse the body once, hand it to the
// streaming or JSON relay, then count the request, queue its log row with the relay's settlement,
// and write an error reply only for a failed result. The model list reads enabled catalog and
// custom models through the db call. Embeddings walk embedChain in order, forward the body with
// each candidate's upstream model, and stream the first answer below 300 straight to the client.
std::string chatErrorBody(const RelayResult& r) { return openAIRelayError(r); }

net::awaitable<void> Router::handleChatCompletions(net::Exchange& ex) {
    // An empty body is refused with 400 before any parsing or relay.
    if (ex.body().empty()) {
        co_await ex.replyJSON(400, openaiError("请求体为空", "invalid_request_error"));
        co_return;
    }
    // Parsed here once, for the log's model and the stream flag and for every candidate.
    auto parsed = json::parseObject(ex.body());
    std::string model;
    bool stream = false;
    // An unparseable body leaves model empty and stream false, and the empty result is still
    // passed to the relay.
    if (parsed) {
        model = json::getString(*parsed, "model");
        stream = json::getBool(*parsed, "stream");
    }
    const auto start = std::chrono::steady_clock::now();
    RelayResult r;
    if (stream) {
        r = co_await relayStream(ex, ex.body(), std::move(parsed));
    } else {
        r = co_await relayJSON(ex, ex.body(), std::move(parsed));
    }
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    countRequest("openai", model, r);
    LogRow row{model, r.up.ProviderID, r.up.UpModel, r.status, latency, stream, {}};
    // Only an error with a status other than 200 or 499 counts as failed; for any other result
    // this handler writes nothing more.
    const bool failed = r.error && r.status != 200 && r.status != 499;
    if (failed) row.error = *r.error;
    // Queued before the reply ends, so a request the client sends after reading the reply
    // (the admin log, say) already finds the row.
    state().settle(std::move(r.settlement), std::move(row));
    if (!failed) co_return;
    // The retry hint is set as a header before the error body is written.
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, chatErrorBody(r));
}

net::awaitable<void> Router::handleModels(net::Exchange& ex) {
    auto listModels = [](Store& s) { return modelEntries(s); };
    auto entries = co_await db(listModels);
    json::Writer w;
    w.beginObject().key("data").beginArray();
    for (const auto& e : entries) {
        w.beginObject()
            .key("id").value(e.id)
            .key("object").value("model")
            .key("created").value(std::int64_t{1700000000})
            .key("owned_by").value(e.ownedBy)
            .endObject();
    }
    w.endArray().key("object").value("list").endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> Router::handleEmbeddings(net::Exchange& ex) {
    std::string model;
    boost::json::object body;
    if (auto o = json::parseObject(ex.body())) {
        body = std::move(*o);
        model = json::getString(body, "model");
    }
    // A body without a model asks embedChain for "auto".
    if (model.empty()) model = "auto";
    auto chooseEmbedders = [model](Store& s) { return embedChain(s, model); };
    auto chain = co_await db(chooseEmbedders);
    for (const auto& up : chain) {
        std::string base = up.BaseURL;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // Only the model field changes per candidate; the client's other fields are sent as given.
        body["model"] = up.UpModel;
        net::ClientRequest req;
        req.method = "POST";
        req.url = base + "/embeddings";
        req.body = json::writeNumbersAsDoubles(body);
        req.headers = {{"Authorization", "Bearer " + up.APIKey}, {"Content-Type", "application/json"}};
        req.idleTimeout = opts().UpstreamIdleLimit;
        auto answer = co_await client().send(std::move(req), &stop());
        // A send that fails moves on to the next candidate.
        if (!answer) continue;
        auto& res = **answer;
        // A redirect is no answer either: embedding requests carry keys and follow none.
        if (res.status() >= 300) {
            // At most 4096 bytes of the refused answer are read before it is closed and the next
            // candidate is tried.
            co_await res.readAll(4096);
            res.close();
            continue;
        }
        ex.setHeader("Content-Type", "application/json");
        ex.setHeader("X-Routed-Via", up.ProviderID + "/" + up.UpModel);
        // The upstream status is passed through; when the stream cannot start, the loop is skipped
        // but usage is still recorded.
        const bool started = co_await ex.startStream(res.status());
        if (started) {
            for (;;) {
                auto chunk = co_await res.read();
                if (!chunk) ex.abandon();  // cut off: must not end like a whole answer
                // A null chunk is a read failure, an empty chunk is the end; both stop the copy.
                if (!chunk || chunk->empty()) break;
                co_await ex.write(*chunk);
                const bool flushed = co_await ex.flush();
                if (!flushed) break;
            }
        }
        res.close();
        // The request is counted with zero tokens for the candidate that answered.
        state().recordUsage(up, 0, 0);
        co_return;
    }
    // Reached when the chain is empty or every candidate failed or answered 300 or more.
    co_await ex.replyJSON(404, openaiError("无可用 embedding 端点（请配置密钥）", "ombrix_route_error"));
}

}  // namespace ombrix::router
