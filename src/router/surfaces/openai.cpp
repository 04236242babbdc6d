// The OpenAI-compatible client endpoints: chat completions, the model list, embeddings.
#include <boost/json.hpp>
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/json.hpp"
#include "router/metrics.hpp"
#include "router/relay/retry_after.hpp"
#include "router/service.hpp"
#include "router/surfaces/errors.hpp"
#include "router/util.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router {

std::string chatErrorBody(const RelayResult& r) { return openAIRelayError(r); }

net::awaitable<void> Router::handleChatCompletions(net::Exchange& ex) {
    if (ex.body().empty()) {
        co_await ex.replyJSON(400, openaiError("请求体为空", "invalid_request_error"));
        co_return;
    }
    if (wire::tooManyValues(ex.body())) {
        co_await ex.replyJSON(400, openaiError(wire::kTooManyValues, "invalid_request_error"));
        co_return;
    }
    // Parsed here once, for the log's model and the stream flag and for every candidate.
    auto parsed = json::parseObject(ex.body());
    // Text that is no JSON object (or nests past the reader's depth) cannot be a chat: it is
    // refused here rather than sent on, where it would cost every candidate a request.
    if (!parsed) {
        co_await ex.replyJSON(400, openaiError("请求体不是 JSON 对象", "invalid_request_error"));
        co_return;
    }
    const std::string model = json::getString(*parsed, "model");
    const bool stream = json::getBool(*parsed, "stream");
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
    const bool failed = r.error && r.status != 200 && r.status != 499;
    if (failed) row.error = *r.error;
    // Queued before the reply ends, so a request the client sends after reading the reply
    // (the admin log, say) already finds the row.
    state().settle(std::move(r.settlement), std::move(row));
    if (!failed) co_return;
    setRetryAfter(ex, r.retryAfter);
    co_await ex.replyJSON(r.status, chatErrorBody(r));
}

namespace {

bool hasCapability(const ModelEntry& e, std::string_view word) {
    return e.capabilities && std::find(e.capabilities->begin(), e.capabilities->end(), word) != e.capabilities->end();
}

// A figure the catalog gives, or null where the client's type has room for "unknown".
void figureOrNull(json::Writer& w, const char* key, std::int64_t figure) {
    w.key(key);
    if (figure > 0) w.value(figure);
    else w.null();
}

// The capability object of the Anthropic model list for what the catalog says of a model:
// images from "vision", extended thinking from "reasoning"; structured output goes to every
// upstream kind as its own schema member. What this router never carries to an upstream
// (batches, citations, server tools, context editing, PDF blocks, effort, adaptive
// thinking) is unsupported whatever the model could do.
void anthropicCapabilities(json::Writer& w, const ModelEntry& e) {
    auto support = [&w](const char* key, bool supported) {
        w.key(key).beginObject().key("supported").value(supported).endObject();
    };
    const bool thinking = hasCapability(e, "reasoning");
    w.beginObject();
    support("async_tools", false);
    support("batch", false);
    support("citations", false);
    support("code_execution", false);
    w.key("context_management")
        .beginObject()
        .key("clear_thinking_20251015")
        .null()
        .key("clear_tool_uses_20250919")
        .null()
        .key("compact_20260112")
        .null()
        .key("supported")
        .value(false)
        .endObject();
    w.key("effort").beginObject();
    for (const char* level : {"high", "low", "max", "medium"}) support(level, false);
    w.key("supported").value(false).key("xhigh").null().endObject();
    support("image_input", hasCapability(e, "vision"));
    support("pdf_input", false);
    w.key("server_tools").beginObject();
    support("code_execution", false);
    w.key("supported").value(false);
    support("web_search", false);
    w.endObject();
    support("structured_outputs", true);
    w.key("thinking").beginObject().key("supported").value(thinking).key("types").beginObject();
    support("adaptive", false);
    support("between_tools", false);
    support("disabled", true);
    support("enabled", thinking);
    w.endObject().endObject();
    w.endObject();
}

// The list in the Anthropic shape, with the members its SDK's model type has.
std::string anthropicModelList(const std::vector<ModelEntry>& entries) {
    json::Writer w;
    w.beginObject().key("data").beginArray();
    for (const auto& e : entries) {
        w.beginObject().key("type").value("model").key("id").value(e.id).key("display_name").value(e.id);
        w.key("created_at").value("2023-11-14T22:13:20Z");  // the fixed creation time, 1700000000
        w.key("capabilities");
        if (e.capabilities) anthropicCapabilities(w, e);
        else w.null();
        w.key("deprecated_at").null().key("lifecycle").value("active").key("line").null();
        figureOrNull(w, "max_input_tokens", e.contextWindow);
        figureOrNull(w, "max_tokens", e.maxOutput);
        w.key("retires_at").null();
        w.endObject();
    }
    w.endArray().key("has_more").value(false);
    if (entries.empty()) w.key("first_id").null().key("last_id").null();
    else w.key("first_id").value(entries.front().id).key("last_id").value(entries.back().id);
    w.endObject();
    return w.take();
}

// The OpenAI list, with the limits and capabilities clients size their requests by (the
// window under both names clients read); a figure the catalog lacks is left out, not 0.
std::string openAIModelList(const std::vector<ModelEntry>& entries) {
    json::Writer w;
    w.beginObject().key("data").beginArray();
    for (const auto& e : entries) {
        w.beginObject()
            .key("id")
            .value(e.id)
            .key("object")
            .value("model")
            .key("created")
            .value(std::int64_t{1700000000})
            .key("owned_by")
            .value(e.ownedBy);
        if (e.contextWindow > 0)
            w.key("context_length").value(e.contextWindow).key("context_window").value(e.contextWindow);
        if (e.maxOutput > 0) w.key("max_output_tokens").value(e.maxOutput);
        if (e.capabilities) {
            w.key("capabilities").beginArray();
            for (const auto& c : *e.capabilities) w.value(c);
            w.endArray();
        }
        w.endObject();
    }
    w.endArray().key("object").value("list").endObject();
    return w.take();
}

}  // namespace

