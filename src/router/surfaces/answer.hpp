// How the client surfaces deliver one complete answer to a client that asked for a stream.
//
// Pure text to text, no store and no network. Every object written here has its members in
// byte order of their names.
#pragma once

#include <string>
#include <string_view>

#include "router/relay/select.hpp"

namespace ombrix::router {

// An upstream's whole answer as each client surface gives it: an OpenAI chat completion
// (for a gemini-kind upstream; an openai-kind answer is one already), an Anthropic message,
// that message as an event stream, and a Gemini answer (a gemini-kind answer is one
// already). An answer that reads neither as a plain chat's answer nor as more than text
// is given as it came; as an event stream it becomes one `error` event.
std::string openAIAnswerOf(std::string body, const Upstream& up);
std::string anthropicMessageOf(std::string body, const Upstream& up);
std::string anthropicEventsOf(std::string body, const Upstream& up);
std::string geminiAnswerOf(std::string body, const Upstream& up);

// The event stream that carries one complete Anthropic message (anthropic::encodeAnswer): message_start,
// content_block_start, content_block_delta with the whole text, content_block_stop, message_delta with the stop reason
// and usage, message_stop. A body that is not such a message becomes one `error` event whose message is the body's
// text, so a streaming client reports it instead of reading nothing.
std::string anthropicEventStream(std::string_view message);

// One server-sent event holding `payload` as its data. JSON text is written on one line;
// any other text keeps its lines, each as a "data:" line of the same event.
std::string sseEvent(std::string_view payload);

}  // namespace ombrix::router
