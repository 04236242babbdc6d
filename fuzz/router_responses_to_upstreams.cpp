// Responses API requests from clients, decoded by the Responses codec and encoded for both
// upstream kinds: no step throws, a refusal always names what it refuses, a request that is
// read becomes well-formed JSON for each upstream, and the dropped-tools header stays short
// and header-safe whatever the tools were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

using ombrix::fuzz::check;
namespace wire = ombrix::router::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string openai, gemini, header;
    try {
        auto decoded = wire::responses::decodeRequest(body);
        if (auto* e = std::get_if<wire::responses::RequestError>(&decoded)) {
            check(!e->message.empty(), "refusal without a message", std::string(body));
            return 0;
        }
        auto& d = std::get<wire::responses::Decoded>(decoded);
        header = d.droppedTools.header() + "|" + wire::droppedFor(d.request, "openai").header();
        openai = wire::openai::encodeRequest(d.request, {"up", 0});
        gemini = wire::gemini::encodeRequest(d.request, {"up", 0});
        // Counting tokens reads the same conversation.
        check(wire::estimateTokens(d.request) >= 0, "negative token estimate", std::string(body));
    } catch (...) {
        ombrix::fuzz::fail("Responses request to an upstream threw");
    }
    check(header.size() < 2048, "dropped-tools header too long", header);
    for (char c : header) check(c >= 0x20 && c < 0x7f, "dropped-tools header not header-safe", header);
    auto o = ombrix::fuzz::strictParse(openai);
    check(o && o->is_object() && o->as_object().contains("messages"), "OpenAI request not a chat", openai);
    auto g = ombrix::fuzz::strictParse(gemini);
    check(g && g->is_object() && g->as_object().contains("contents"), "Gemini request without contents", gemini);
    return 0;
}
