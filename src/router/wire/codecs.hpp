// One codec per wire format: request decode and encode, answer decode and encode, and an
// event-stream decoder and encoder written as state machines over bytes in, events out.
// The Responses API, a client-side codec only, has its own header (wire/responses.hpp).
//
// A decoded request notes whether it is `plain`: whether it carries only what the first
// conversions of the surfaces read (text, images, system text, max_tokens, no stream) and
// sampling settings. Plain requests keep taking those conversions (surface_convert.hpp),
// with the sampling settings added (withSampling), so a request without them keeps its
// exact bytes; every other request goes through the model.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "router/wire/chat.hpp"

namespace ombrix::router::wire {

struct Decoded {
    Request request;
    bool plain = false;
};
using DecodeResult = std::variant<Decoded, DecodeError>;

// Upstream-side limits of one encode.
struct EncodeOptions {
    std::string model;              // the model name the upstream knows
    std::int64_t maxOutput = 0;     // the model's output limit; 0 when the catalog gives none
};

// An OpenAI chat body or a Gemini request body with the request's temperature, top_p,
// stop sequences and max tokens added where the body has none; unchanged when the request
// has nothing to add.
std::string withSampling(std::string openAIBody, const Request& req);
std::string withGeminiSampling(std::string geminiBody, const Request& req);

// The max_tokens to send: the asked value held at the model's limit.
std::optional<std::int64_t> clampedMaxTokens(std::optional<std::int64_t> asked, std::int64_t maxOutput);
// A Gemini request body with its maxOutputTokens held at `maxOutput` (0: no limit);
// unchanged, byte for byte, when it is within the limit.
std::string withGeminiOutputBound(std::string geminiBody, std::int64_t maxOutput);

// A stream decoder: upstream event-stream bytes in, deltas out, each event's deltas ended by
// a boundary. `failed` once the stream turned out malformed or reported an error (the error
// delta has then been given out, and nothing after it is read). Each wire format says only
// what one event means (`take`).
class StreamDecoder {
public:
    virtual ~StreamDecoder() = default;
    bool feed(std::string_view bytes, Deltas& out);
    void end(Deltas& out);  // the upstream's end of body
    bool failed() const { return failed_; }

protected:
    // One complete event; called only while the stream has not failed.
    virtual void take(const EventReader::Event& e, Deltas& out) = 0;
    void fail(Deltas& out, std::string message);

private:
    void takeEvent(const EventReader::Event& e, Deltas& out);
    EventReader reader_;
    std::vector<EventReader::Event> events_;
    bool failed_ = false;
};

// A stream encoder: deltas in, client bytes out. `end` closes the stream once the upstream
// finished; `fail` ends it with the protocol's error event.
class StreamEncoder {
public:
    virtual ~StreamEncoder() = default;
    // The deltas of any number of upstream events, each ended by a boundary (the last
    // boundary may be missing); each event's deltas are converted together.
    std::string encode(const Deltas& deltas);
    virtual std::string end() = 0;
    virtual std::string fail(std::string_view message) = 0;
    // An event that tells a waiting client the stream is alive; empty where the protocol
    // has none or the stream has not begun.
    virtual std::string keepAlive() { return {}; }

protected:
    virtual std::string encodeEvent(const Deltas& event) = 0;
};

namespace openai {
DecodeResult decodeRequest(std::string_view body);
// The chat request for an openai-kind upstream; a stream asks for usage as well.
std::string encodeRequest(const Request& req, const EncodeOptions& opts);
// A chat completion; nullopt when the body is not one.
std::optional<Answer> decodeAnswer(std::string_view body);
std::string encodeAnswer(const Answer& a, std::string_view model);
std::unique_ptr<StreamDecoder> streamDecoder();
std::unique_ptr<StreamEncoder> streamEncoder(std::string model);
}  // namespace openai

// No upstream speaks Anthropic Messages, so this codec has the client side only.
namespace anthropic {
DecodeResult decodeRequest(std::string_view body);
// Message `id` and `model` are fixed ("msg_ombrix", "ombrix"); tool-use ids carry "toolu_".
std::string encodeAnswer(const Answer& a);
std::unique_ptr<StreamEncoder> streamEncoder();
// The id a tool call carries toward an Anthropic client: "toolu_" and a fresh random part,
// whatever the upstream's id was.
std::string toolUseId(std::string_view upstreamId);
}  // namespace anthropic

namespace gemini {
// `model` comes from the path, not the body.
DecodeResult decodeRequest(std::string_view body, std::string_view model);
std::string encodeRequest(const Request& req, const EncodeOptions& opts);
// Calls without an id get one from `ids`.
std::optional<Answer> decodeAnswer(std::string_view body, const IdSource& ids);
std::string encodeAnswer(const Answer& a);
std::unique_ptr<StreamDecoder> streamDecoder(IdSource ids);
// alt=sse events, or the pieces of one JSON array when `array`.
std::unique_ptr<StreamEncoder> streamEncoder(bool array);
// The thinking budget for a reasoning effort; nullopt for an effort it does not know.
std::optional<std::int64_t> thinkingBudget(std::string_view effort);
}  // namespace gemini

}  // namespace ombrix::router::wire
