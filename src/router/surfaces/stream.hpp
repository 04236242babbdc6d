// Streams an upstream answer to a client in the client's own protocol, event by event:
// the upstream kind's stream decoder feeds the client codec's stream encoder, and every
// upstream event leaves for the client as soon as it is converted.
#pragma once

#include <chrono>
#include <string>

#include "net/client.hpp"
#include "net/exchange.hpp"
#include "router/relay/engine.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router {

// How a streamed reply is written for one client protocol.
struct StreamShape {
    // "text/event-stream; charset=utf-8", or "application/json" for a JSON array stream
    const char* contentType;
    // The whole reply built from one complete answer, for an upstream that answered a
    // stream request with a plain JSON body.
    std::string (*whole)(std::string body, const Upstream& up);
    // Once the client has the stream, the longest it waits without a byte while the
    // upstream is silent: then the encoder's keep-alive event goes out. Zero: never.
    std::chrono::milliseconds keepAliveEvery{0};
};

// How long an Anthropic client waits for a ping while the upstream says nothing.
inline constexpr std::chrono::milliseconds kAnthropicPingEvery{10000};

// Nothing is written before the first upstream event that carries content: an upstream
// that answers 200 and then an error event, a malformed stream or nothing at all gives
// `retry`, so the relay moves on. Once the client has a byte, a broken upstream ends the
// reply with the encoder's error event and gives `broken`.
net::awaitable<WriteOutcome> pumpStream(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                        wire::StreamEncoder& encoder, const StreamShape& shape, std::size_t maxWhole);

// The stream decoder for an upstream kind.
std::unique_ptr<wire::StreamDecoder> upstreamDecoder(const Upstream& up);
// An upstream's complete answer as the conversation's answer; nullopt when it is not one.
std::optional<wire::Answer> upstreamAnswer(std::string_view body, const Upstream& up);
// True when the answer holds more than text (tool calls, reasoning), which the plain-chat
// reading of an answer does not read.
bool beyondText(const wire::Answer& a);
// An upstream's whole answer as the answer to give a client: the general reading where it
// holds more than text, else the plain-chat reading. nullopt when it is neither, and the
// client then gets the body as it came.
std::optional<wire::Answer> clientAnswer(std::string_view body, const Upstream& up);

}  // namespace ombrix::router
