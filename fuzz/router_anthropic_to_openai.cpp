// Anthropic Messages requests from clients: the conversion never throws, and what it gives
// is a chat request written by our writer with exactly model, messages, max_tokens >= 1 and
// stream false.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "router/surface_convert.hpp"

using ombrix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> out;
    try {
        out = ombrix::router::anthropicToOpenAI(body);
    } catch (...) {
        ombrix::fuzz::fail("anthropicToOpenAI threw");
    }
    if (!out) return 0;
    check(ombrix::fuzz::writtenByOurWriter(*out), "request not written by our writer", *out);
    const auto o = ombrix::fuzz::strictParse(*out)->as_object();
    check(o.size() == 4, "request has other members than the four", *out);
    check(o.contains("model") && o.at("model").is_string(), "model missing", *out);
    check(o.contains("messages") && o.at("messages").is_array(), "messages missing", *out);
    check(o.contains("max_tokens") && o.at("max_tokens").is_int64() && o.at("max_tokens").get_int64() >= 1,
          "max_tokens missing or below 1", *out);
    check(o.contains("stream") && o.at("stream") == false, "stream not false", *out);
    for (const auto& m : o.at("messages").get_array()) {
        check(m.is_object() && m.get_object().contains("role") && m.get_object().contains("content"),
              "message without role or content", *out);
    }
    // The input was an Anthropic request, so its model is carried over as written.
    auto in = ombrix::json::parseObject(body);
    check(in.has_value(), "accepted a body that is not an object");
    std::string model = ombrix::json::getString(*in, "model");
    check(ombrix::fuzz::rawReplacementChars(ombrix::json::quote(model)) == ombrix::json::quote(o.at("model").get_string()), "model changed", *out);
    return 0;
}
