/*
 * Checks how a request is matched to a model. capabilitiesOf and capabilityNames read a model's
 * stored capability list. needsOf turns either a raw chat body or a decoded wire::Request into
 * Needs: capability bits, estimated input tokens and requested output tokens. fits weighs those
 * Needs against an Upstream's bits, context window and output limit, and unfitMessage words a
 * refusal from them. The two readings of needsOf are held to agree, so the model chosen does not
 * depend on the surface that carried the request.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "common/json.hpp"
#include "router/relay/fit.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

namespace ombrix::router {
namespace {

// The list may be a JSON array or comma-separated words. Only exact names set a bit.
TEST(RelayFit, CapabilitiesReadFromEitherStoredForm) {
    struct Case {
        const char* stored;
        unsigned caps;
    };
    const Case cases[] = {
        {R"(["tools","vision","reasoning","audio"])", kCapAll},
        {R"(["vision"])", kCapVision},
        {"[]", 0},
        {"", 0},
        {"tools, vision", kCapTools | kCapVision},
        {R"(["tool_use","visionary"])", 0},  // near names are not the capability
    };
    for (const auto& c : cases) EXPECT_EQ(capabilitiesOf(c.stored), c.caps) << c.stored;
}

// Unlike capabilitiesOf, this tells no list from an empty one. "[]" gives an empty vector, while
// null, blank or non-array text gives nullopt. Non-string and empty entries are dropped.
TEST(RelayFit, CapabilityNamesShownAsStored) {
    using Names = std::optional<std::vector<std::string>>;
    struct Case {
        const char* stored;
        Names names;
    };
    const Case cases[] = {
        {R"(["tools","vision","reasoning"])", Names({"tools", "vision", "reasoning"})},
        {"[]", Names(std::vector<std::string>{})},
        {"tools, vision", Names({"tools", "vision"})},
        {R"(["tools",7,"",null])", Names({"tools"})},  // only the words of the list
        {"null", std::nullopt},                        // the catalog had no list
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(capabilityNames(c.stored), c.names) << c.stored;
}

// A non-empty tools array or a tool_calls message sets tools. An image_url part sets vision, and
// an input_audio part or "audio" in modalities sets audio. max_completion_tokens wins over
// max_tokens (64, not 512). A negative max_tokens reads as 0.
TEST(RelayFit, OpenAIChatBodyNeeds) {
    struct Case {
        const char* body;
        unsigned caps;
        std::int64_t output;
    };
    const Case cases[] = {
        {R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})", 0, 0},
        {R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"ls"}}]})",
         kCapTools, 0},
        {R"({"messages":[{"role":"user","content":"hi"}],"tools":[]})", 0, 0},
        {R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"a.txt"}]})",
         kCapTools, 0},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":"what"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]}]})",
         kCapVision, 0},
        {R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]}]})",
         kCapAudio, 0},
        {R"({"messages":[{"role":"user","content":"hi"}],"modalities":["text","audio"]})", kCapAudio, 0},
        {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":512})", 0, 512},
        {R"({"messages":[{"role":"user","content":"hi"}],"max_completion_tokens":64,"max_tokens":512})", 0, 64},
        {R"({"messages":"not a list","max_tokens":-3})", 0, 0},
    };
    for (const auto& c : cases) {
        // Every body here is a JSON object, so the parse result is dereferenced unchecked.
        const auto needs = needsOf(*json::parseObject(c.body));
        EXPECT_EQ(needs.capabilities, c.caps) << c.body;
        EXPECT_EQ(needs.outputTokens, c.output) << c.body;
    }
}

// The cheap reading of an OpenAI body and the conversation's count_tokens estimate agree,
// so a request fits the same models whichever surface it came through.
TEST(RelayFit, OpenAIEstimateMatchesConversationEstimate) {
    // 4000 characters of user text must count as at least 1000 input tokens. The raw-body estimate
    // may differ from the decoded conversation's by at most 8.
    const std::string text(4000, 'x');
    const std::string body = R"({"model":"auto","max_tokens":100,"messages":[{"role":"system","content":"be brief"},)"
                             R"({"role":"user","content":")" +
                             text +
                             R"("},{"role":"assistant","content":"ok"},)"
                             R"({"role":"user","content":"again"}]})";
    auto decoded = wire::openai::decodeRequest(body);
    // std::get throws std::bad_variant_access if decoding failed, failing the test.
    const auto& conversation = std::get<wire::Decoded>(decoded).request;
    const Needs fromBody = needsOf(*json::parseObject(body));
    const Needs fromConversation = needsOf(conversation);
    EXPECT_EQ(fromConversation.outputTokens, 100);
    EXPECT_EQ(fromBody.outputTokens, 100);
    EXPECT_GE(fromBody.inputTokens, 1000);
    EXPECT_NEAR(static_cast<double>(fromBody.inputTokens), static_cast<double>(fromConversation.inputTokens), 8.0);
}

// Plain text needs nothing. A tool result needs tools, and an image nested in its content needs
// vision as well.
TEST(RelayFit, ConversationNeedsToolsImagesAndSize) {
    wire::Request req;
    req.messages.push_back({"user", {wire::Part::makeText("look")}});
    EXPECT_EQ(needsOf(req).capabilities, 0u);
    wire::Part result;
    result.type = wire::PartType::toolResult;
    wire::Part image;
    image.type = wire::PartType::image;
    result.content.push_back(image);
    req.messages.push_back({"user", {result}});
    EXPECT_EQ(needsOf(req).capabilities, kCapTools | kCapVision) << "an image inside a tool result needs vision too";
    req.maxTokens = 2048;
    EXPECT_EQ(needsOf(req).outputTokens, 2048);
    EXPECT_EQ(needsOf(req).inputTokens, wire::estimateTokens(req));
}

// Audio needs an audio model (not vision) through every surface that carries it; the
// Anthropic Messages API has no audio block.
TEST(RelayFit, AudioIsANeedOnEverySurface) {
    // decoded is taken by value, so its declared type is exact. if constexpr uses that type to
    // pick which variant alternative to read.
    auto request = [](auto decoded) {
        if constexpr (std::is_same_v<decltype(decoded), wire::DecodeResult>)
            return std::get<wire::Decoded>(decoded).request;
        else return std::get<wire::responses::Decoded>(decoded).request;
    };
    struct Case {
        const char* name;
        wire::Request req;
        unsigned caps;
    };
    // The Gemini rows show that audio follows the part's mimeType, whether inline or a file
    // reference.
    const Case cases[] = {
        {"OpenAI chat input_audio",
         request(wire::openai::decodeRequest(
             R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]}]})")),
         kCapAudio},
        {"Gemini inline audio",
         request(wire::gemini::decodeRequest(
             R"({"contents":[{"parts":[{"inlineData":{"mimeType":"audio/mp3","data":"AA"}}]}]})", "g")),
         kCapAudio},
        {"Gemini audio file",
         request(wire::gemini::decodeRequest(
             R"({"contents":[{"parts":[{"fileData":{"mimeType":"audio/ogg","fileUri":"gs://b/a.ogg"}}]}]})", "g")),
         kCapAudio},
        {"Gemini image and audio",
         request(wire::gemini::decodeRequest(
             R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}},{"inlineData":{"mimeType":"audio/wav","data":"AA"}}]}]})",
             "g")),
         kCapAudio | kCapVision},
        {"Responses input_audio",
         request(wire::responses::decodeRequest(
             R"({"model":"m","input":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"mp3"}}]}]})")),
         kCapAudio},
        {"Gemini image stays vision",
         request(wire::gemini::decodeRequest(
             R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}}]}]})", "g")),
         kCapVision},
    };
    for (const auto& c : cases) EXPECT_EQ(needsOf(c.req).capabilities, c.caps) << c.name;
    // An auto chain keeps only the audio-capable model.
    const Upstream vision{.ProviderID = "p", .ModelID = "v", .Capabilities = kCapVision};
    const Upstream audio{.ProviderID = "p", .ModelID = "a", .Capabilities = kCapAudio};
    // cases[1] is the inline audio request: the vision-only model is refused and the audio model
    // kept.
    EXPECT_FALSE(fits(vision, needsOf(cases[1].req)));
    EXPECT_TRUE(fits(audio, needsOf(cases[1].req)));
}

TEST(RelayFit, FitsCapabilitiesAndContextWindow) {
    // A maxOutput of 0 puts no cap on output in these rows.
    auto model = [](unsigned caps, std::int64_t window, std::int64_t maxOutput = 0) {
        return Upstream{
            .ProviderID = "p", .ModelID = "m", .MaxOutput = maxOutput, .Capabilities = caps, .ContextWindow = window};
    };
    struct Case {
        const char* name;
        Upstream up;
        Needs needs;
        bool fits;
    };
    // Needs is {capabilities, input, output}, and every needed bit must be among the model's.
    // Input plus output must fit: 8000 + 192 = 8192 fits, one more does not. Output above
    // MaxOutput counts at MaxOutput: 20000 + 8192 fits 32768, but 30000 + 8192 does not. A window
    // of 0 accepts anything.
    const Case cases[] = {
        {"plain on a model without capabilities", model(0, 8192), {0, 100, 0}, true},
        {"tools on a model without capabilities", model(0, 8192), {kCapTools, 100, 0}, false},
        {"tools and vision on a tools model", model(kCapTools, 8192), {kCapTools | kCapVision, 100, 0}, false},
        {"tools and vision on an able model", model(kCapAll, 8192), {kCapTools | kCapVision, 100, 0}, true},
        {"input and output exactly fill the window", model(0, 8192), {0, 8000, 192}, true},
        {"one token over the window", model(0, 8192), {0, 8000, 193}, false},
        {"input alone over the window", model(kCapAll, 32768), {0, 40000, 0}, false},
        {"output held at the model's limit", model(0, 32768, 8192), {0, 20000, 64000}, true},
        {"held output still too much", model(0, 32768, 8192), {0, 30000, 64000}, false},
        {"unknown window", model(0, 0), {0, 1000000, 0}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(fits(c.up, c.needs), c.fits) << c.name;
}

// Capabilities are named in tools, vision, audio order joined by "and". The context is input plus
// output: 150000 + 8000 = 158000.
TEST(RelayFit, RefusalNamesWhatWasNeeded) {
    EXPECT_EQ(unfitMessage({kCapTools, 150000, 8000}),
              "no enabled model with tools and a context of at least 158000 tokens has a key");
    EXPECT_EQ(unfitMessage({kCapTools | kCapVision | kCapAudio, 10, 0}),
              "no enabled model with tools and vision and audio and a context of at least 10 tokens has a key");
    EXPECT_EQ(unfitMessage({0, 200000, 0}), "no enabled model with a context of at least 200000 tokens has a key");
}

}  // namespace
}  // namespace ombrix::router
