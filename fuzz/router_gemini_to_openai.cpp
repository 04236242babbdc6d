// Gemini answers and stream events from upstreams on their way to an OpenAI client: the
// input is "<model>\n<body>". No step throws; an answer read as a plain chat's becomes a
// chat completion written by our writer whose total_tokens is the sum of its parts, and
// every streamed chunk is JSON written by our writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/util.hpp"

using ombrix::fuzz::check;
namespace wire = ombrix::router::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view model = "gemini-fuzz", body = text;
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl <= 64) {
        model = text.substr(0, nl);
        body = text.substr(nl + 1);
    }
    std::string out;
    try {
        if (auto a = wire::gemini::decodePlainAnswer(body)) out = wire::openai::encodeAnswer(*a, model);
    } catch (...) {
        ombrix::fuzz::fail("Gemini answer to OpenAI threw");
    }
    if (!out.empty()) {
        check(ombrix::fuzz::writtenByOurWriter(out), "chat completion not written by our writer", out);
        const auto o = ombrix::fuzz::strictParse(out)->as_object();
        check(ombrix::fuzz::rawReplacementChars(ombrix::json::quote(model)) ==
                  ombrix::json::quote(o.at("model").as_string()),
              "model changed", out);
        const auto& u = o.at("usage").as_object();
        check(u.at("total_tokens").as_int64() ==
                  wire::total(u.at("prompt_tokens").as_int64(), u.at("completion_tokens").as_int64()),
              "total_tokens is not the sum", out);
        check(o.at("choices").as_array().size() == 1, "not one choice", out);
    }

    // The body as the data of two stream events in a row.
    std::string events;
    for (int round = 0; round < 2; ++round) events.append("data: ").append(body).append("\n\n");
    std::string stream;
    try {
        auto decoder = wire::gemini::streamDecoder([] { return std::string("call_fuzz"); });
        auto encoder = wire::openai::streamEncoder(std::string(model));
        wire::Deltas deltas;
        decoder->feed(events, deltas);
        decoder->end(deltas);
        stream = encoder->encode(deltas) + (decoder->failed() ? std::string() : encoder->end());
    } catch (...) {
        ombrix::fuzz::fail("Gemini stream to OpenAI threw");
    }
    for (std::size_t pos = 0; pos < stream.size();) {
        auto end = stream.find("\n\n", pos);
        check(end != std::string::npos, "chunk without its blank line", stream);
        std::string_view event(stream.data() + pos, end - pos);
        check(event.substr(0, 6) == "data: ", "chunk without data", event);
        auto payload = event.substr(6);
        check(payload == "[DONE]" || ombrix::fuzz::writtenByOurWriter(payload), "chunk not written by our writer",
              event);
        pos = end + 2;
    }
    return 0;
}
