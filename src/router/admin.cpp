// The router's route table: client API behind the unified key, admin page and admin API
// for local use only.
#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "net/host.hpp"
#include "router/metrics.hpp"
#include "router/service.hpp"
#include "router/util.hpp"

namespace ombrix::router {
namespace {

constexpr std::string_view kLocalOnly = "仅限本机访问管理界面";

bool isWrite(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// An Origin header names a loopback http origin ("http://127.0.0.1:8301", "http://localhost").
bool loopbackOrigin(std::string_view origin) {
    constexpr std::string_view kHttp = "http://";
    if (origin.substr(0, kHttp.size()) != kHttp) return false;
    auto hostPort = origin.substr(kHttp.size());
    if (hostPort.find('/') != std::string_view::npos) return false;
    return net::isLoopbackHost(hostPort);
}

// The admin surface answers only this machine: a loopback peer, a loopback Host (against
// DNS rebinding) and, for writes, no foreign Origin (against cross-site requests).
net::awaitable<bool> localOnly(net::Exchange& ex) {
    bool ok = ex.remoteIsLoopback() && net::isLoopbackHost(ex.header("Host"));
    if (ok && isWrite(ex.method()) && ex.hasHeader("Origin")) ok = loopbackOrigin(ex.header("Origin"));
    if (!ok) {
        co_await jsonError(ex, 403, kLocalOnly);
        co_return false;
    }
    co_return true;
}

net::awaitable<void> handleHealth(net::Exchange& ex) {
    json::Writer w;
    w.beginObject().key("ok").value(true).key("time").value(clock::now()).endObject();
    co_await ex.replyJSON(200, w.take());
}

net::awaitable<void> serveAdminPage(net::Exchange& ex) { co_await net::sendFile(ex, "web/router-admin.html"); }

}  // namespace

net::awaitable<bool> Router::requireKey(net::Exchange& ex) {
    const bool ok = co_await checkUnifiedKey(ex);
    if (ok) co_return true;
    co_await ex.replyJSON(401, openaiError("密钥无效：请使用本地管理界面中的统一密钥", "invalid_api_key"));
    co_return false;
}

void Router::installRoutes(net::Routes& routes) {
    // Safe: Run closes every connection and runs its requests to their end before the Router goes.
    net::Middleware keyGuard = [this](net::Exchange& ex) { return requireKey(ex); };
    net::Middleware local = [](net::Exchange& ex) { return localOnly(ex); };

    auto root = routes.root();
    auto admin = routes.group("/admin", {local});
    admin.staticDir("/assets", "web");
    admin.get("", serveAdminPage);
    admin.add("HEAD", "", serveAdminPage);

    auto api = routes.group("/v1", {keyGuard});
    api.post("/chat/completions", [this](net::Exchange& ex) { return handleChatCompletions(ex); });
    // Gemini clients list models under /v1 too; they carry a Gemini key source and no
    // Authorization, which OpenAI clients always send.
    api.get("/models", [this](net::Exchange& ex) {
        const bool gemini = ex.header("Authorization").empty() &&
                            (!ex.header("x-goog-api-key").empty() || !ex.query("key").empty());
        return gemini ? handleGeminiList(ex) : handleModels(ex);
    });
    // Model ids may hold "/" ("qwen/qwen3-coder:free"): one segment, or a first segment
    // and the rest of the path.
    api.post("/models/:modelAction", [this](net::Exchange& ex) { return handleGeminiGenerate(ex); });
    api.post("/models/:owner/*rest", [this](net::Exchange& ex) { return handleGeminiGenerate(ex); });
    api.post("/embeddings", [this](net::Exchange& ex) { return handleEmbeddings(ex); });
    api.post("/messages", [this](net::Exchange& ex) { return handleAnthropicMessages(ex); });
    api.post("/messages/count_tokens", [this](net::Exchange& ex) { return handleAnthropicCountTokens(ex); });
    api.post("/responses", [this](net::Exchange& ex) { return handleResponses(ex); });
    api.get("/responses/:id", [this](net::Exchange& ex) { return handleStoredResponse(ex); });
    api.add("DELETE", "/responses/:id", [this](net::Exchange& ex) { return handleStoredResponse(ex); });
    api.get("/responses/:id/*rest", [this](net::Exchange& ex) { return handleStoredResponse(ex); });
    api.post("/responses/:id/*rest", [this](net::Exchange& ex) { return handleStoredResponse(ex); });
    auto gemini = routes.group("/v1beta", {keyGuard});
    gemini.post("/models/:modelAction", [this](net::Exchange& ex) { return handleGeminiGenerate(ex); });
    gemini.post("/models/:owner/*rest", [this](net::Exchange& ex) { return handleGeminiGenerate(ex); });
    gemini.get("/models", [this](net::Exchange& ex) { return handleGeminiList(ex); });

    root.get("/healthz", handleHealth);
    routes.group("/metrics", {local}).get("", [this](net::Exchange& ex) { return handleRouterMetrics(*this, ex); });

    auto adminApi = routes.group("/admin/api", {local});
    installAdminAPI(adminApi);
    // Unknown admin paths still pass the local-only guard before their 404, so a foreign
    // page learns nothing about what exists here.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        adminApi.add(method, "/*rest", [](net::Exchange& ex) { return ex.replyStatus(404); });
    }
}

}  // namespace ombrix::router
