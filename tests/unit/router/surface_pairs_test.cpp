// Plain chats through every client surface and upstream kind: the upstream body, the answer
// a client gets and the event stream of a whole answer, pinned byte for byte.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <memory>
#include <string>

#include "router/relay/engine.hpp"
#include "router/surfaces/answer.hpp"
#include "router/surfaces/stream.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router {
namespace {

// Drives plain chats through the router's request and answer converters and pins each result byte
// for byte. PlainRequests feeds a client request on the openai, anthropic or gemini surface
// through upstreamBody and compares the body that would be sent to an upstream of kind openai or
// gemini. PlainAnswers feeds a whole upstream answer through answerFor and compares what a client
// on each surface gets, including the complete anthropic event stream. Each case is a Row handed
// to check, and every row builds a fresh Upstream through this helper, whose UpModel and MaxOutput
// show up in the expected bodies. A last test checks that token totals saturate instead of
// overflowing and that huge counts are held at 10^12 in whole and streamed answers.
Upstream upstream(std::string kind, std::int64_t maxOutput = 0) {
    Upstream up;
    up.ProviderID = "p";
    up.Provider = "P";
    up.Kind = std::move(kind);
    up.BaseURL = "http://127.0.0.1:9/v1";
    up.APIKey = "k";
    up.ModelID = "m";
    up.UpModel = "up-model";
    up.MaxOutput = maxOutput;
    return up;
}

// On success the built request's body is returned; on failure the error text comes back behind an
// "error: " prefix, so a failed build fails the string compare with a readable value instead of
// throwing.
std::string bodyOf(const Result<net::ClientRequest>& req) { return req ? req->body : "error: " + req.error().text; }

// What the relay sends upstream for a client's request on `surface`.
std::string upstreamBody(std::string_view surface, const std::string& body, const Upstream& up) {
    // An openai client body goes to the string overload as it is; the other surfaces are first
    // decoded into a request and passed through the pointer overload below.
    if (surface == "openai") return bodyOf(buildUpstreamRequest(body, false, up));
    // Any surface other than "anthropic" is decoded as a gemini request.
    wire::DecodeResult decoded = surface == "anthropic" ? wire::anthropic::decodeRequest(body)
                                                        : wire::gemini::decodeRequest(body, "gm");
    // A decode error becomes a "refused: " string; no row expects that prefix, so a refusal shows
    // as a mismatch naming the decoder's message.
    if (auto* err = std::get_if<wire::DecodeError>(&decoded)) return "refused: " + err->message;
    auto& d = std::get<wire::Decoded>(decoded);
    // Only requests the decoder marks plain are relayed here; no row expects "not plain", so a
    // request that loses that mark fails its row.
    if (!d.request.plain) return "not plain";
    // The decoded request is handed over by pointer, so the raw body argument is left empty.
    return bodyOf(buildUpstreamRequest({}, std::nullopt, false, up, &d.request));
}

// The answer a client on `surface` gets for an upstream's whole answer.
std::string answerFor(std::string_view surface, const std::string& body, const Upstream& up) {
    // openai and anthropic surfaces get one JSON answer each, "anthropic-events" gets the whole
    // event stream the anthropic surface would send, and any other name falls through to the
    // gemini answer.
    if (surface == "openai") return openAIAnswerOf(body, up);
    if (surface == "anthropic") return anthropicMessageOf(body, up);
    if (surface == "anthropic-events") return anthropicEventsOf(body, up);
    return geminiAnswerOf(body, up);
}

// One case: a name and the surface -> kind pair for the failure trace, the Upstream's MaxOutput (0
// in most rows), the input body and the exact output expected.
struct Row {
    const char* name;
    const char* surface;
    const char* kind;
    std::int64_t maxOutput;
    std::string in;
    std::string want;
};

// Many rows share a name across surfaces and kinds, so the trace carries the pairing as well; the
// compare is exact, including member order and escapes.
void check(const Row& r, const std::string& got) {
    SCOPED_TRACE(std::string(r.name) + " [" + r.surface + " -> " + r.kind + "]");
    EXPECT_EQ(got, r.want);
}

// Used on both sides: as an openai request for a gemini upstream it yields "{}", and as an
// upstream answer it is passed through unchanged except on the event stream, where it becomes an
// error event.
const std::string kNotJSON = "<html>";

// Requests that carry only a plain chat.
const std::string kAnthropicText =
    R"({"model":"claude-x","max_tokens":300,"system":"Be brief.","messages":[{"role":"user","content":"Hi"}]})";
// System given as text blocks is joined to "AB" and content blocks to "xy"; the last user turn has
// no content and is sent as empty text; with no max_tokens the expected bodies carry 4096.
const std::string kAnthropicBlocks =
    R"({"model":"c","system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"temperature":0.7,"top_p":1,)"
    R"("stop_sequences":["END"],"messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},)"
    R"({"role":"assistant","content":"ok"},{"role":"user"}]})";
