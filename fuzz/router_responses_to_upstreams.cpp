// Responses API requests from clients, decoded by the Responses codec and encoded for both
// upstream kinds: no step throws, a refusal always names what it refuses, a request that is
// read becomes well-formed JSON for each upstream, and the dropped-tools header stays short
// and header-safe whatever the tools were. References to output items resolve against a
// few items the router could have returned earlier (a message, a function call, reasoning,
// and kept texts that are no item), and a reference to one of those real items is never
// refused as unknown.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

using ombrix::fuzz::check;
namespace wire = ombrix::router::wire;

namespace {

// Output items as the router keeps them, by id.
std::optional<std::string> keptItem(std::string_view id) {
    if (id == "msg_1")
        return R"({"id":"msg_1","type":"message","status":"completed","role":"assistant",)"
               R"("content":[{"type":"output_text","text":"ok","annotations":[]}]})";
    if (id == "fc_1")
        return R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1","name":"shell",)"
               R"("arguments":"{\"command\":\"ls\"}"})";
    if (id == "rs_1") return R"({"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"hm"}]})";
    if (id == "loop") return R"({"type":"item_reference","id":"loop"})";
    if (id == "text") return "not an item";
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string openai, gemini, header;
    try {
        auto decoded = wire::responses::decodeRequest(body, keptItem);
        if (auto* e = std::get_if<wire::responses::RequestError>(&decoded)) {
            check(!e->message.empty(), "refusal without a message", std::string(body));
            for (const char* id : {"msg_1", "fc_1", "rs_1"}) {
                const std::string unknown = std::string("找不到条目 ") + id +
                                            "：路由器只记得它最近返回的输出条目，请把条目本身放在 input 中";
                check(e->message != unknown, "a kept item refused as unknown", std::string(body));
            }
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
