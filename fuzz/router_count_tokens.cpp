// Bodies of token-count requests, as an Anthropic client sends them to
// /v1/messages/count_tokens and a Gemini client to :countTokens, through the decoder each
// surface counts with. Input: one byte choosing the surface (low bit: Gemini), then the body.
// No step throws; a body that is no JSON object is refused, a refusal names what it
// refuses, and a count is never negative nor more than the body could hold.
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
    if (size == 0) return 0;
    const bool gemini = (data[0] & 1) != 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::int64_t tokens = 0;
    bool refused = false;
    try {
        auto decoded = gemini ? wire::gemini::decodeRequest(body, "fuzz-model") : wire::anthropic::decodeRequest(body);
        if (auto* e = std::get_if<wire::DecodeError>(&decoded)) {
            check(!e->message.empty(), "refusal without a message", body);
            refused = true;
        } else {
            tokens = wire::estimateTokens(std::get<wire::Decoded>(decoded).request);
        }
    } catch (...) {
        ombrix::fuzz::fail("token count threw");
    }
    auto v = ombrix::fuzz::strictParse(body);
    if (v && !v->is_object()) check(refused, "a body that is no JSON object was counted", body);
    check(tokens >= 0, "negative token count", body);
    // An image, the dearest part, counts 800 and takes more than a byte of the body.
    check(tokens <= 1000 * static_cast<std::int64_t>(body.size() + 1), "token count beyond the body", body);
    return 0;
}
