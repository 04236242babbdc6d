/*
 * Builds the small JSON replies the admin handlers send, and the OpenAI-style error body. jsonOK
 * goes through jsonError, so a failed action answers 500 with {"error": text}.
 */
#include "router/util.hpp"

#include "common/json.hpp"

namespace ombrix::router {

net::awaitable<void> jsonOK(net::Exchange& ex, std::optional<Error> err) {
    if (err) {
        co_await jsonError(ex, 500, err->text);
        co_return;
    }
    co_await ex.replyJSON(200, R"({"ok":true})");
}

net::awaitable<void> jsonError(net::Exchange& ex, int status, std::string_view text) {
    json::Writer w;
    w.beginObject().key("error").value(text).endObject();
    co_await ex.replyJSON(status, w.take());
}

// Returns the body text and sends nothing; the caller chooses the status.
std::string openaiError(std::string_view message, std::string_view type) {
    json::Writer w;
    w.beginObject().key("error").beginObject().key("message").value(message);
    if (!type.empty()) w.key("type").value(type);
    w.endObject().endObject();
    return w.take();
}

}  // namespace ombrix::router
