// One codec per wire format: request decode and encode, answer decode and encode, and an
// event-stream decoder and encoder written as state machines over bytes in, events out.
// The Responses API, a client-side codec only, has its own header (wire/responses.hpp).
//
// Every client surface meets every upstream kind here: a request is decoded by its surface's
// codec and encoded by the upstream kind's, an answer the other way round. A request that
// is a plain chat (Request::plain) is read and written in the plain-chat form, whose bytes
// are fixed; every other request takes the general form.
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
    Request request;  // request.plain tells a plain chat
};
using DecodeResult = std::variant<Decoded, DecodeError>;

// Upstream-side limits of one encode.
struct EncodeOptions {
    std::string model;           // the model name the upstream knows
    std::int64_t maxOutput = 0;  // the model's output limit; 0 when the catalog gives none
};

// The max_tokens to send: the asked value held at the model's limit.
std::optional<std::int64_t> clampedMaxTokens(std::optional<std::int64_t> asked, std::int64_t maxOutput);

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
    // The most bytes one event may hold, and the most text (answer, reasoning, tool call
    // arguments) the whole stream may carry: past either the stream fails, so no encoder
    // that gathers an answer grows without bound. The whole-body limit of an answer.
    void limit(std::size_t bytes) {
        limit_ = bytes;
        reader_.limit(bytes);
    }

protected:
    // One complete event; called only while the stream has not failed.
    virtual void take(const EventReader::Event& e, Deltas& out) = 0;
    void fail(Deltas& out, std::string message);

private:
    void takeEvent(const EventReader::Event& e, Deltas& out);
    void joinHalves(Deltas& out, std::size_t first);
    EventReader reader_;
    // The first half of a character (a UTF-16 high surrogate, as three bytes) that ended the
    // text of the last event, held until the next text of the same kind tells whether its
    // other half follows; `halfOf` is the delta it was cut from.
    std::string half_;
    Delta halfOf_;
    std::vector<EventReader::Event> events_;
    std::size_t limit_ = EventReader::kDefaultEventLimit;
    std::size_t carried_ = 0;  // text given out so far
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
// What keeps a request from an openai-kind upstream (audio other than inline wav or mp3),
// as the refusal's text; nullopt when it can be sent.
std::optional<std::string> unsendable(const Request& req);
// The chat request for an openai-kind upstream; a stream asks for usage as well.
std::string encodeRequest(const Request& req, const EncodeOptions& opts);
// A chat completion; nullopt when the body is not one.
std::optional<Answer> decodeAnswer(std::string_view body);
// A chat completion read as a plain chat's answer, strictly: every choice an object whose
// message has text content (or none), text members of the right types, integer token
// counts; the first choice's text and finish reason. nullopt for any other body, which a
// client then gets as it came.
std::optional<Answer> decodePlainAnswer(std::string_view body);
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
// The usage of a generateContent answer or stream event (its usageMetadata): thinking
// tokens count as output. Not present when the answer has none.
Usage usageOf(const boost::json::object& answer);
// A generateContent answer read as a plain chat's answer, strictly: at least one candidate,
// every candidate with text parts only and a text finishReason, integer token counts; the
// first candidate's text joined. nullopt for any other body.
std::optional<Answer> decodePlainAnswer(std::string_view body);
std::string encodeAnswer(const Answer& a);
std::unique_ptr<StreamDecoder> streamDecoder(IdSource ids);
// alt=sse events, or the pieces of one JSON array when `array`.
std::unique_ptr<StreamEncoder> streamEncoder(bool array);
// The thinking budget for a reasoning effort; nullopt for an effort it does not know.
std::optional<std::int64_t> thinkingBudget(std::string_view effort);
}  // namespace gemini

}  // namespace ombrix::router::wire
