/*
 * Decides what the failover loop does with each upstream answer, and how long an endpoint at fault
 * is held out. classifyAnswer settles most cases by status alone. For 400, 413 and 422 it reads
 * the body with readUpstreamError, which gathers a message and the codes from the usual error
 * envelopes, and limitForm then matches them against the kForms rows. A 400 or 422 that matches no
 * row is treated as the request's own fault. classifyBreak covers failures found after a 2xx, and
 * holdReason and holdSeconds turn a Hold into what a quarantine stores. Nothing here keeps state
 * between calls.
 */
#include "router/relay/classify.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace ombrix::router {
namespace {

namespace bj = boost::json;

// The forms, one row each. A row's example is a body as the provider sends it; the
// classification's test runs every example through classifyAnswer.
constexpr std::array<RecognisedForm, 27> kForms{{
    // Codes and types (OpenAI and the OpenAI-compatible free tiers: Groq, Cerebras, OpenRouter).
    {"context_length_exceeded", "", Hold::transient, 400,
     R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9113 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})"},
    {"model_not_found", "", Hold::modelWithdrawn, 400,
     R"({"error":{"message":"The model `gpt-4-32k` does not exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
    {"model_decommissioned", "", Hold::modelWithdrawn, 400,
     R"({"error":{"message":"The model `mixtral-8x7b-32768` has been decommissioned and is no longer supported.","type":"invalid_request_error","code":"model_decommissioned"}})"},
    {"unsupported_parameter", "", Hold::transient, 400,
     R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.","type":"invalid_request_error","param":"max_tokens","code":"unsupported_parameter"}})"},
    {"unsupported_value", "", Hold::transient, 400,
     R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.2 with this model. Only the default (1) value is supported.","type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})"},
    // Anthropic `error.type`.
    {"request_too_large", "", Hold::transient, 413,
     R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum allowed number of bytes."}})"},
    {"not_found_error", "", Hold::modelWithdrawn, 400,
     R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-2.0"}})"},
    // Gemini `status`.
    {"NOT_FOUND", "", Hold::modelWithdrawn, 400,
     R"({"error":{"code":400,"message":"models/gemini-1.0-pro is not found for API version v1beta, or is not supported for generateContent.","status":"NOT_FOUND"}})"},
    {"FAILED_PRECONDITION", "", Hold::keyRejected, 400,
     R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})"},
    // Messages.
    {"", "api key not valid", Hold::keyRejected, 400,
     R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com"}]}})"},
    {"", "api key expired", Hold::keyRejected, 400,
     R"({"error":{"code":400,"message":"API key expired. Please renew the API key.","status":"INVALID_ARGUMENT"}})"},
    {"", "exceeds the maximum number of tokens", Hold::transient, 400,
     R"({"error":{"code":400,"message":"The input token count (1048577) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})"},
    {"", "function calling is not enabled", Hold::transient, 400,
     R"({"error":{"code":400,"message":"Function calling is not enabled for models/gemma-3-27b-it","status":"INVALID_ARGUMENT"}})"},
    {"", "is not enabled for", Hold::transient, 400,
     R"({"error":{"code":400,"message":"Image input modality is not enabled for models/gemma-3-1b-it","status":"INVALID_ARGUMENT"}})"},
    {"", "does not support image", Hold::transient, 400,
     R"({"error":{"message":"This model does not support image input.","type":"invalid_request_error","code":null}})"},
    {"", "does not support tools", Hold::transient, 400,
     R"({"error":{"message":"registry.ollama.ai/library/gemma:2b does not support tools","type":"api_error","param":null,"code":null}})"},
    {"", "is not supported", Hold::transient, 400,
     R"({"error":{"message":"`tool calling` is not supported with this model","type":"invalid_request_error"}})"},
    {"", "maximum context length", Hold::transient, 400,
     R"({"object":"error","message":"Prompt contains 40012 tokens and 0 draft tokens, too large for model with 32768 maximum context length","type":"invalid_request_error","param":null,"code":null})"},
    {"", "reduce the length", Hold::transient, 400,
     R"({"message":"Please reduce the length of the messages or completion. Current length is 9120 while limit is 8192","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"})"},
    {"", "context length", Hold::transient, 422,
     R"({"error":{"message":"Input validation error: `inputs` tokens + `max_new_tokens` must be <= 8192. Given: 9000 `inputs` tokens and 1024 `max_new_tokens`; exceeds the context length","type":"validation"}})"},
    {"", "prompt is too long", Hold::transient, 400,
     R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 214315 tokens > 200000 maximum"}})"},
    {"", "too many tokens", Hold::transient, 400,
     R"({"error":{"message":"Request has too many tokens for this model.","type":"invalid_request_error"}})"},
    {"", "request too large", Hold::transient, 400,
     R"({"error":{"message":"Request too large for model `llama3-8b-8192` in organization `org_01` on tokens per minute (TPM): Limit 6000, Requested 9410, please reduce your message size and try again.","type":"tokens","code":"rate_limit_exceeded"}})"},
    {"", "no endpoints found", Hold::transient, 400,
     R"({"error":{"message":"No endpoints found that support tool use. To learn more about provider routing, visit: https://openrouter.ai/docs/provider-routing","code":400}})"},
    {"", "is not a valid model id", Hold::modelWithdrawn, 400,
     R"({"error":{"message":"google/gemini-exp-1121:free is not a valid model ID","code":400},"user_id":"user_1"})"},
    {"", "does not exist or you do not have access", Hold::modelWithdrawn, 400,
     R"({"error":{"message":"The model `llama-3.9-8b` does not exist or you do not have access to it.","type":"invalid_request_error"}})"},
    {"", "invalid model", Hold::modelWithdrawn, 400,
     R"({"object":"error","message":"Invalid model: mistral-tiny-2312","type":"invalid_model","param":null,"code":"1500"})"},
}};

