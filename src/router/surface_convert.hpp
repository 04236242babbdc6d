// Pure wire conversions between the client protocols, the OpenAI-style body the relay
// speaks, and the Gemini generateContent format of gemini-kind upstreams.
//
// No store, no network: each function maps text to text and may run on any thread.
// Every object written here has its members in byte order of their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::router {

// OpenAI chat request → Gemini generateContent body. Never fails: a body that cannot be
// read (not JSON, or a member of the wrong type) gives "{}".
std::string openAIToGemini(std::string_view body);

// Gemini answer → OpenAI chat completion naming `model`. A body that is not a Gemini answer
// (undecodable, or without candidates) is given back unchanged.
std::string geminiToOpenAI(std::string_view body, std::string_view model);

// Anthropic Messages request → OpenAI chat request with exactly model, messages,
// max_tokens and stream (always false). nullopt when the body is not an Anthropic request.
std::optional<std::string> anthropicToOpenAI(std::string_view body);

// OpenAI chat completion → Anthropic message (first choice only). A body that is not a chat
// completion, or has no choices, is given back unchanged.
std::string openAIToAnthropic(std::string_view body);

// The total of two token counts reported by an upstream, held at the 64-bit limits where
// the sum of the reported numbers would not fit.
std::int64_t tokenTotal(std::int64_t a, std::int64_t b);

// The model named by the Gemini route's path parameter ("models/x:generateContent" → "x",
// "qwen/qwen3-coder:free:generateContent" → "qwen/qwen3-coder:free"). Empty when the
// parameter names none.
std::string geminiModelName(std::string_view modelAction);
// The action of that parameter ("generateContent"); empty when there is none.
std::string geminiAction(std::string_view modelAction);

// Gemini generateContent request of a client → OpenAI chat request for `model` with
// messages and stream false. Lenient: a body that is not JSON gives no messages, and a
// member of the wrong type counts as absent. generationConfig is not carried over.
std::string geminiRequestToOpenAI(std::string_view body, std::string_view model);

// What a gemini-kind event stream has told the client so far.
struct GeminiStreamState {
    bool roleSent = false;  // the first chunk carries role "assistant"
};

// One Gemini streaming event (the JSON after "data: ") → one OpenAI chat.completion.chunk.
// The first chunk carries the role; a chunk whose candidate has a finishReason carries the
// mapped finish_reason (else null) and, when the event has usageMetadata, the usage.
// nullopt when the event is not a Gemini answer chunk; `state` is then left unchanged.
std::optional<std::string> geminiChunkToOpenAI(std::string_view event, std::string_view model,
                                               GeminiStreamState& state);

}  // namespace ombrix::router
