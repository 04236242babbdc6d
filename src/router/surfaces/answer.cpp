// The event streams that carry one complete answer to a client that asked for a stream.
#include "router/surfaces/answer.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <optional>

#include "common/json.hpp"
#include "common/json_strict.hpp"
#include "router/surfaces/stream.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router {
namespace {

namespace bj = boost::json;
using json::strict::asObject;
using json::strict::present;
using json::strict::readArray;
using json::strict::readBool;
using json::strict::readInt;
using json::strict::readObject;
using json::strict::readString;

// Writes one complete server-sent event: an "event:" line with the name, a "data:" line with the
// serialized object, and the blank line that ends the event.
void appendEvent(std::string& out, std::string_view name, const bj::object& data) {
    out.append("event: ").append(name).append("\n");
    out.append("data: ").append(json::write(data)).append("\n\n");
}

}  // namespace

// When clientAnswer reads the body, it is re-encoded as an OpenAI answer that names the upstream's
// UpModel. Otherwise the body is handed back untouched.
std::string openAIAnswerOf(std::string body, const Upstream& up) {
    auto a = clientAnswer(body, up);
    return a ? wire::openai::encodeAnswer(*a, up.UpModel) : std::move(body);
}

std::string anthropicMessageOf(std::string body, const Upstream& up) {
    auto a = clientAnswer(body, up);
    return a ? wire::anthropic::encodeAnswer(*a) : std::move(body);
}

// An answer with more than text is replayed through the streaming encoder as deltas and then
// closed with end(). Any other answer goes through anthropicEventStream, which turns an unreadable
// raw body into one error event.
std::string anthropicEventsOf(std::string body, const Upstream& up) {
    auto a = clientAnswer(body, up);
    if (a && beyondText(*a)) {
        auto encoder = wire::anthropic::streamEncoder();
        return encoder->encode(wire::deltasOf(*a)) + encoder->end();
    }
    return anthropicEventStream(a ? wire::anthropic::encodeAnswer(*a) : body);
}

std::string geminiAnswerOf(std::string body, const Upstream& up) {
    // A gemini-kind upstream already answers in Gemini's shape, so its body is returned before any
    // reading or re-encoding.
    if (up.Kind == "gemini") return body;
    auto a = clientAnswer(body, up);
    return a ? wire::gemini::encodeAnswer(*a) : std::move(body);
}

std::string anthropicEventStream(std::string_view message) {
    std::string out;
    auto v = json::parse(message);
    // msg stays null both when the text does not parse and when it parses to something other than
    // an object.
    const bj::object* msg = (v && v->is_object()) ? &v->get_object() : nullptr;
    std::string type;
    // The whole input text becomes the error's message, so a streaming client still sees what the
    // upstream sent.
    if (msg == nullptr || !readString(*msg, "type", type) || type != "message") {
        bj::object error{{"type", "api_error"}, {"message", message}};
        appendEvent(out, "error", bj::object{{"type", "error"}, {"error", std::move(error)}});
        return out;
    }

    // Text of the text blocks, in order; our own messages carry exactly one.
    std::string text;
    // Entries that are not objects, or that lack a string "text", add nothing. Every text found is
    // joined in block order.
    if (auto* blocks = readArray(*msg, "content")) {
        for (const auto& b : *blocks) {
            auto* block = asObject(b);
            std::string t;
            if (block != nullptr && readString(*block, "text", t)) text += t;
        }
    }
    // Stays JSON null unless the message holds a string stop_reason.
    bj::value stopReason = nullptr;
    if (auto* s = msg->if_contains("stop_reason"); s && s->is_string()) stopReason = s->get_string();
    // Both counts start at 0, so a message without a usage object reports zero tokens.
    std::int64_t inputTokens = 0, outputTokens = 0;
    if (auto* usage = readObject(*msg, "usage")) {
        readInt(*usage, "input_tokens", inputTokens);
        readInt(*usage, "output_tokens", outputTokens);
    }

    // message_start carries the message as it stands before any content.
    bj::object start = *msg;
    start["content"] = bj::array{};
    start["stop_reason"] = nullptr;
    start["stop_sequence"] = nullptr;
    start["usage"] = bj::object{{"input_tokens", inputTokens}, {"output_tokens", 0}};
    appendEvent(out, "message_start", bj::object{{"type", "message_start"}, {"message", std::move(start)}});
    // Exactly one text block, at index 0, is streamed, whatever number of text blocks the message
    // held.
    appendEvent(out, "content_block_start",
                bj::object{{"type", "content_block_start"},
                           {"index", 0},
                           {"content_block", bj::object{{"type", "text"}, {"text", ""}}}});
    // The entire joined text travels in this single delta.
    appendEvent(out, "content_block_delta",
                bj::object{{"type", "content_block_delta"},
                           {"index", 0},
                           {"delta", bj::object{{"type", "text_delta"}, {"text", text}}}});
    appendEvent(out, "content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", 0}});
    // Carries the stop reason and both token counts read above.
    appendEvent(out, "message_delta",
                bj::object{{"type", "message_delta"},
                           {"delta", bj::object{{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                           {"usage", bj::object{{"input_tokens", inputTokens}, {"output_tokens", outputTokens}}}});
    appendEvent(out, "message_stop", bj::object{{"type", "message_stop"}});
    return out;
}

// JSON payloads are parsed and written again, which keeps them on the single data line.
std::string sseEvent(std::string_view payload) {
    std::string out;
    if (auto v = json::parse(payload)) {
        out.append("data: ").append(json::write(*v)).append("\n\n");
        return out;
    }
    // Each line of the text is one data line; a client joins them with "\n" again. A "\r"
    // ends a line in an event stream, so it ends one here too.
    std::string line;
    // The loop runs one step past the end and treats that step as a newline, so the last line is
    // flushed. For "a\r\nb", "\r" emits "data: a", the end emits "data: b", and the final blank
    // line closes the event. An empty payload gives one empty data line.
    for (std::size_t i = 0; i <= payload.size(); ++i) {
        const bool end = i == payload.size();
        const char ch = end ? '\n' : payload[i];
        if (ch != '\r' && ch != '\n') {
            line += ch;
            continue;
        }
        // A CRLF pair counts as one line break, not two.
        if (ch == '\r' && i + 1 < payload.size() && payload[i + 1] == '\n') ++i;
        out.append("data: ").append(line).append("\n");
        line.clear();
    }
    out.append("\n");
    return out;
}

}  // namespace ombrix::router