// The image block comes before the text, yet both expected bodies put the text first and the image
// after it, as a data URL for openai and as inlineData for gemini.
const std::string kAnthropicImage =
    R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
    R"("media_type":"image/png","data":"iVBOR"}},{"type":"text","text":"what?"}]}]})";
// Its rows set MaxOutput to 100, so the requested 32000 is sent as 100 to both kinds.
const std::string kAnthropicLong = R"({"model":"c","max_tokens":32000,"messages":[{"role":"user","content":"long"}]})";
// A tool_result with no matching tool_use earlier in the chat is dropped, leaving only the "go"
// text.
const std::string kAnthropicOrphan =
    R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
    R"("content":"r"},{"type":"text","text":"go"}]}]})";
const std::string kAnthropicMarkup =
    R"({"model":"c","max_tokens":5,"temperature":1,"messages":[{"role":"user","content":"a<b & \u00fc"}]})";
// Every generationConfig member is carried over: to openai as max_tokens, temperature, top_p and a
// stop array, and to gemini under its own names.
const std::string kGeminiFull =
    R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"S"}]},)"
    R"("generationConfig":{"maxOutputTokens":50,"temperature":0.2,"topP":0.9,"stopSequences":["x"]}})";
// The two parts of the first turn are joined to "ab", the "model" turn becomes "assistant" for
// openai, and the turn with no role is sent with an empty role to openai but as "user" to gemini.
const std::string kGeminiTurns =
    R"({"contents":[{"role":"user","parts":[{"text":"a"},{"text":"b"}]},{"role":"model","parts":[{"text":"c"}]},)"
    R"({"parts":[{"text":"d"}]}]})";
// As with the anthropic image, the inline image is moved after the text in both expected bodies.
const std::string kGeminiImage =
    R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/jpeg","data":"/9j"}},{"text":"t"}]}]})";
// Its rows set MaxOutput to 100, so 8192 is sent as 100.
const std::string kGeminiLong =
    R"({"contents":[{"role":"user","parts":[{"text":"long"}]}],"generationConfig":{"maxOutputTokens":8192}})";
// Members of the wrong type: the numeric role, the numeric text part, the content entry that is a
// bare number and the array systemInstruction; the expected bodies keep only "k" and turn the bare
// number into an empty turn, with no system text.
const std::string kGeminiOdd =
    R"({"contents":[{"role":3,"parts":[{"text":1},{"text":"k"}]},7],"systemInstruction":[1]})";
// Both system messages are joined into one gemini systemInstruction "ab", the single stop string
// becomes a one-item stopSequences array, and of the two trailing user turns, one null and one
// empty, the expected body keeps a single empty user turn.
const std::string kOpenAIChat =
    R"({"model":"m","messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},)"
    R"({"role":"user","content":"hi"},{"role":"assistant","content":"yo"},{"role":"user","content":null},)"
    R"({"role":"user","content":""}],"max_tokens":256,"temperature":0.5,"top_p":1,"stop":"x","stream":false})";
// Held at the MaxOutput of 100 set in its row.
const std::string kOpenAILong = R"({"model":"m","messages":[{"role":"user","content":"q"}],"max_tokens":1000})";
// A tool message with no call id is not dropped: it reaches gemini as a turn with role "tool".
const std::string kOpenAIToolRole = R"({"messages":[{"role":"tool","content":"r"},{"role":"user","content":"q"}]})";

