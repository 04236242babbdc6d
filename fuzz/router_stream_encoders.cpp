// Upstream event streams of either kind, cut into arbitrary pieces, through every client
// surface's stream encoder as the relay drives them (an error ends a stream with the
// encoder's error event, the end of the body with its end). Input: one byte choosing the
// upstream kind (low bit) and the piece size (the rest), then the upstream's body.
//
// No step throws; the deltas do not depend on where the body was cut; and each client
// gets its protocol's grammar: every event "data:" (with "event:" where the protocol names
// events) carrying JSON written by our writer, Anthropic and Responses events named as
// their `type`, Responses events numbered from 0 with every item announced before use,
// Anthropic blocks opened before their deltas and closed once, and a Gemini array stream
// one JSON array.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

using ombrix::fuzz::check;
namespace bj = boost::json;
namespace wire = ombrix::router::wire;

namespace {

std::unique_ptr<wire::StreamDecoder> decoderFor(bool gemini) {
    if (!gemini) return wire::openai::streamDecoder();
    auto n = std::make_shared<int>(0);
    return wire::gemini::streamDecoder([n] { return "call_" + std::to_string(++*n); });
}

// The body fed in pieces of `piece` bytes (0: whole), then ended: every delta in order, and
// where each feed's (or the end's) deltas stop.
struct Fed {
    wire::Deltas deltas;
    std::vector<std::size_t> stops;
    bool failed = false;
};
Fed feed(bool gemini, std::string_view body, std::size_t piece) {
    auto decoder = decoderFor(gemini);
    // Small, so a fuzzer reaches the limits; the relay's are larger but work alike.
    decoder->limit(4096);
    Fed out;
    if (piece == 0) piece = body.size() + 1;
    for (std::size_t pos = 0; pos < body.size() && !decoder->failed(); pos += piece) {
        decoder->feed(body.substr(pos, piece), out.deltas);
        out.stops.push_back(out.deltas.size());
    }
    if (!decoder->failed()) decoder->end(out.deltas);
    out.stops.push_back(out.deltas.size());
    out.failed = decoder->failed();
    return out;
}

// Equal apart from the id of a tool call, which a decoder makes up afresh (at random) for
// a call the upstream sent without one.
bool same(const wire::Delta& a, const wire::Delta& b) {
    return a.kind == b.kind && a.text == b.text && a.index == b.index && a.name == b.name && a.finish == b.finish &&
           a.usage.present == b.usage.present && a.usage.input == b.usage.input && a.usage.output == b.usage.output &&
           a.usage.cachedInput == b.usage.cachedInput && a.usage.reasoningOutput == b.usage.reasoningOutput;
}

// The client bytes of one stream, as the relay writes them: each feed's deltas encoded
// together, an error ending the stream with the error event, the body's end with `end`.
std::string drive(wire::StreamEncoder& encoder, const Fed& fed) {
    std::string out;
    bool finished = false;
    for (const auto& d : fed.deltas) finished = finished || d.kind == wire::Delta::Kind::finish;
    std::size_t from = 0;
    for (std::size_t i = 0; i < fed.stops.size(); ++i) {
        const bool last = i + 1 == fed.stops.size();
        wire::Deltas batch(fed.deltas.begin() + static_cast<std::ptrdiff_t>(from),
                           fed.deltas.begin() + static_cast<std::ptrdiff_t>(fed.stops[i]));
        from = fed.stops[i];
        const wire::Delta* error = nullptr;
        for (const auto& d : batch) {
            if (d.kind == wire::Delta::Kind::error) error = &d;
        }
        out += encoder.encode(batch);
        if (error != nullptr) return out + encoder.fail(error->text);
        if (last) return out + (finished ? encoder.end() : encoder.fail("cut"));
    }
    return out;
}

struct Event {
    std::string name;
    bj::object data;
    bool done = false;  // "data: [DONE]"
};

// Splits an event stream into events, checking each is "event:" (when `named`) and one
// "data:" line of JSON written by our writer (or [DONE] where `doneAllowed`).
std::vector<Event> events(std::string_view stream, bool named, bool doneAllowed, const char* surface) {
    std::vector<Event> out;
    for (std::size_t pos = 0; pos < stream.size();) {
        auto end = stream.find("\n\n", pos);
        check(end != std::string_view::npos, "event without its blank line", surface);
        std::string_view event = stream.substr(pos, end - pos);
        pos = end + 2;
        Event e;
        if (named) {
            check(event.substr(0, 7) == "event: ", "event without its name", event);
            auto nl = event.find('\n');
            check(nl != std::string_view::npos, "event without data", event);
            e.name = std::string(event.substr(7, nl - 7));
            event.remove_prefix(nl + 1);
        }
        check(event.substr(0, 6) == "data: ", "event without data", event);
        auto payload = event.substr(6);
        check(payload.find('\n') == std::string_view::npos, "data over several lines", event);
        if (payload == "[DONE]") {
            check(doneAllowed, "[DONE] where the protocol has none", surface);
            e.done = true;
        } else {
            check(ombrix::fuzz::writtenByOurWriter(payload), "data not written by our writer", payload);
            auto v = ombrix::fuzz::strictParse(payload);
            check(v->is_object(), "data is no object", payload);
            e.data = v->as_object();
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string_view typeOf(const bj::object& o) {
    const auto* t = o.if_contains("type");
    return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

std::int64_t indexOf(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    check(v != nullptr && v->is_int64(), "event without its index", ombrix::json::write(bj::value(o)));
    return v->as_int64();
}

void checkOpenAI(const std::string& stream) {
    auto all = events(stream, false, true, "OpenAI");
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].done) check(i + 1 == all.size(), "[DONE] before the end", stream);
    }
}

void checkAnthropic(const std::string& stream) {
    auto all = events(stream, true, false, "Anthropic");
    check(!all.empty(), "Anthropic stream without events");
    check(all.front().name == "message_start" || all.front().name == "error", "Anthropic stream not opened", stream);
    std::set<std::int64_t> open, closed;
    for (const auto& e : all) {
        check(typeOf(e.data) == e.name, "Anthropic event named apart from its type", stream);
        if (e.name == "content_block_start") {
            const auto i = indexOf(e.data, "index");
            check(!open.count(i) && !closed.count(i), "Anthropic block opened twice", stream);
            open.insert(i);
        } else if (e.name == "content_block_delta") {
            check(open.count(indexOf(e.data, "index")) == 1, "Anthropic delta outside its block", stream);
        } else if (e.name == "content_block_stop") {
            const auto i = indexOf(e.data, "index");
            check(open.erase(i) == 1, "Anthropic block closed but not open", stream);
            closed.insert(i);
        }
    }
    const auto& last = all.back().name;
    check(last == "message_stop" || last == "error", "Anthropic stream not ended", stream);
    if (last == "message_stop") check(open.empty(), "Anthropic block left open", stream);
}

void checkGeminiEvents(const std::string& stream) { events(stream, false, false, "Gemini"); }

void checkGeminiArray(const std::string& stream) {
    auto v = ombrix::fuzz::strictParse(stream);
    check(v && v->is_array(), "Gemini array stream is no JSON array", stream);
    for (const auto& piece : v->as_array()) check(piece.is_object(), "Gemini array piece is no object", stream);
}

void checkResponses(const std::string& stream) {
    auto all = events(stream, true, false, "Responses");
    check(!all.empty(), "Responses stream without events");
    check(all.front().name == "response.created", "Responses stream not opened by response.created", stream);
    std::set<std::int64_t> announced;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = all[i];
        check(typeOf(e.data) == e.name, "Responses event named apart from its type", stream);
        check(indexOf(e.data, "sequence_number") == static_cast<std::int64_t>(i), "Responses event out of sequence",
              stream);
        if (e.name == "response.output_item.added") {
            check(announced.insert(indexOf(e.data, "output_index")).second, "Responses item announced twice", stream);
        } else if (e.data.contains("output_index")) {
            check(announced.count(indexOf(e.data, "output_index")) == 1, "Responses event before its item", stream);
        }
    }
    const auto& last = all.back().name;
    check(last == "response.completed" || last == "response.incomplete" || last == "response.failed",
          "Responses stream not ended", stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool gemini = (data[0] & 1) != 0;
    const std::size_t piece = data[0] >> 1;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const Fed whole = feed(gemini, body, 0);
        const Fed cut = feed(gemini, body, piece);
        check(whole.failed == cut.failed, "a cut changed whether the stream failed", body);
        // Where the deltas of an event fall between feeds may change; what they are may not.
        std::vector<const wire::Delta*> a, b;
        for (const auto& d : whole.deltas) a.push_back(&d);
        for (const auto& d : cut.deltas) b.push_back(&d);
        // Both lists of deltas, from the first that differs.
        auto describe = [&](std::size_t i) {
            std::string out = "at " + std::to_string(i) + ", whole then cut:";
            for (const auto* list : {&a, &b}) {
                out += "\n ";
                for (std::size_t j = i; j < list->size(); ++j) {
                    const auto& d = *(*list)[j];
                    out += " [" + std::to_string(static_cast<int>(d.kind)) + " " + d.text + "]";
                }
            }
            return out;
        };
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            check(i < a.size() && i < b.size() && same(*a[i], *b[i]), "a cut changed the deltas", describe(i));
        }

        auto openai = wire::openai::streamEncoder("fuzz-model");
        checkOpenAI(drive(*openai, cut));
        auto anthropic = wire::anthropic::streamEncoder();
        checkAnthropic(drive(*anthropic, cut));
        auto geminiEvents = wire::gemini::streamEncoder(false);
        checkGeminiEvents(drive(*geminiEvents, cut));
        auto geminiArray = wire::gemini::streamEncoder(true);
        checkGeminiArray(drive(*geminiArray, cut));
        auto n = std::make_shared<int>(0);
        wire::responses::AnswerInfo info{
            "resp_fuzz", "fuzz-model", 1700000000, [n] { return std::to_string(++*n); }, {}};
        auto responses = wire::responses::streamEncoder(std::move(info));
        checkResponses(drive(*responses, cut));
    } catch (...) {
        ombrix::fuzz::fail("stream conversion threw");
    }
    return 0;
}
