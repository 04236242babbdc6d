// OpenAI chat requests on their way to a gemini-kind upstream, and Gemini requests from
// clients on their way to the relay: neither conversion throws, and both always give JSON
// written by our writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/surface_convert.hpp"

using ombrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string out;
    try {
        out = ombrix::router::openAIToGemini(body);
    } catch (...) {
        ombrix::fuzz::fail("openAIToGemini threw");
    }
    check(ombrix::fuzz::writtenByOurWriter(out), "Gemini body not written by our writer", out);
    const auto o = ombrix::fuzz::strictParse(out)->as_object();
    if (out != "{}") {
        check(o.contains("contents") && o.at("contents").is_array(), "contents missing", out);
        for (const auto& c : o.at("contents").get_array()) {
            const auto& co = c.as_object();
            check(co.at("role").as_string() != "assistant", "assistant role not mapped to model", out);
            check(!co.at("parts").as_array().empty(), "content without parts", out);
        }
        if (auto* g = o.if_contains("generationConfig"))
            check(g->as_object().at("maxOutputTokens").as_int64() > 0, "non-positive token limit", out);
    }

    std::string back;
    try {
        back = ombrix::router::geminiRequestToOpenAI(body, "fuzz-model");
    } catch (...) {
        ombrix::fuzz::fail("geminiRequestToOpenAI threw");
    }
    check(ombrix::fuzz::writtenByOurWriter(back), "chat request not written by our writer", back);
    const auto b = ombrix::fuzz::strictParse(back)->as_object();
    check(b.at("model").as_string() == "fuzz-model" && b.at("stream") == false, "model or stream wrong", back);
    return 0;
}