net::awaitable<void> Router::handleModels(net::Exchange& ex) {
    auto listModels = [](Store& s) { return modelEntries(s); };
    auto entries = co_await db(listModels);
    // An Anthropic client reads the list in its own shape. Chosen before the co_await: GCC 12
    // destroys a temporary made in a conditional inside a co_await expression twice.
    std::string body = ex.header("anthropic-version").empty() ? openAIModelList(entries) : anthropicModelList(entries);
    co_await ex.replyJSON(200, std::move(body));
}

net::awaitable<void> Router::handleEmbeddings(net::Exchange& ex) {
    std::string model;
    boost::json::object body;
    if (auto o = json::parseObject(ex.body())) {
        body = std::move(*o);
        model = json::getString(body, "model");
    }
    if (model.empty()) model = "auto";
    auto chooseEmbedders = [model](Store& s) { return embedChain(s, model); };
    auto chain = co_await db(chooseEmbedders);
    for (const auto& up : chain) {
        std::string base = up.BaseURL;
        while (!base.empty() && base.back() == '/') base.pop_back();
        body["model"] = up.UpModel;
        net::ClientRequest req;
        req.method = "POST";
        req.url = base + "/embeddings";
        req.body = json::writeNumbersAsDoubles(body);
        req.headers = {{"Authorization", "Bearer " + up.APIKey}, {"Content-Type", "application/json"}};
        req.idleTimeout = opts().UpstreamIdleLimit;
        auto answer = co_await client().send(std::move(req), &stop());
        if (!answer) continue;
        auto& res = **answer;
        // A redirect is no answer either: embedding requests carry keys and follow none.
        if (res.status() >= 300) {
            co_await res.readAll(4096);
            res.close();
            continue;
        }
        ex.setHeader("Content-Type", "application/json");
        ex.setHeader("X-Routed-Via", up.ProviderID + "/" + up.UpModel);
        const bool started = co_await ex.startStream(res.status());
        if (started) {
            for (;;) {
                auto chunk = co_await res.read();
                if (!chunk) ex.abandon();  // cut off: must not end like a whole answer
                if (!chunk || chunk->empty()) break;
                co_await ex.write(*chunk);
                const bool flushed = co_await ex.flush();
                if (!flushed) break;
            }
        }
        res.close();
        state().recordUsage(up, 0, 0);
        co_return;
    }
    co_await ex.replyJSON(404, openaiError("无可用 embedding 端点（请配置密钥）", "ombrix_route_error"));
}

}  // namespace ombrix::router
