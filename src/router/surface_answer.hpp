// How the Anthropic and Gemini surfaces shape a complete answer for their clients: the
// Gemini answer form of an OpenAI chat completion, and the event streams that deliver one
// complete answer to a client that asked for a stream.
//
// Pure text to text, no store and no network. Every object written here has its members in
// byte order of their names.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::router {

// OpenAI chat completion → Gemini generateContent answer: the first choice's text as
// candidates[0].content.parts[0].text with role "model", finishReason mapped back
// ("length" → "MAX_TOKENS", "content_filter" → "SAFETY", otherwise "STOP") and usageMetadata.
// A body that is not a chat completion, or has no choices, is given back unchanged.
std::string openAIToGeminiAnswer(std::string_view body);

// The event stream that carries one complete Anthropic message (the output of
// openAIToAnthropic): message_start, content_block_start, content_block_delta with the
// whole text, content_block_stop, message_delta with the stop reason and usage,
// message_stop. A body that is not such a message becomes one `error` event whose message
// is the body's text, so a streaming client reports it instead of reading nothing.
std::string anthropicEventStream(std::string_view message);

// One server-sent event holding `payload` as its data. JSON text is written on one line;
// any other text keeps its lines, each as a "data:" line of the same event.
std::string sseEvent(std::string_view payload);

// True when the action of a Gemini model route asks for a streamed answer
// ("models/x:streamGenerateContent" and the like).
bool geminiActionStreams(std::string_view modelAction);

}  // namespace ombrix::router
