// The Anthropic Messages and Gemini client surfaces over the relay engine.
#include "router/service.hpp"
#include "router/util.hpp"

namespace ombrix::router {

net::awaitable<void> Router::handleAnthropicMessages(net::Exchange& ex) {
    co_await ex.replyStatus(404);
}
net::awaitable<void> Router::handleGeminiGenerate(net::Exchange& ex) { co_await ex.replyStatus(404); }
net::awaitable<void> Router::handleGeminiList(net::Exchange& ex) { co_await ex.replyStatus(404); }

}  // namespace ombrix::router
