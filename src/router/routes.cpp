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

// The port a request for this router was sent to: the connection's own, or for a request
// not over a socket, the Host header's (80 when it names none).
unsigned short ownPort(const net::Exchange& ex) {
    if (ex.localPort() != 0) return ex.localPort();
    auto host = net::parseHostPort(ex.header("Host"));
    return host && host->port ? *host->port : 80;
}

// An Origin value ("http://127.0.0.1:8301") or the origin at the start of a Referer value
// ("http://localhost:8301/admin") names this router: plain http, a loopback host and this
// router's own port (80 when none is written). A page served from any other local port is
// another program's, and foreign.
bool ownOrigin(std::string_view value, bool pathAllowed, unsigned short port) {
    constexpr std::string_view kHttp = "http://";
    if (value.substr(0, kHttp.size()) != kHttp) return false;
    auto rest = value.substr(kHttp.size());
    const auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos && !pathAllowed) return false;
    auto host = net::parseHostPort(rest.substr(0, end));
    return host && host->loopback && host->port.value_or(80) == port;
}

// A write comes from this router's own page, or from a command-line client: a browser says
// where a request comes from (Origin, Referer, Sec-Fetch-Site), and any of them naming
// another origin, another local port included, refuses the write. Sec-Fetch-Site counts
// sites without ports, so only "same-origin" and "none" (typed by the user) pass.
bool writeFromHere(const net::Exchange& ex) {
    if (ex.hasHeader("Sec-Fetch-Site")) {
        const std::string_view site = ex.header("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") return false;
    }
    const unsigned short port = ownPort(ex);
    if (ex.hasHeader("Origin")) return ownOrigin(ex.header("Origin"), false, port);
    if (ex.hasHeader("Referer")) return ownOrigin(ex.header("Referer"), true, port);
    return true;
}

// The admin surface answers only this machine: a loopback peer, a loopback Host (against
// DNS rebinding) and, for writes, nothing that says another origin sent it (against
// cross-site requests and pages of other local programs).
net::awaitable<bool> localOnly(net::Exchange& ex) {
    bool ok = ex.remoteIsLoopback() && net::isLoopbackHost(ex.header("Host"));
    if (ok && isWrite(ex.method())) ok = writeFromHere(ex);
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
