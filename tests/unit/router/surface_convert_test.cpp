/*
 * Table-driven checks of the converters between OpenAI, Gemini and Anthropic request and answer
 * shapes. Each row compares the exact output string, so member order, escaping of markup
 * characters, and the constant id, created and model fields are all part of what is checked. The
 * tests also pin the fallbacks: a malformed OpenAI request gives "{}", a malformed Anthropic
 * request gives nullopt, and an answer that cannot be read comes back unchanged. Streaming
 * conversion keeps a GeminiStreamState across calls, so those steps must run in order on one
 * state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "router/surface_convert.hpp"

namespace ombrix::router {
namespace {

// One table row: the name goes into SCOPED_TRACE, in is the input body and want is the exact
// expected output. In the refused table want is left empty and is not used.
struct Case {
    const char* name;
    std::string in;
    std::string want;
};

TEST(OpenAIToGemini, Conversion) {
    // All system messages are joined with no separator into systemInstruction, and assistant
    // becomes model. max_tokens 0 leaves out generationConfig, while temperature and stream are
    // never carried over. A system list is kept as its JSON text with sorted keys. If any checked
    // member has the wrong type, or max_tokens is fractional, the whole result is "{}" rather than
    // a partial conversion.
    const Case cases[] = {
        {"not JSON gives the empty object", "not json", "{}"},
        {"no messages gives empty contents", R"({"model":"m"})", R"({"contents":[]})"},
        {"system texts joined, assistant becomes model",
         R"({"messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},)"
         R"({"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})",
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},{"parts":[{"text":"yo"}],"role":"model"}],)"
         R"("systemInstruction":{"parts":[{"text":"ab"}]}})"},
        {"null content dropped, empty string kept",
         R"({"messages":[{"role":"assistant","content":null},{"role":"user","content":""}]})",
         R"({"contents":[{"parts":[{"text":""}],"role":"user"}]})"},
        {"max_tokens 0 gives no generationConfig", R"({"messages":[],"max_tokens":0})", R"({"contents":[]})"},
        {"max_tokens 256", R"({"messages":[],"max_tokens":256,"temperature":0.5,"stream":true})",
         R"({"contents":[],"generationConfig":{"maxOutputTokens":256}})"},
        {"text parts kept in order, images dropped",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
         R"({"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":"b"}]}]})",
         R"({"contents":[{"parts":[{"text":"a"},{"text":"b"}],"role":"user"}]})"},
        {"message without text parts dropped",
         R"({"messages":[{"role":"user","content":[{"type":"image_url"}]},{"role":"user","content":7}]})",
         R"({"contents":[]})"},
        {"non-text system content kept as JSON text",
         R"({"messages":[{"role":"system","content":[{"type":"text","text":"s"}]}]})",
         R"({"contents":[],"systemInstruction":{"parts":[{"text":"[{\"text\":\"s\",\"type\":\"text\"}]"}]}})"},
        {"null system content adds nothing", R"({"messages":[{"role":"system","content":null}]})",
         R"({"contents":[]})"},
        {"other roles copied", R"({"messages":[{"role":"tool","content":"r"}]})",
         R"({"contents":[{"parts":[{"text":"r"}],"role":"tool"}]})"},
        {"markup characters escaped", R"({"messages":[{"role":"user","content":"a<b&c"}]})",
         R"({"contents":[{"parts":[{"text":"a\u003cb\u0026c"}],"role":"user"}]})"},
        {"messages of the wrong type", R"({"messages":"hi"})", "{}"},
        {"fractional max_tokens", R"({"messages":[],"max_tokens":1.5})", "{}"},
        {"role of the wrong type", R"({"messages":[{"role":5,"content":"x"}]})", "{}"},
        {"top level not an object", "[1]", "{}"},
    };
    // SCOPED_TRACE tags every failure with the row name, so one bad row does not hide the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openAIToGemini(c.in), c.want);
    }
}

TEST(GeminiToOpenAI, Conversion) {
    // The expected OpenAI completion has its members in sorted order, a fixed created time and a
    // fixed id. Its model is the name passed as the second argument to geminiToOpenAI.
    auto completion = [](const std::string& content, const std::string& finish, const std::string& usage) {
        return R"({"choices":[{"finish_reason":")" + finish + R"(","index":0,"message":{"content":")" + content +
               R"(","role":"assistant"}}],"created":1700000000,"id":"chatcmpl-ombrix","model":"gem-up",)"
               R"("object":"chat.completion","usage":)" + usage + "}";
    };
    // When usageMetadata is missing, all three counts come out as zero.
    const std::string noUsage = R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})";
    // Only the first candidate is used: its parts join into "Hello" and the second candidate is
    // ignored. STOP maps to stop, SAFETY to content_filter, MAX_TOKENS to length, and every other
    // reason to stop. Errors, an empty candidate list, text that is not JSON, and members of the
    // wrong type all pass through byte for byte.
    const Case cases[] = {
        {"parts joined, usage summed",
         R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}],"role":"model"},"finishReason":"STOP"},)"
         R"({"content":{"parts":[{"text":"other"}]}}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,)"
         R"("totalTokenCount":5},"modelVersion":"x"})",
         completion("Hello", "stop", R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})")},
        {"SAFETY", R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]})",
         completion("", "content_filter", noUsage)},
        {"MAX_TOKENS", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})",
         completion("a", "length", noUsage)},
        {"other reasons stop", R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"RECITATION"}]})",
         completion("a", "stop", noUsage)},
        {"error object unchanged", R"({"error":{"code":429,"message":"quota"}})",
         R"({"error":{"code":429,"message":"quota"}})"},
        {"no candidates unchanged", R"({"candidates":[]})", R"({"candidates":[]})"},
        {"not JSON unchanged", "<html>", "<html>"},
        {"parts of the wrong type unchanged", R"({"candidates":[{"content":{"parts":"x"}}]})",
         R"({"candidates":[{"content":{"parts":"x"}}]})"},
        {"token count of the wrong type unchanged",
         R"({"candidates":[{"content":{"parts":[]}}],"usageMetadata":{"promptTokenCount":"3"}})",
         R"({"candidates":[{"content":{"parts":[]}}],"usageMetadata":{"promptTokenCount":"3"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "gem-up" is the upstream model name expected back in the model field.
        EXPECT_EQ(geminiToOpenAI(c.in, "gem-up"), c.want);
    }
}

// Token counts come from upstreams: totals of huge or negative counts stay at the 64-bit
// limits in every answer form instead of overflowing.
TEST(TokenTotal, HeldAtTheLimits) {
    // tokenTotal saturates instead of wrapping. kMax + 1 stays kMax and kMin - 1 stays kMin, while
    // kMax + kMin is exactly -1 because that sum cannot overflow.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(tokenTotal(3, 4), 7);
    EXPECT_EQ(tokenTotal(kMax, 1), kMax);
    EXPECT_EQ(tokenTotal(kMax, kMax), kMax);
    EXPECT_EQ(tokenTotal(kMin, -1), kMin);
    EXPECT_EQ(tokenTotal(kMax, kMin), -1);

    // promptTokenCount is the largest int64. Adding 5 completion tokens would overflow, so
    // total_tokens must stay at that same value.
    const std::string usage = R"("usageMetadata":{"promptTokenCount":9223372036854775807,"candidatesTokenCount":5})";
    const std::string total = R"("total_tokens":9223372036854775807)";
    EXPECT_NE(geminiToOpenAI(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],)" + usage + "}",
                             "m")
                  .find(total),
              std::string::npos);
    // A fresh state is used, and a usage-only event is enough to produce a chunk, so the clamped
    // total can be checked in streaming output too.
    GeminiStreamState state;
    auto chunk = geminiChunkToOpenAI("{" + usage + "}", "m", state);
    ASSERT_TRUE(chunk);
    EXPECT_NE(chunk->find(total), std::string::npos);
}

TEST(AnthropicToOpenAI, Conversion) {
    // max_tokens that is absent, zero or negative becomes 4096, and 1 is kept. stream is always
    // false even when the request asks for it. System blocks join their text into one leading
    // system message, and a block with no text adds nothing. All text blocks merge into one part
    // placed before any images. An image becomes the URL "data:TYPE;base64,DATA", with empty
    // strings for missing or wrongly typed members, and an image with no source is dropped.
    const Case cases[] = {
        {"max_tokens 0", R"({"model":"c","max_tokens":0,"messages":[]})",
         R"({"max_tokens":4096,"messages":[],"model":"c","stream":false})"},
        {"max_tokens negative", R"({"model":"c","max_tokens":-3,"messages":[]})",
         R"({"max_tokens":4096,"messages":[],"model":"c","stream":false})"},
        {"max_tokens absent, stream asked", R"({"model":"c","stream":true})",
         R"({"max_tokens":4096,"messages":[],"model":"c","stream":false})"},
        {"max_tokens 1 stays", R"({"model":"c","max_tokens":1,"messages":[]})",
         R"({"max_tokens":1,"messages":[],"model":"c","stream":false})"},
        {"system blocks joined",
         R"({"model":"c","max_tokens":10,"system":[{"type":"text","text":"A"},{"text":"B"},{"type":"text"}],)"
         R"("messages":[{"role":"user","content":"hi"}]})",
         R"({"max_tokens":10,"messages":[{"content":"AB","role":"system"},{"content":"hi","role":"user"}],)"
         R"("model":"c","stream":false})"},
        {"system string", R"({"model":"c","max_tokens":10,"system":"be brief","messages":[]})",
         R"({"max_tokens":10,"messages":[{"content":"be brief","role":"system"}],"model":"c","stream":false})"},
        {"system of another shape ignored", R"({"model":"c","max_tokens":10,"system":42,"messages":[]})",
         R"({"max_tokens":10,"messages":[],"model":"c","stream":false})"},
        {"text before images whatever the block order",
         R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":[{"type":"text","text":"x"},)"
         R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}},)"
         R"({"type":"text","text":"y"}]}]})",
         R"({"max_tokens":10,"messages":[{"content":[{"text":"xy","type":"text"},)"
         R"({"image_url":{"url":"data:image/png;base64,iVBOR"},"type":"image_url"}],"role":"user"}],)"
         R"("model":"c","stream":false})"},
        {"image without source dropped, missing members empty",
         R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":[{"type":"image"},)"
         R"({"type":"image","source":{"data":7}}]}]})",
         R"({"max_tokens":10,"messages":[{"content":[{"image_url":{"url":"data:;base64,"},"type":"image_url"}],)"
         R"("role":"user"}],"model":"c","stream":false})"},
        {"tool result only gives empty text",
         R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":[{"type":"tool_result","content":"r"}]}]})",
         R"({"max_tokens":10,"messages":[{"content":"","role":"user"}],"model":"c","stream":false})"},
        {"null content, other values as JSON text",
         R"({"model":"c","max_tokens":10,"messages":[{"role":"user","content":null},{"role":"user","content":42},)"
         R"({"role":"user","content":{"b":1,"a":"<"}},{"role":"user","content":["s"]}]})",
         R"({"max_tokens":10,"messages":[{"content":"","role":"user"},{"content":"42","role":"user"},)"
         R"({"content":"{\"a\":\"\\u003c\",\"b\":1}","role":"user"},{"content":"[\"s\"]","role":"user"}],)"
         R"("model":"c","stream":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = anthropicToOpenAI(c.in);
        // ASSERT so that *got is never read from an empty optional.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }

    // A wrong top-level shape, or a top-level member of the wrong type, makes the converter return
    // nullopt. An unusable max_tokens value is also refused here, unlike the zero or negative
    // values above, which fall back to 4096.
    const Case refused[] = {
        {"not JSON", "{", ""},
        {"top level an array", "[]", ""},
        {"model a number", R"({"model":1,"messages":[]})", ""},
        {"messages not a list", R"({"model":"c","messages":{}})", ""},
        {"max_tokens text", R"({"model":"c","max_tokens":"9","messages":[]})", ""},
        {"stream not a boolean", R"({"model":"c","stream":"yes"})", ""},
        {"message not an object", R"({"model":"c","messages":["hi"]})", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(anthropicToOpenAI(c.in), std::nullopt);
    }
}

TEST(OpenAIToAnthropic, Conversion) {
    // The expected Anthropic message has a fixed id and model, and the token counts are written
    // into it as numbers.
    auto message = [](const std::string& text, const std::string& stop, int in, int out) {
        return R"({"content":[{"text":")" + text + R"(","type":"text"}],"id":"msg_ombrix","model":"ombrix",)"
               R"("role":"assistant","stop_reason":")" + stop + R"(","stop_sequence":null,"type":"message",)"
               R"("usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) + "}}";
    };
    // content and finish are raw JSON, so passing "null" produces JSON null and not the string
    // "null".
    auto completion = [](const std::string& content, const std::string& finish) {
        return R"({"id":"chatcmpl-1","object":"chat.completion","model":"up","choices":[{"index":0,"message":)"
               R"({"role":"assistant","content":)" + content + R"(},"finish_reason":)" + finish + "}]}";
    };
    // Only the first choice is read. stop and null both give end_turn, and so does content_filter.
    // length gives max_tokens, and both tool_calls and function_call give tool_use. Missing usage
    // gives 0 and 0, and markup in the content is escaped.
    const Case cases[] = {
        {"first choice and usage",
         R"({"choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"},)"
         R"({"message":{"content":"second"},"finish_reason":"length"}],)"
         R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})",
         message("hi", "end_turn", 5, 7)},
        {"length", completion(R"("a")", R"("length")"), message("a", "max_tokens", 0, 0)},
        {"tool_calls", completion(R"("a")", R"("tool_calls")"), message("a", "tool_use", 0, 0)},
        {"function_call", completion(R"("a")", R"("function_call")"), message("a", "tool_use", 0, 0)},
        {"content_filter", completion(R"("a")", R"("content_filter")"), message("a", "end_turn", 0, 0)},
        {"null content and reason", completion("null", "null"), message("", "end_turn", 0, 0)},
        {"content escaped", completion(R"("<b>")", R"("stop")"), message(R"(\u003cb\u003e)", "end_turn", 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openAIToAnthropic(c.in), c.want);
    }

    // Content given as a list, no choices, an error object, plain text, and a fractional token
    // count all make openAIToAnthropic return the body as given.
    const std::string unchanged[] = {
        completion(R"([{"type":"text","text":"a"}])", R"("stop")"),
        R"({"choices":[]})",
        R"({"error":{"message":"bad key"}})",
        "plain text",
        R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5}})",
    };
    for (const auto& body : unchanged) {
        SCOPED_TRACE(body);
        EXPECT_EQ(openAIToAnthropic(body), body);
    }
}

// A leading "models/" is dropped, and everything from the first colon on is cut off. A string with
// no colon is kept whole, and a leading colon leaves an empty name.
TEST(GeminiModelName, FromPathParameter) {
    const Case cases[] = {
        {"generate", "gemini-2.5-flash:generateContent", "gemini-2.5-flash"},
        {"stream action", "gemini-2.5-flash:streamGenerateContent", "gemini-2.5-flash"},
        {"models/ prefix", "models/gemini-2.5-flash:generateContent", "gemini-2.5-flash"},
        {"no colon", "gemini-2.5-flash", "gemini-2.5-flash"},
        {"action only", ":generateContent", ""},
        {"only the first colon splits", "a:b:c", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geminiModelName(c.in), c.want);
    }
}

TEST(GeminiRequestToOpenAI, Conversion) {
    // The expected request always has stream false and uses the model name passed as the second
    // argument to geminiRequestToOpenAI.
    auto req = [](const std::string& messages) {
        return R"({"messages":[)" + messages + R"(],"model":"g","stream":false})";
    };
    // Input that is not JSON, or contents of the wrong type, still gives a request, just with an
    // empty message list. The model role becomes assistant, generationConfig is dropped, and text
    // parts join. Any inlineData part turns the content into a list with the text first, even when
    // no image in it can be read. Wrongly typed members count as absent: role 3 gives "", the part
    // with text 1 is skipped, and the entry 7 gives an empty message.
    const Case cases[] = {
        {"not JSON gives no messages", "oops", req("")},
        {"model role, parts joined",
         R"({"contents":[{"role":"model","parts":[{"text":"a"},{"text":"b"}]}],"generationConfig":{"temperature":1}})",
         req(R"({"content":"ab","role":"assistant"})")},
        {"text and inline data",
         R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/jpeg","data":"/9j"}},{"text":"t"}]}]})",
         req(R"({"content":[{"text":"t","type":"text"},{"image_url":{"url":"data:image/jpeg;base64,/9j"},)"
             R"("type":"image_url"}],"role":"user"})")},
        {"unreadable inline data still makes a list",
         R"({"contents":[{"role":"user","parts":[{"text":"t"},{"inlineData":5},{"inlineData":null}]}]})",
         req(R"({"content":[{"text":"t","type":"text"}],"role":"user"})")},
        {"system instruction parts joined",
         R"({"systemInstruction":{"parts":[{"text":"x"},{"text":"y"}]},"contents":[]})",
         req(R"({"content":"xy","role":"system"})")},
        {"empty system instruction", R"({"systemInstruction":{"parts":[]}})", req("")},
        {"system instruction as a string ignored", R"({"systemInstruction":"x"})", req("")},
        {"members of the wrong type count as absent",
         R"({"contents":[{"role":3,"parts":[{"text":1},{"text":"k"}]},7],"systemInstruction":[1]})",
         req(R"({"content":"k","role":""},{"content":"","role":""})")},
        {"contents of the wrong type", R"({"contents":"x"})", req("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geminiRequestToOpenAI(c.in, "g"), c.want);
    }
}

TEST(GeminiChunkToOpenAI, StreamOfEvents) {
    // Builds an expected chunk. tail, when given, adds a usage member after the object member.
    auto chunk = [](const std::string& choices, const std::string& tail = "") {
        return R"({"choices":[)" + choices +
               R"(],"created":1700000000,"id":"chatcmpl-ombrix","model":"g","object":"chat.completion.chunk")" + tail +
               "}";
    };
    struct Step {
        const char* name;
        std::string event;
        std::optional<std::string> want;
    };
    // The steps share one state. The error event gives nullopt and leaves the state as it was, so
    // the role is still sent on the first real chunk. Usage seen in the middle of the stream is
    // held back, and it is sent only with the chunk that carries the mapped finish reason.
    const Step steps[] = {
        {"not a chunk, state kept", R"({"error":{"code":500}})", std::nullopt},
        {"first carries the role; usage waits for the end",
         R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}],)"
         R"("usageMetadata":{"promptTokenCount":4}})",
         chunk(R"({"delta":{"content":"Hel","role":"assistant"},"finish_reason":null,"index":0})")},
        {"text delta", R"({"candidates":[{"content":{"parts":[{"text":"lo"}]}}]})",
         chunk(R"({"delta":{"content":"lo"},"finish_reason":null,"index":0})")},
        {"last: mapped reason and usage",
         R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"MAX_TOKENS"}],)"
         R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6,"totalTokenCount":10}})",
         chunk(R"({"delta":{},"finish_reason":"length","index":0})",
               R"(,"usage":{"completion_tokens":6,"prompt_tokens":4,"total_tokens":10})")},
    };
    // The steps must run in table order, because each call reads and updates this same state.
    GeminiStreamState state;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(geminiChunkToOpenAI(s.event, "g", state), s.want);
    }

    GeminiStreamState fresh;
    // With no totalTokenCount, the total is the sum: 1 + 2 gives 3. The choices list is empty in
    // this chunk.
    EXPECT_EQ(geminiChunkToOpenAI(R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})", "g", fresh),
              chunk("", R"(,"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})"))
        << "a usage-only event closes the stream with usage and no choices";
    // The usage-only chunk carried no delta, so this finishing chunk on the same state still sends
    // the role, along with empty content.
    EXPECT_EQ(geminiChunkToOpenAI(R"({"candidates":[{"content":{"parts":[]},"finishReason":"SAFETY"}]})", "g", fresh),
              chunk(R"({"delta":{"content":"","role":"assistant"},"finish_reason":"content_filter","index":0})"));
}

}  // namespace
}  // namespace ombrix::router