// A text member of `o`, or "" (a number is written out: OpenRouter's `code` is one).
std::string member(const bj::object& o, std::string_view key) {
    // Numbers stored as int64 come back in decimal, so {"code":400} gives "400"; other kinds, such
    // as null, bool or double, give "".
    const auto* v = o.if_contains(key);
    if (v == nullptr) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    return {};
}

// Cuts `s` to at most `limit` bytes, never inside a UTF-8 sequence.
std::string bounded(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return std::string(s);
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n)) + "…";
}

std::string_view trimmed(std::string_view s) {
    // Only space, tab, CR and LF are trimmed.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool containsFold(std::string_view hay, std::string_view needle) {
    // An empty needle never matches. Each window of the needle's length is compared with
    // text::equalFold.
    if (needle.empty() || hay.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (text::equalFold(hay.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

// Rows are tried in table order and the first hit wins, so the order decides the hold. A body with
// status NOT_FOUND whose message also says "is not supported" meets the NOT_FOUND row first and is
// held as model withdrawn, not transient. On no hit, hold keeps the caller's value.
bool limitForm(const UpstreamError& e, Hold& hold) {
    for (const auto& f : kForms) {
        const bool hit = f.code.empty() ? containsFold(e.message, f.phrase)
                                        : (text::equalFold(e.code, f.code) || text::equalFold(e.type, f.code) ||
                                           text::equalFold(e.status, f.code));
        if (hit) {
            hold = f.hold;
            return true;
        }
    }
    return false;
}

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const RecognisedForm> recognisedForms() { return kForms; }

UpstreamError readUpstreamError(std::string_view body) {
    UpstreamError out;
    auto v = json::parse(body);
    // Gemini sometimes wraps its error in a one-element array.
    if (v && v->is_array() && !v->get_array().empty()) v = bj::value(v->get_array()[0]);
    if (v && v->is_object()) {
        const auto& top = v->get_object();
        const bj::object* err = nullptr;
        // error may be an object, whose members are then read, or a plain string that becomes the
        // message.
        if (const auto* e = top.if_contains("error")) {
            if (e->is_object()) err = &e->get_object();
            else if (e->is_string()) out.message = std::string(e->get_string());
        }
        const bj::object& o = err ? *err : top;
        // The message is looked up in order: the error string, the error object's message, the
        // top-level message, then the top-level detail.
        if (out.message.empty()) out.message = member(o, "message");
        if (out.message.empty()) out.message = member(top, "message");
        if (out.message.empty()) out.message = member(top, "detail");
        // code falls back to the top level as well; type and status are read only from the error
        // object, or from the top when there is none.
        out.code = member(o, "code");
        if (out.code.empty()) out.code = member(top, "code");
        out.type = member(o, "type");
        if (out.type == "error") out.type.clear();  // Anthropic's envelope, not a kind of error
        out.status = member(o, "status");
        // A JSON body without a message says nothing a person could read.
        out.message = bounded(trimmed(out.message), kUpstreamMessageLimit);
        return out;
    }
    // Anything that is not a JSON object after unwrapping keeps its trimmed raw text, bounded, as
    // the message.
    out.message = bounded(trimmed(body), kUpstreamMessageLimit);
    return out;
}

Verdict classifyAnswer(std::optional<int> status, std::string_view body) {
    // No status means nothing arrived, which counts against the endpoint.
    if (!status) return {Next::nextCandidate, Hold::transient};
    const int s = *status;
    if (s < 300) return {Next::relay, Hold::none};
    // A redirect is a failure: relayed requests carry keys and follow none.
    if (s < 400 || s == 429 || s >= 500) return {Next::nextCandidate, Hold::transient};
    // 401, 402 and 403 point at the key, so they hold as keyRejected.
    if (s == 401 || s == 402 || s == 403) return {Next::nextCandidate, Hold::keyRejected};
    // 404 and 410 are read as the model being gone.
    if (s == 404 || s == 410) return {Next::nextCandidate, Hold::modelWithdrawn};
    // Payload too large is the endpoint's own limit, whatever its body says.
    if (s == 413) {
        // The hold stays transient unless a row names another one, such as keyRejected or
        // modelWithdrawn.
        Hold hold = Hold::transient;
        limitForm(readUpstreamError(body), hold);
        return {Next::nextCandidate, hold};
    }
    if (s == 400 || s == 422) {
        Hold hold = Hold::none;
        // No row's hold is none, so a hit always moves on with a hold.
        if (limitForm(readUpstreamError(body), hold)) return {Next::nextCandidate, hold};
    }
    // Other 4xx statuses, and 400 or 422 bodies matching no row, end the request with the upstream
    // status. For example, a 400 with code model_not_found moves on as model withdrawn, while a
    // 400 with an unknown message ends here.
    return {Next::endWithStatus, Hold::none};
}

// Only clientHasBytes decides; every Break kind gets the same transient hold.
BreakVerdict classifyBreak(Break, bool clientHasBytes) {
    // Every break is the endpoint's: before the client has a byte another candidate may
    // answer; after it, only the protocol's error event can end the reply honestly.
    if (!clientHasBytes) return {true, false, Hold::transient};
    return {false, true, Hold::transient};
}

std::string_view holdReason(Hold h) {
    switch (h) {
    case Hold::keyRejected: return "key_rejected";
    case Hold::modelWithdrawn: return "model_withdrawn";
    // none and transient give an empty reason.
    default: return "";
    }
}

std::int64_t holdSeconds(Hold h) {
    switch (h) {
    case Hold::keyRejected: return kKeyRejectedSeconds;
    case Hold::modelWithdrawn: return kModelWithdrawnSeconds;
    // none and transient get 0 here, so this function sets no timed hold for them.
    default: return 0;
    }
}

}  // namespace ombrix::router
