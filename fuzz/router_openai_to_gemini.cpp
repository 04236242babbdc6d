// OpenAI chat requests on their way to a gemini-kind upstream, and Gemini requests from
// clients on their way to an openai-kind upstream, each decoded by its client's codec and
// encoded by the upstream's: no step throws, and every body is JSON of the right shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"

using ombrix::fuzz::check;
namespace wire = ombrix::router::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string out = "{}";
    try {
        auto decoded = wire::openai::decodeRequest(body);
        if (auto* d = std::get_if<wire::Decoded>(&decoded)) out = wire::gemini::encodeRequest(d->request, {"fuzz", 0});
    } catch (...) {
        ombrix::fuzz::fail("OpenAI request to Gemini threw");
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
        if (auto* g = o.if_contains("generationConfig"); g && g->as_object().contains("maxOutputTokens"))
            check(g->as_object().at("maxOutputTokens").as_int64() > 0, "non-positive token limit", out);
    }

    std::string back;
    try {
        auto decoded = wire::gemini::decodeRequest(body, "fuzz-model");
        if (auto* d = std::get_if<wire::Decoded>(&decoded))
            back = wire::openai::encodeRequest(d->request, {"fuzz-model", 0});
        else back = "{}";
    } catch (...) {
        ombrix::fuzz::fail("Gemini request to OpenAI threw");
    }
    if (back == "{}") return 0;
    auto b = ombrix::fuzz::strictParse(back);
    check(b && b->is_object(), "chat request not a JSON object", back);
    check(b->as_object().at("model").as_string() == "fuzz-model" && b->as_object().at("stream") == false,
          "model or stream wrong", back);
    return 0;
}
