// Gemini answers and stream events from upstreams: the input is "<model>\n<body>". Neither
// conversion throws; a converted answer is a chat completion written by our writer whose
// total_tokens is the sum of its parts, and anything else is handed back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/surface_convert.hpp"

using ombrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view model = "gemini-fuzz", body = text;
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl <= 64) {
        model = text.substr(0, nl);
        body = text.substr(nl + 1);
    }
    std::string out;
    try {
        out = ombrix::router::geminiToOpenAI(body, model);
    } catch (...) {
        ombrix::fuzz::fail("geminiToOpenAI threw");
    }
    if (out != body) {
        check(ombrix::fuzz::writtenByOurWriter(out), "chat completion not written by our writer", out);
        const auto o = ombrix::fuzz::strictParse(out)->as_object();
        check(ombrix::fuzz::rawReplacementChars(ombrix::json::quote(model)) == ombrix::json::quote(o.at("model").as_string()), "model changed", out);
        const auto& u = o.at("usage").as_object();
        check(u.at("total_tokens").as_int64() == u.at("prompt_tokens").as_int64() + u.at("completion_tokens").as_int64(),
              "total_tokens is not the sum", out);
        check(o.at("choices").as_array().size() == 1, "not one choice", out);
    }

    ombrix::router::GeminiStreamState state;
    for (int round = 0; round < 2; ++round) {
        std::optional<std::string> chunk;
        const bool before = state.roleSent;
        try {
            chunk = ombrix::router::geminiChunkToOpenAI(body, model, state);
        } catch (...) {
            ombrix::fuzz::fail("geminiChunkToOpenAI threw");
        }
        if (!chunk) {
            check(state.roleSent == before, "refused event changed the stream state");
            break;
        }
        check(ombrix::fuzz::writtenByOurWriter(*chunk), "chunk not written by our writer", *chunk);
        const bool hasChoice = !ombrix::fuzz::strictParse(*chunk)->as_object().at("choices").as_array().empty();
        check(state.roleSent == (before || hasChoice), "role sent state wrong after a chunk", *chunk);
    }
    return 0;
}