// Of the four system entries only the two with text are kept, joined to "AB", whether or not they
// name a type; an empty content array and null content both become empty text.
const std::string kAnthropicOddSystem =
    R"({"model":"c","max_tokens":10,"system":[{"type":"text","text":"A"},{"text":"B"},{"type":"text"},null],)"
    R"("messages":[{"role":"user","content":[]},{"role":"assistant","content":null}]})";
// No max_tokens gives the default 4096, and a system member that is a number is ignored.
const std::string kAnthropicNoMax =
    R"({"model":"c","stream":false,"system":42,"messages":[{"role":"user","content":"q"}]})";
// One part carrying both text and inlineData is split into text then image; the two system parts
// are joined to "xy".
const std::string kGeminiTextWithImage =
    R"({"systemInstruction":{"parts":[{"text":"x"},{"text":"y"}]},"contents":[{"role":"user","parts":)"
    R"([{"text":"q","inlineData":{"mimeType":"image/png","data":"AA"}}]}]})";
// A system instruction given as a plain string is dropped, and a maxOutputTokens of 0 leaves no
// token limit in either body.
const std::string kGeminiStringSystem =
    R"({"systemInstruction":"x","contents":[{"role":"user","parts":[{"text":"q"}]}],"generationConfig":{"maxOutputTokens":0}})";
// A turn under the "system" role joins the system text: openai gets two system messages "a" then
// "s", gemini gets them joined to "as" with only the user turn left in contents.
const std::string kGeminiSystemRole =
    R"({"systemInstruction":{"parts":[{"text":"a"}]},"contents":[{"role":"system","parts":[{"text":"s"}]},)"
    R"({"role":"user","parts":[{"text":"q"}]}]})";
// The null system content is dropped, a max_tokens of 0 sends no limit, and the stream flag leaves
// no trace in the gemini body.
const std::string kOpenAINullSystem =
    R"({"messages":[{"role":"system","content":null},{"role":"user","content":"q"}],"stream":true,"max_tokens":0})";
// With no messages at all the gemini body still has an empty contents array, and the temperature
// is kept.
const std::string kOpenAINoMessages = R"({"model":"m","temperature":0.3})";

