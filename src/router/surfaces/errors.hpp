// What a client hears when a relay ends without an answer, in each surface's own error
// shape: the router's words, naming the model and provider that refused, followed by the
// upstream's own message.
#pragma once

#include <string>
#include <string_view>

#include "router/relay/engine.hpp"

namespace ombrix::router {

// The message: "上游 %s@%s 返回错误: %s" around the relay's text when an upstream refused
// the request itself, else the relay's text (no candidate, every candidate failed).
std::string relayErrorMessage(const RelayResult& r);

// The error bodies of the surfaces. OpenAI: {"error":{"message","type","code"}} with type
// "ombrix_upstream_error" or "ombrix_route_error". Anthropic: {"type":"error","error":
// {"type","message"}} with the type of the status. Gemini: {"error":{"code","message",
// "status"}} with the status of the code.
std::string openAIRelayError(const RelayResult& r);
std::string anthropicRelayError(const RelayResult& r);
std::string geminiRelayError(const RelayResult& r);

// Anthropic's error type and Gemini's status for an HTTP status.
// The error bodies of the Anthropic and Gemini APIs, for the router's own refusals too.
std::string anthropicError(std::string_view message, std::string_view type);
std::string geminiError(int code, std::string_view message, std::string_view status);

std::string_view anthropicErrorType(int status);
std::string_view geminiErrorStatus(int status);

}  // namespace ombrix::router
