// OpenAI chat completions from upstreams on their way to an Anthropic client, whole and as
// an event stream, and to a Gemini client. No step throws; an answer read as a plain chat's
// becomes an Anthropic message written by our writer carrying the first choice's text,
// anything unread is handed back unchanged, the event stream is well-formed
// "event:"/"data:" text, and any payload becomes one event of data lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/surfaces/answer.hpp"
#include "router/surfaces/stream.hpp"

using ombrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    ombrix::router::Upstream up;
    up.Kind = "openai";
    std::string out, stream, gemini;
    bool plain = false;
    try {
        out = ombrix::router::anthropicMessageOf(std::string(body), up);
        stream = ombrix::router::anthropicEventsOf(std::string(body), up);
        gemini = ombrix::router::geminiAnswerOf(std::string(body), up);
        auto a = ombrix::router::clientAnswer(body, up);
        plain = a && !ombrix::router::beyondText(*a);
    } catch (...) {
        ombrix::fuzz::fail("conversion threw");
    }
    if (out != body) check(ombrix::fuzz::writtenByOurWriter(out), "message not written by our writer", out);
    if (plain) {
        const auto o = ombrix::fuzz::strictParse(out)->as_object();
        const auto& content = o.at("content").as_array();
        check(content.size() == 1, "not one content block", out);
        auto in = ombrix::json::parseObject(body);
        check(in.has_value(), "converted a body that is not an object");
        // An absent or null message or content reads as empty text.
        std::string text;
        const auto& choice = in->at("choices").as_array().at(0).as_object();
        if (auto* m = choice.if_contains("message"); m && m->is_object())
            text = ombrix::json::getString(m->get_object(), "content");
        check(ombrix::fuzz::rawReplacementChars(ombrix::json::quote(text)) ==
                  ombrix::json::quote(content.at(0).as_object().at("text").as_string()),
              "text of the first choice changed", out);
    }
    if (gemini != body)
        check(ombrix::fuzz::writtenByOurWriter(gemini), "Gemini answer not written by our writer", gemini);

    // Every event is "event: <name>\ndata: <line>\n\n"; no data line may break the framing.
    check(!stream.empty() && stream.size() >= 2 && stream.substr(stream.size() - 2) == "\n\n", "stream not ended",
          stream);
    std::size_t pos = 0;
    while (pos < stream.size()) {
        auto end = stream.find("\n\n", pos);
        check(end != std::string::npos, "event without its blank line", stream);
        std::string_view event(stream.data() + pos, end - pos);
        check(event.substr(0, 7) == "event: ", "event without a name", event);
        auto nl = event.find('\n');
        check(nl != std::string_view::npos, "event without data", event);
        for (std::string_view rest = event.substr(nl + 1); !rest.empty();) {
            auto next = rest.find('\n');
            auto line = rest.substr(0, next);
            check(line.substr(0, 5) == "data:", "line in an event that is not data", event);
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        }
        pos = end + 2;
    }

    // Any payload as one event: only data lines, no carriage return, one blank line at the end.
    const std::string event = ombrix::router::sseEvent(body);
    check(event.size() >= 2 && event.substr(event.size() - 2) == "\n\n", "event not ended", event);
    check(event.find('\r') == std::string::npos, "carriage return inside an event", event);
    std::string_view lines(event.data(), event.size() - 2);
    check(lines.find("\n\n") == std::string_view::npos, "blank line inside an event", event);
    for (std::size_t at = 0; at <= lines.size();) {
        auto next = lines.find('\n', at);
        check(lines.substr(at, 5) == "data:", "event line that is not data", event);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    return 0;
}
