// Small replies shared by the router's admin handlers.
#pragma once

#include <optional>

#include "common/error.hpp"
#include "net/exchange.hpp"

namespace ombrix::router {

// 500 {"error": text} with an error, else 200 {"ok": true}.
net::awaitable<void> jsonOK(net::Exchange& ex, std::optional<Error> err);
// {"error": text} with the given status.
net::awaitable<void> jsonError(net::Exchange& ex, int status, std::string_view text);
// OpenAI-style {"error": {"message": ..., "type": ...}}; `type` left out when empty.
std::string openaiError(std::string_view message, std::string_view type);

}  // namespace ombrix::router