// Each row covers one surface -> kind pair; anthropic and gemini inputs appear once per upstream
// kind, while openai inputs are only tried against a gemini upstream.
TEST(SurfacePairs, PlainRequests) {
    // Every expected body lists object members in alphabetical order, so the order in which the
    // request is written is pinned as well as its content.
    const Row rows[] = {
        {"text turn with system", "anthropic", "openai", 0, kAnthropicText,
         R"~({"max_tokens":300,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],"model":"up-model","stream":false})~"},
        {"text turn with system", "anthropic", "gemini", 0, kAnthropicText,
         R"~({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":300},"systemInstruction":{"parts":[{"text":"Be brief."}]}})~"},
        {"system blocks, sampling, default max_tokens", "anthropic", "openai", 0, kAnthropicBlocks,
         R"~({"max_tokens":4096,"messages":[{"content":"AB","role":"system"},{"content":"xy","role":"user"},{"content":"ok","role":"assistant"},{"content":"","role":"user"}],"model":"up-model","stop":["END"],"stream":false,"temperature":0.7,"top_p":1})~"},
        {"system blocks, sampling, default max_tokens", "anthropic", "gemini", 0, kAnthropicBlocks,
         R"~({"contents":[{"parts":[{"text":"xy"}],"role":"user"},{"parts":[{"text":"ok"}],"role":"model"},{"parts":[{"text":""}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096,"stopSequences":["END"],"temperature":0.7,"topP":1},"systemInstruction":{"parts":[{"text":"AB"}]}})~"},
        {"image before text", "anthropic", "openai", 0, kAnthropicImage,
         R"~({"max_tokens":10,"messages":[{"content":[{"text":"what?","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBOR"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})~"},
        {"image before text", "anthropic", "gemini", 0, kAnthropicImage,
         R"~({"contents":[{"parts":[{"text":"what?"},{"inlineData":{"data":"iVBOR","mimeType":"image/png"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":10}})~"},
        {"max_tokens above the model's limit", "anthropic", "openai", 100, kAnthropicLong,
         R"~({"max_tokens":100,"messages":[{"content":"long","role":"user"}],"model":"up-model","stream":false})~"},
        {"max_tokens above the model's limit", "anthropic", "gemini", 100, kAnthropicLong,
         R"~({"contents":[{"parts":[{"text":"long"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100}})~"},
        {"result of no call dropped", "anthropic", "openai", 0, kAnthropicOrphan,
         R"~({"max_tokens":10,"messages":[{"content":"go","role":"user"}],"model":"up-model","stream":false})~"},
        {"result of no call dropped", "anthropic", "gemini", 0, kAnthropicOrphan,
         R"~({"contents":[{"parts":[{"text":"go"}],"role":"user"}],"generationConfig":{"maxOutputTokens":10}})~"},
        {"markup and a whole-number temperature", "anthropic", "openai", 0, kAnthropicMarkup,
         R"~({"max_tokens":5,"messages":[{"content":"a\u003cb \u0026 ü","role":"user"}],"model":"up-model","stream":false,"temperature":1})~"},
        {"markup and a whole-number temperature", "anthropic", "gemini", 0, kAnthropicMarkup,
         R"~({"contents":[{"parts":[{"text":"a\u003cb \u0026 ü"}],"role":"user"}],"generationConfig":{"maxOutputTokens":5,"temperature":1}})~"},
        {"system, sampling and max tokens", "gemini", "openai", 0, kGeminiFull,
         R"~({"max_tokens":50,"messages":[{"content":"S","role":"system"},{"content":"Hi","role":"user"}],"model":"up-model","stop":["x"],"stream":false,"temperature":0.2,"top_p":0.9})~"},
        {"system, sampling and max tokens", "gemini", "gemini", 0, kGeminiFull,
         R"~({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":50,"stopSequences":["x"],"temperature":0.2,"topP":0.9},"systemInstruction":{"parts":[{"text":"S"}]}})~"},
        {"turns, parts joined, no role", "gemini", "openai", 0, kGeminiTurns,
         R"~({"messages":[{"content":"ab","role":"user"},{"content":"c","role":"assistant"},{"content":"d","role":""}],"model":"up-model","stream":false})~"},
        {"turns, parts joined, no role", "gemini", "gemini", 0, kGeminiTurns,
         R"~({"contents":[{"parts":[{"text":"ab"}],"role":"user"},{"parts":[{"text":"c"}],"role":"model"},{"parts":[{"text":"d"}],"role":"user"}]})~"},
        {"inline image before text", "gemini", "openai", 0, kGeminiImage,
         R"~({"messages":[{"content":[{"text":"t","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})~"},
        {"inline image before text", "gemini", "gemini", 0, kGeminiImage,
         R"~({"contents":[{"parts":[{"text":"t"},{"inlineData":{"data":"/9j","mimeType":"image/jpeg"}}],"role":"user"}]})~"},
        {"maxOutputTokens above the model's limit", "gemini", "openai", 100, kGeminiLong,
         R"~({"max_tokens":100,"messages":[{"content":"long","role":"user"}],"model":"up-model","stream":false})~"},
        {"maxOutputTokens above the model's limit", "gemini", "gemini", 100, kGeminiLong,
         R"~({"contents":[{"parts":[{"text":"long"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100}})~"},
        {"members of the wrong type", "gemini", "openai", 0, kGeminiOdd,
         R"~({"messages":[{"content":"k","role":""},{"content":"","role":""}],"model":"up-model","stream":false})~"},
        {"members of the wrong type", "gemini", "gemini", 0, kGeminiOdd,
         R"~({"contents":[{"parts":[{"text":"k"}],"role":"user"},{"parts":[{"text":""}],"role":"user"}]})~"},
        {"system texts, null content, sampling", "openai", "gemini", 0, kOpenAIChat,
         R"~({"contents":[{"parts":[{"text":"hi"}],"role":"user"},{"parts":[{"text":"yo"}],"role":"model"},{"parts":[{"text":""}],"role":"user"}],"generationConfig":{"maxOutputTokens":256,"stopSequences":["x"],"temperature":0.5,"topP":1},"systemInstruction":{"parts":[{"text":"ab"}]}})~"},
        {"max_tokens above the model's limit", "openai", "gemini", 100, kOpenAILong,
         R"~({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100}})~"},
        {"tool role without a call id", "openai", "gemini", 0, kOpenAIToolRole,
         R"~({"contents":[{"parts":[{"text":"r"}],"role":"tool"},{"parts":[{"text":"q"}],"role":"user"}]})~"},
        {"not JSON", "openai", "gemini", 0, kNotJSON, R"~({})~"},

        {"system blocks of every shape, empty contents", "anthropic", "openai", 0, kAnthropicOddSystem,
         R"~({"max_tokens":10,"messages":[{"content":"AB","role":"system"},{"content":"","role":"user"},{"content":"","role":"assistant"}],"model":"up-model","stream":false})~"},
        {"system blocks of every shape, empty contents", "anthropic", "gemini", 0, kAnthropicOddSystem,
         R"~({"contents":[{"parts":[{"text":""}],"role":"user"},{"parts":[{"text":""}],"role":"model"}],"generationConfig":{"maxOutputTokens":10},"systemInstruction":{"parts":[{"text":"AB"}]}})~"},
        {"no max_tokens, system of another type", "anthropic", "openai", 0, kAnthropicNoMax,
         R"~({"max_tokens":4096,"messages":[{"content":"q","role":"user"}],"model":"up-model","stream":false})~"},
        {"no max_tokens, system of another type", "anthropic", "gemini", 0, kAnthropicNoMax,
         R"~({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096}})~"},
        {"text and inline data in one part", "gemini", "openai", 0, kGeminiTextWithImage,
         R"~({"messages":[{"content":"xy","role":"system"},{"content":[{"text":"q","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})~"},
        {"text and inline data in one part", "gemini", "gemini", 0, kGeminiTextWithImage,
         R"~({"contents":[{"parts":[{"text":"q"},{"inlineData":{"data":"AA","mimeType":"image/png"}}],"role":"user"}],"systemInstruction":{"parts":[{"text":"xy"}]}})~"},
        {"system instruction as text, max tokens 0", "gemini", "openai", 0, kGeminiStringSystem,
         R"~({"messages":[{"content":"q","role":"user"}],"model":"up-model","stream":false})~"},
        {"system instruction as text, max tokens 0", "gemini", "gemini", 0, kGeminiStringSystem,
         R"~({"contents":[{"parts":[{"text":"q"}],"role":"user"}]})~"},
        {"content under the system role", "gemini", "openai", 0, kGeminiSystemRole,
         R"~({"messages":[{"content":"a","role":"system"},{"content":"s","role":"system"},{"content":"q","role":"user"}],"model":"up-model","stream":false})~"},
        {"content under the system role", "gemini", "gemini", 0, kGeminiSystemRole,
         R"~({"contents":[{"parts":[{"text":"q"}],"role":"user"}],"systemInstruction":{"parts":[{"text":"as"}]}})~"},
        {"null system content, a stream", "openai", "gemini", 0, kOpenAINullSystem,
         R"~({"contents":[{"parts":[{"text":"q"}],"role":"user"}]})~"},
        {"no messages, a temperature", "openai", "gemini", 0, kOpenAINoMessages,
         R"~({"contents":[],"generationConfig":{"temperature":0.3}})~"},
    };
    // Each row gets its own Upstream carrying the row's kind and its MaxOutput limit.
    for (const auto& r : rows) check(r, upstreamBody(r.surface, r.in, upstream(r.kind, r.maxOutput)));
}

