/*
 * Builds the error bodies that the OpenAI, Anthropic and Gemini surfaces send, both for a failed
 * relay and for the router's own refusals. relayErrorMessage supplies the text: when the result
 * names a provider, the upstream's words are framed with model and provider. Each surface's
 * function wraps that text in its own JSON shape, with a type, status or code derived from the
 * HTTP status or the relay result.
 */
#include "router/surfaces/errors.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace ombrix::router {

namespace {

// An upstream refused this request (rather than the router finding no one to answer it).
bool refusedUpstream(const RelayResult& r) { return !r.up.ProviderID.empty(); }

}  // namespace

// Dereferences r.error, so callers must pass a result whose error is set.
std::string relayErrorMessage(const RelayResult& r) {
    const std::string& text = *r.error;
    if (refusedUpstream(r)) return fmt::format("上游 {}@{} 返回错误: {}", r.up.ModelID, r.up.ProviderID, text);
    return text;
}

// The code is chosen in order: model_not_found for an unrouted request, overriding any upstream
// code. Next comes the upstream's own code, and only when that is empty, upstream_error or
// no_upstream depending on whether a provider answered.
std::string openAIRelayError(const RelayResult& r) {
    std::string code = r.upstreamCode;
    if (r.unrouted) code = "model_not_found";
    else if (code.empty()) code = refusedUpstream(r) ? "upstream_error" : "no_upstream";
    json::Writer w;
    w.beginObject()
        .key("error")
        .beginObject()
        .key("message")
        .value(relayErrorMessage(r))
        .key("type")
        .value(refusedUpstream(r) ? "ombrix_upstream_error" : "ombrix_route_error")
        .key("code")
        .value(code)
        .endObject()
        .endObject();
    return w.take();
}

// Statuses not listed fall back by range: 422 gives invalid_request_error, while 500 or 502 give
// api_error.
std::string_view anthropicErrorType(int status) {
    switch (status) {
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 504: return "timeout_error";
    case 529: return "overloaded_error";
    default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
    }
}

// 410 reads as NOT_FOUND like 404, and 502 and 503 share UNAVAILABLE. Unlisted statuses fall back
// by range: 418 gives INVALID_ARGUMENT, 500 gives INTERNAL.
std::string_view geminiErrorStatus(int status) {
    switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 402: return "FAILED_PRECONDITION";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 410: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 501: return "UNIMPLEMENTED";
    case 502:
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return status >= 400 && status < 500 ? "INVALID_ARGUMENT" : "INTERNAL";
    }
}

// Produces {"error":{"message","type"},"type":"error"}, with the nested error written before the
// outer type.
std::string anthropicError(std::string_view message, std::string_view type) {
    json::Writer w;
    w.beginObject()
        .key("error")
        .beginObject()
        .key("message")
        .value(message)
        .key("type")
        .value(type)
        .endObject()
        .key("type")
        .value("error")
        .endObject();
    return w.take();
}

std::string geminiError(int code, std::string_view message, std::string_view status) {
    json::Writer w;
    w.beginObject()
        .key("error")
        .beginObject()
        .key("code")
        .value(code)
        .key("message")
        .value(message)
        .key("status")
        .value(status)
        .endObject()
        .endObject();
    return w.take();
}

std::string anthropicRelayError(const RelayResult& r) {
    return anthropicError(relayErrorMessage(r), anthropicErrorType(r.status));
}

// The Gemini body's code is the HTTP status itself, and its status word is mapped from that same
// number.
std::string geminiRelayError(const RelayResult& r) {
    return geminiError(r.status, relayErrorMessage(r), geminiErrorStatus(r.status));
}

}  // namespace ombrix::router
