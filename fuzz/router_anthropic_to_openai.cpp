// Anthropic Messages requests from clients on their way to an openai-kind upstream, decoded
// by the Anthropic codec and encoded by the OpenAI one: no step throws, and a request that
// is read becomes a chat request with the client's model, messages that each have a role
// and content, and max_tokens of at least 1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"

using ombrix::fuzz::check;
namespace wire = ombrix::router::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string out;
    bool plain = false;
    try {
        auto decoded = wire::anthropic::decodeRequest(body);
        auto* d = std::get_if<wire::Decoded>(&decoded);
        if (d == nullptr) return 0;
        plain = d->request.plain;
        out = wire::openai::encodeRequest(d->request, {d->request.model, 0});
    } catch (...) {
        ombrix::fuzz::fail("Anthropic request to OpenAI threw");
    }
    // The plain-chat form writes its numbers as doubles, like a client's own body.
    if (!plain) check(ombrix::fuzz::writtenByOurWriter(out), "request not written by our writer", out);
    auto parsed = ombrix::fuzz::strictParse(out);
    check(parsed && parsed->is_object(), "request not a JSON object", out);
    const auto& o = parsed->as_object();
    check(o.contains("model") && o.at("model").is_string(), "model missing", out);
    check(o.contains("messages") && o.at("messages").is_array(), "messages missing", out);
    check(o.contains("max_tokens") && o.at("max_tokens").is_number() && o.at("max_tokens").to_number<double>() >= 1,
          "max_tokens missing or below 1", out);
    if (plain) check(o.at("stream") == false, "a plain chat streamed", out);
    for (const auto& m : o.at("messages").get_array()) {
        check(m.is_object() && m.get_object().contains("role") && m.get_object().contains("content"),
              "message without role or content", out);
    }
    // The input was an Anthropic request, so its model is carried over as written.
    auto in = ombrix::json::parseObject(body);
    std::string model = in ? ombrix::json::getString(*in, "model") : std::string();
    check(ombrix::fuzz::rawReplacementChars(ombrix::json::quote(model)) ==
              ombrix::json::quote(o.at("model").get_string()),
          "model changed", out);
    return 0;
}