// Whole upstream answers of a plain chat.
const std::string kCompletion =
    R"({"id":"x","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Hello <b>"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
// Of two choices only the first is used, so "a" with "length" maps to max_tokens or MAX_TOKENS;
// with no usage every count is 0.
const std::string kCompletionLength =
    R"({"choices":[{"message":{"role":"assistant","content":"a"},"finish_reason":"length"},{"message":{"content":"b"},)"
    R"("finish_reason":"stop"}]})";
// content_filter maps to "refusal" for anthropic and "SAFETY" for gemini; only prompt_tokens is
// given, so output is 0 and the gemini total is 4 + 0 = 4.
const std::string kCompletionFiltered =
    R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":4}})";
// Null content becomes empty text and a null finish_reason maps to end_turn or STOP.
const std::string kCompletionNull =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":null},"finish_reason":null}]})";
// An error object is passed through unchanged as JSON, while the event stream carries the whole
// raw body as the message of a single api_error event.
const std::string kCompletionError = R"({"error":{"message":"bad key"}})";
// A fractional prompt_tokens keeps the answer from being converted at all: JSON surfaces get it
// unchanged and the event stream gets an error event.
const std::string kCompletionBadUsage = R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})";
// The two parts are joined to "Hello" and modelVersion is not carried over; the openai answer
// takes its model from UpModel and has a fixed id and created value, while the anthropic answer
// has a fixed id and model.
const std::string kGeminiAnswer =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"},{"text":"lo"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5},"modelVersion":"v"})";
// MAX_TOKENS maps to "length" for openai and "max_tokens" for anthropic; with no usageMetadata
// every count is 0.
const std::string kGeminiMaxTokens =
    R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})";
// SAFETY with no parts gives empty text and maps to content_filter or refusal.
const std::string kGeminiSafety = R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]})";
// An answer with no candidates is not converted: JSON surfaces get it unchanged and the event
// stream gets an error event.
const std::string kGeminiNoCandidates = R"({"promptFeedback":{"blockReason":"SAFETY"}})";
// Parts given as a string also stop the conversion and leave the answer unchanged.
const std::string kGeminiBadParts = R"({"candidates":[{"content":{"parts":"x"}}]})";

// openai-kind answers are checked on the anthropic, anthropic-events and gemini surfaces, and
// gemini-kind answers on the openai, anthropic and anthropic-events surfaces.
TEST(SurfacePairs, PlainAnswers) {
    // A converted event stream always has the same six events: message_start with the input count
    // and output 0, one text block at index 0 opened empty, filled by one delta and closed, then
    // message_delta with the stop reason and both counts, then message_stop; an answer that can't
    // be converted gives a single error event.
    const Row rows[] =
        {
            {"completion with usage", "anthropic", "openai", 0, kCompletion,
             R"~({"content":[{"text":"Hello \u003cb\u003e","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":2}})~"},
            {"completion with usage", "anthropic-events", "openai", 0, kCompletion,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"Hello \u003cb\u003e","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":3,"output_tokens":2}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"completion with usage", "gemini", "openai", 0, kCompletion,
             R"~({"candidates":[{"content":{"parts":[{"text":"Hello \u003cb\u003e"}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"candidatesTokenCount":2,"promptTokenCount":3,"totalTokenCount":5}})~"},
            {"length, first of two choices", "anthropic", "openai", 0, kCompletionLength,
             R"~({"content":[{"text":"a","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})~"},
            {"length, first of two choices", "anthropic-events", "openai", 0, kCompletionLength,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"length, first of two choices", "gemini", "openai", 0, kCompletionLength,
             R"~({"candidates":[{"content":{"parts":[{"text":"a"}],"role":"model"},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"candidatesTokenCount":0,"promptTokenCount":0,"totalTokenCount":0}})~"},
            {"content_filter", "anthropic", "openai", 0, kCompletionFiltered,
             R"~({"content":[{"text":"","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"refusal","stop_sequence":null,"type":"message","usage":{"input_tokens":4,"output_tokens":0}})~"},
            {"content_filter", "anthropic-events", "openai", 0, kCompletionFiltered,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":4,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"refusal","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":4,"output_tokens":0}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"content_filter", "gemini", "openai", 0, kCompletionFiltered,
             R"~({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"SAFETY"}],"usageMetadata":{"candidatesTokenCount":0,"promptTokenCount":4,"totalTokenCount":4}})~"},
            {"null content and finish", "anthropic", "openai", 0, kCompletionNull,
             R"~({"content":[{"text":"","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})~"},
            {"null content and finish", "anthropic-events", "openai", 0, kCompletionNull,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"null content and finish", "gemini", "openai", 0, kCompletionNull,
             R"~({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP"}],"usageMetadata":{"candidatesTokenCount":0,"promptTokenCount":0,"totalTokenCount":0}})~"},
            {"error object unchanged", "anthropic", "openai", 0, kCompletionError,
             R"~({"error":{"message":"bad key"}})~"},
            {"error object unchanged", "anthropic-events", "openai", 0, kCompletionError,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"{\"error\":{\"message\":\"bad key\"}}","type":"api_error"},"type":"error"})~"
             "\n\n"},
            {"error object unchanged", "gemini", "openai", 0, kCompletionError, R"~({"error":{"message":"bad key"}})~"},
            {"fractional usage unchanged", "anthropic", "openai", 0, kCompletionBadUsage,
             R"~({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})~"},
            {"fractional usage unchanged", "anthropic-events", "openai", 0, kCompletionBadUsage,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"{\"choices\":[{\"message\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":1.5}}","type":"api_error"},"type":"error"})~"
             "\n\n"},
            {"fractional usage unchanged", "gemini", "openai", 0, kCompletionBadUsage,
             R"~({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})~"},
            {"not JSON unchanged", "anthropic", "openai", 0, kNotJSON, R"~(<html>)~"},
            {"not JSON unchanged", "anthropic-events", "openai", 0, kNotJSON,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"\u003chtml\u003e","type":"api_error"},"type":"error"})~"
             "\n\n"},
            {"not JSON unchanged", "gemini", "openai", 0, kNotJSON, R"~(<html>)~"},
            {"parts joined with usage", "openai", "gemini", 0, kGeminiAnswer,
             R"~({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],"created":1700000000,"id":"chatcmpl-ombrix","model":"up-model","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})~"},
            {"parts joined with usage", "anthropic", "gemini", 0, kGeminiAnswer,
             R"~({"content":[{"text":"Hello","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":2}})~"},
            {"parts joined with usage", "anthropic-events", "gemini", 0, kGeminiAnswer,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"Hello","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":3,"output_tokens":2}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"MAX_TOKENS", "openai", "gemini", 0,
             kGeminiMaxTokens, R"~({"choices":[{"finish_reason":"length","index":0,"message":{"content":"a","role":"assistant"}}],"created":1700000000,"id":"chatcmpl-ombrix","model":"up-model","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})~"},
            {"MAX_TOKENS", "anthropic", "gemini", 0, kGeminiMaxTokens,
             R"~({"content":[{"text":"a","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})~"},
            {"MAX_TOKENS", "anthropic-events", "gemini", 0, kGeminiMaxTokens,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"SAFETY with no parts", "openai", "gemini", 0, kGeminiSafety,
             R"~({"choices":[{"finish_reason":"content_filter","index":0,"message":{"content":"","role":"assistant"}}],"created":1700000000,"id":"chatcmpl-ombrix","model":"up-model","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})~"},
            {"SAFETY with no parts", "anthropic", "gemini", 0, kGeminiSafety,
             R"~({"content":[{"text":"","type":"text"}],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":"refusal","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})~"},
            {"SAFETY with no parts", "anthropic-events", "gemini", 0, kGeminiSafety,
             R"~(event: message_start)~"
             "\n"
             R"~(data: {"message":{"content":[],"id":"msg_ombrix","model":"ombrix","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})~"
             "\n\n"
             R"~(event: content_block_start)~"
             "\n"
             R"~(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~"
             "\n\n"
             R"~(event: content_block_delta)~"
             "\n"
             R"~(data: {"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})~"
             "\n\n"
             R"~(event: content_block_stop)~"
             "\n"
             R"~(data: {"index":0,"type":"content_block_stop"})~"
             "\n\n"
             R"~(event: message_delta)~"
             "\n"
             R"~(data: {"delta":{"stop_reason":"refusal","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})~"
             "\n\n"
             R"~(event: message_stop)~"
             "\n"
             R"~(data: {"type":"message_stop"})~"
             "\n\n"},
            {"no candidates unchanged", "openai", "gemini", 0, kGeminiNoCandidates,
             R"~({"promptFeedback":{"blockReason":"SAFETY"}})~"},
            {"no candidates unchanged", "anthropic", "gemini", 0, kGeminiNoCandidates,
             R"~({"promptFeedback":{"blockReason":"SAFETY"}})~"},
            {"no candidates unchanged", "anthropic-events", "gemini", 0, kGeminiNoCandidates,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"{\"promptFeedback\":{\"blockReason\":\"SAFETY\"}}","type":"api_error"},"type":"error"})~"
             "\n\n"},
            {"parts of the wrong type unchanged", "openai", "gemini", 0, kGeminiBadParts,
             R"~({"candidates":[{"content":{"parts":"x"}}]})~"},
            {"parts of the wrong type unchanged", "anthropic", "gemini", 0, kGeminiBadParts,
             R"~({"candidates":[{"content":{"parts":"x"}}]})~"},
            {"parts of the wrong type unchanged", "anthropic-events", "gemini", 0, kGeminiBadParts,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"{\"candidates\":[{\"content\":{\"parts\":\"x\"}}]}","type":"api_error"},"type":"error"})~"
             "\n\n"},
            {"not JSON unchanged", "openai", "gemini", 0, kNotJSON, R"~(<html>)~"},
            {"not JSON unchanged", "anthropic", "gemini", 0, kNotJSON, R"~(<html>)~"},
            {"not JSON unchanged", "anthropic-events", "gemini", 0, kNotJSON,
             R"~(event: error)~"
             "\n"
             R"~(data: {"error":{"message":"\u003chtml\u003e","type":"api_error"},"type":"error"})~"
             "\n\n"},

        };
    // Answers are built with the default MaxOutput of 0, since no answer row depends on it.
    for (const auto& r : rows) check(r, answerFor(r.surface, r.in, upstream(r.kind)));
}

// Token counts come from upstreams: totals never overflow, and counts past 10^12 are read
// as 10^12 in every answer form.
TEST(SurfacePairs, TokenTotalsHeldAtTheLimits) {
    // wire::total saturates at the int64 limits instead of wrapping, and only clamps when the true
    // sum leaves the range.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(wire::total(3, 4), 7);
    EXPECT_EQ(wire::total(kMax, 1), kMax);
    EXPECT_EQ(wire::total(kMax, kMax), kMax);
    // Below the minimum the sum is held at kMin, the mirror of the kMax cases above.
    EXPECT_EQ(wire::total(kMin, -1), kMin);
    // Mixed signs can't overflow, so kMax + kMin is added normally and gives -1.
    EXPECT_EQ(wire::total(kMax, kMin), -1);

    // The prompt count is at the int64 maximum; it is read as 10^12, so the total is 10^12 + 5 =
    // 1000000000005.
    const std::string gemini = R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],)"
                               R"("usageMetadata":{"promptTokenCount":9223372036854775807,"candidatesTokenCount":5}})";
    // Only the total is searched for, so the rest of the converted answer is not pinned here.
    EXPECT_NE(openAIAnswerOf(gemini, upstream("gemini")).find(R"("total_tokens":1000000000005)"), std::string::npos);
    // Both counts at the int64 maximum are each read as 10^12, giving a total of 2 * 10^12 =
    // 2000000000000.
    const std::string completion =
        R"({"choices":[{"finish_reason":"stop","message":{"content":"a","role":"assistant"}}],)"
        R"("usage":{"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775807}})";
    EXPECT_NE(geminiAnswerOf(completion, upstream("openai")).find(R"("totalTokenCount":2000000000000)"),
              std::string::npos);
    // The same gemini answer fed as one server-sent data event must give the same held total once
    // re-encoded as an openai stream, so the limit holds on the streaming path too.
    auto chunks = wire::gemini::streamDecoder(wire::randomIds());
    wire::Deltas deltas;
    // The trailing blank line ends the event, so feed emits its deltas in this single call.
    chunks->feed("data: " + gemini + "\n\n", deltas);
    // The encoder is built with model "m" just for this check; only the total in its output is
    // searched for.
    EXPECT_NE(wire::openai::streamEncoder("m")->encode(deltas).find(R"("total_tokens":1000000000005)"),
              std::string::npos);
}

}  // namespace
}  // namespace ombrix::router
