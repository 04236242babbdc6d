#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router::wire {
namespace {

namespace bj = boost::json;

struct Run {
    std::string out;  // what the client receives
    bool failed = false;
};

// Feeds `upstream` to `decoder` in pieces of `step` bytes (0: whole), handing the deltas of
// each piece to `encoder`, as the relay does.
Run drive(StreamDecoder& decoder, StreamEncoder& encoder, const std::string& upstream, std::size_t step) {
    Run r;
    Deltas ds;
    auto pass = [&] {
        for (const auto& d : ds) {
            if (d.kind == Delta::Kind::error) r.failed = true;
        }
        r.out += encoder.encode(ds);
        for (const auto& d : ds) {
            if (d.kind == Delta::Kind::error) r.out += encoder.fail(d.text);
        }
        ds.clear();
    };
    if (step == 0) step = upstream.size();
    for (std::size_t i = 0; i < upstream.size() && !r.failed; i += step) {
        decoder.feed(std::string_view(upstream).substr(i, step), ds);
        pass();
    }
    if (!r.failed) {
        decoder.end(ds);
        pass();
        if (!r.failed) r.out += encoder.end();
    }
    return r;
}

std::vector<EventReader::Event> events(const std::string& sse) {
    EventReader reader;
    std::vector<EventReader::Event> out;
    EXPECT_TRUE(reader.feed(sse, out));
    if (auto last = reader.finish()) out.push_back(*last);
    return out;
}

// What an Anthropic client makes of a stream: block types in order, each block's text or
// accumulated input, stop reason and usage; the grammar is checked on the way.
struct AnthropicView {
    std::vector<std::string> names;
    std::vector<std::string> blockTypes;
    std::vector<std::string> blockText;
    std::string stopReason;
    std::int64_t outputTokens = -1;
    bool error = false;
};

AnthropicView readAnthropic(const std::string& sse) {
    AnthropicView v;
    int open = -1;
    for (const auto& e : events(sse)) {
        v.names.push_back(e.name);
        auto data = json::parse(e.data);
        EXPECT_TRUE(data && data->is_object()) << e.data;
        if (!data) continue;
        const auto& o = data->get_object();
        EXPECT_EQ(std::string(o.at("type").as_string()), e.name);
        if (e.name == "content_block_start") {
            EXPECT_EQ(open, -1) << "a block opened inside another";
            open = static_cast<int>(o.at("index").as_int64());
            EXPECT_EQ(open, static_cast<int>(v.blockTypes.size()));
            v.blockTypes.push_back(std::string(o.at("content_block").at("type").as_string()));
            v.blockText.emplace_back();
            if (v.blockTypes.back() == "tool_use") {
                EXPECT_TRUE(o.at("content_block").at("id").as_string().starts_with("toolu_"));
                EXPECT_TRUE(o.at("content_block").at("input").as_object().empty());
            }
        } else if (e.name == "content_block_delta") {
            EXPECT_EQ(o.at("index").as_int64(), open);
            const auto& d = o.at("delta").as_object();
            for (const char* k : {"text", "partial_json", "thinking"}) {
                if (auto* t = d.if_contains(k)) v.blockText.back() += t->as_string();
            }
        } else if (e.name == "content_block_stop") {
            EXPECT_EQ(o.at("index").as_int64(), open);
            open = -1;
        } else if (e.name == "message_delta") {
            EXPECT_EQ(open, -1);
            v.stopReason = o.at("delta").at("stop_reason").as_string();
            v.outputTokens = o.at("usage").at("output_tokens").as_int64();
        } else if (e.name == "error") {
            v.error = true;
        }
    }
    return v;
}

std::string sse(std::initializer_list<std::string> datas) {
    std::string out;
    for (const auto& d : datas) out += "data: " + d + "\r\n\r\n";
    return out;
}

// An OpenAI stream with reasoning, text, two tool calls interleaved by index with arguments
// split inside an escape, the finish and then the usage in a chunk of its own.
const std::string kOpenAIStream = sse({
    R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"let me"}}]})",
    R"({"choices":[{"index":0,"delta":{"content":"Sure"}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"shell","arguments":""}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"read","arguments":"{\"pa"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":\"echo \\\""}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\":\"x\"}"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"hi\\\" \u003e f\"}"}}]}}]})",
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
    R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":22}})",
    "[DONE]",
});

TEST(WireStream, OpenAIUpstreamToAnthropicClientInAnySplit) {
    for (std::size_t step : {0, 1, 2, 7, 64}) {
        SCOPED_TRACE(step);
        auto dec = openai::streamDecoder();
        auto enc = anthropic::streamEncoder();
        auto run = drive(*dec, *enc, kOpenAIStream, step);
        ASSERT_FALSE(run.failed);
        auto v = readAnthropic(run.out);
        ASSERT_GE(v.names.size(), 3u);
        EXPECT_EQ(v.names[0], "message_start");
        EXPECT_EQ(v.names[1], "ping");
        EXPECT_EQ(v.names.back(), "message_stop");
        EXPECT_EQ(v.blockTypes, (std::vector<std::string>{"thinking", "text", "tool_use", "tool_use"}));
        ASSERT_EQ(v.blockText.size(), 4u);
        EXPECT_EQ(v.blockText[0], "let me");
        EXPECT_EQ(v.blockText[1], "Sure");
        // Each call keeps its own arguments, whole, whatever the interleaving.
        EXPECT_EQ(json::parse(v.blockText[2]), json::parse(R"({"cmd":"echo \"hi\" > f"})"));
        EXPECT_EQ(json::parse(v.blockText[3]), json::parse(R"({"path":"x"})"));
        EXPECT_EQ(v.stopReason, "tool_use");
        EXPECT_EQ(v.outputTokens, 22);  // the usage that came after the finish
    }
}

// The same stream to an OpenAI client through the model: the calls keep their indices and
// ids, and the usage arrives.
TEST(WireStream, OpenAIEncoderKeepsCallsApart) {
    auto dec = openai::streamDecoder();
    auto enc = openai::streamEncoder("m");
    auto run = drive(*dec, *enc, kOpenAIStream, 3);
    std::map<std::int64_t, std::string> args, ids;
    std::string finish;
    bool usage = false, done = false;
    for (const auto& e : events(run.out)) {
        if (e.data == "[DONE]") {
            done = true;
            continue;
        }
        auto o = json::parse(e.data)->as_object();
        if (o.contains("usage")) usage = o.at("usage").at("completion_tokens") == 22;
        for (const auto& c : o.at("choices").as_array()) {
            const auto& d = c.at("delta").as_object();
            if (c.at("finish_reason").is_string()) finish = c.at("finish_reason").as_string();
            if (auto* calls = d.if_contains("tool_calls")) {
                for (const auto& call : calls->as_array()) {
                    auto i = call.at("index").as_int64();
                    if (auto* id = call.as_object().if_contains("id")) ids[i] = id->as_string();
                    args[i] += call.at("function").at("arguments").as_string();
                }
            }
        }
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(usage);
    EXPECT_EQ(finish, "tool_calls");
    EXPECT_EQ(ids[0], "call_a");
    EXPECT_EQ(ids[1], "call_b");
    EXPECT_EQ(json::parse(args[0]), json::parse(R"({"cmd":"echo \"hi\" > f"})"));
    EXPECT_EQ(json::parse(args[1]), json::parse(R"({"path":"x"})"));
}

const std::string kGeminiStream = sse({
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"plan","thought":true}]}}]})",
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Run"},{"functionCall":{"name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"ts"}]}}]})",
    R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"read","args":{"path":"é"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":6}})",
});

TEST(WireStream, GeminiUpstreamToEveryClient) {
    for (std::size_t step : {0, 1, 5}) {
        SCOPED_TRACE(step);
        {
            auto dec = gemini::streamDecoder(randomIds());
            auto enc = anthropic::streamEncoder();
            auto v = readAnthropic(drive(*dec, *enc, kGeminiStream, step).out);
            EXPECT_EQ(v.blockTypes, (std::vector<std::string>{"thinking", "text", "thinking", "tool_use", "tool_use"}));
            EXPECT_EQ(v.stopReason, "tool_use");
            EXPECT_EQ(v.outputTokens, 6);
            ASSERT_EQ(v.blockText.size(), 5u);
            EXPECT_EQ(json::parse(v.blockText[4]), json::parse(R"({"path":"é"})"));
        }
        {
            auto dec = gemini::streamDecoder(randomIds());
            auto enc = gemini::streamEncoder(false);
            auto run = drive(*dec, *enc, kGeminiStream, step);
            std::vector<std::string> calls;
            std::string signature;
            for (const auto& e : events(run.out)) {
                auto o = json::parse(e.data)->as_object();
                for (const auto& p : o.at("candidates").at(0).at("content").at("parts").as_array()) {
                    if (auto* fc = p.as_object().if_contains("functionCall"))
                        calls.push_back(std::string(fc->at("name").as_string()));
                    if (auto* s = p.as_object().if_contains("thoughtSignature")) signature = s->as_string();
                }
            }
            EXPECT_EQ(calls, (std::vector<std::string>{"shell", "read"}));
            EXPECT_EQ(signature, "ts");
        }
        {
            // Without alt=sse the pieces form one JSON array.
            auto dec = gemini::streamDecoder(randomIds());
            auto enc = gemini::streamEncoder(true);
            auto run = drive(*dec, *enc, kGeminiStream, step);
            auto v = json::parse(run.out);
            ASSERT_TRUE(v && v->is_array()) << run.out;
            ASSERT_FALSE(v->as_array().empty());
            EXPECT_EQ(v->as_array().back().at("candidates").at(0).at("finishReason"), "STOP");
        }
    }
}

// What the client gets for each upstream event, one event at a time, then for the end.
std::vector<std::string> perEvent(StreamDecoder& decoder, StreamEncoder& encoder,
                                  const std::vector<std::string>& datas) {
    std::vector<std::string> outs;
    Deltas ds;
    for (const auto& d : datas) {
        ds.clear();
        decoder.feed("data: " + d + "\n\n", ds);
        outs.push_back(encoder.encode(ds));
    }
    ds.clear();
    decoder.end(ds);
    outs.push_back(encoder.encode(ds) + encoder.end());
    return outs;
}

std::string joined(const std::vector<std::string>& outs) {
    std::string all;
    for (const auto& o : outs) all += o;
    return all;
}

std::string callChunk(int index, const std::string& head, const std::string& args) {
    bj::object fn{{"arguments", args}};
    bj::object call{{"index", index}};
    if (!head.empty()) fn["name"] = head, call["id"] = "call_" + head, call["type"] = "function";
    call["function"] = std::move(fn);
    bj::object delta{{"tool_calls", bj::array{std::move(call)}}};
    return json::write(bj::object{{"choices", bj::array{bj::object{{"index", 0}, {"delta", std::move(delta)}}}}});
}

const std::string kToolsFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";

// Calls that follow each other: each gets its block when it starts, the one before is
// closed right then, and every fragment leaves with the event that brought it.
TEST(WireStream, AnthropicStreamsEverySequentialCallLive) {
    const std::vector<std::string> upstream = {
        callChunk(0, "shell", ""),
        callChunk(0, "", R"({"cmd":)"),
        callChunk(0, "", R"("ls"})"),
        callChunk(1, "read", R"({"pa)"),
        callChunk(1, "", R"(th":"a}b"})"),
        callChunk(2, "list", "{}"),
        kToolsFinish,
    };
    auto dec = openai::streamDecoder();
    auto enc = anthropic::streamEncoder();
    auto outs = perEvent(*dec, *enc, upstream);
    auto has = [](const std::string& out, const std::string& piece) { return out.find(piece) != std::string::npos; };
    EXPECT_TRUE(has(outs[0], R"("name":"shell")"));
    EXPECT_TRUE(has(outs[1], R"("partial_json":"{\"cmd\":")"));
    EXPECT_TRUE(has(outs[2], R"("partial_json":"\"ls\"}")"));
    EXPECT_FALSE(has(outs[2], "content_block_stop"));  // more could come until the next call
    EXPECT_TRUE(has(outs[3], R"({"index":0,"type":"content_block_stop"})"));
    EXPECT_TRUE(has(outs[3], R"("name":"read")"));
    EXPECT_TRUE(has(outs[3], R"("partial_json":"{\"pa")"));
    EXPECT_TRUE(has(outs[4], R"("partial_json":"th\":\"a}b\"}")"));
    EXPECT_TRUE(has(outs[5], R"({"index":1,"type":"content_block_stop"})"));
    EXPECT_TRUE(has(outs[5], R"("name":"list")"));
    auto v = readAnthropic(joined(outs));
    EXPECT_EQ(v.blockTypes, (std::vector<std::string>{"tool_use", "tool_use", "tool_use"}));
    ASSERT_EQ(v.blockText.size(), 3u);
    EXPECT_EQ(v.blockText[0], R"({"cmd":"ls"})");
    EXPECT_EQ(v.blockText[1], R"({"path":"a}b"})");
    EXPECT_EQ(v.blockText[2], "{}");
    EXPECT_EQ(v.stopReason, "tool_use");
}

// Interleaved calls: a client sees one open block at a time, so a call that starts while
// another is unfinished waits, and goes out with what it gathered the moment the open one
// is whole; from there it streams live.
TEST(WireStream, AnthropicHoldsInterleavedCallsOnlyUntilTheyCanGo) {
    const std::vector<std::string> upstream = {
        callChunk(0, "shell", ""),
        callChunk(1, "read", R"({"p)"),
        callChunk(0, "", R"({"a":"{\"x\""})"),
        callChunk(1, "", R"(":2})"),
        kToolsFinish,
    };
    auto dec = openai::streamDecoder();
    auto enc = anthropic::streamEncoder();
    auto outs = perEvent(*dec, *enc, upstream);
    EXPECT_EQ(outs[1].find("read"), std::string::npos) << outs[1];
    // Call 0 is whole here: it closes, and call 1 opens with its first fragment.
    const auto stop0 = outs[2].find(R"({"index":0,"type":"content_block_stop"})");
    const auto start1 = outs[2].find(R"("name":"read")");
    const auto held = outs[2].find(R"("partial_json":"{\"p")");
    ASSERT_NE(stop0, std::string::npos) << outs[2];
    EXPECT_LT(stop0, start1);
    EXPECT_LT(start1, held);
    EXPECT_NE(held, std::string::npos);
    EXPECT_NE(outs[3].find(R"("partial_json":"\":2}")"), std::string::npos) << outs[3];
    auto v = readAnthropic(joined(outs));
    ASSERT_EQ(v.blockText.size(), 2u);
    EXPECT_EQ(json::parse(v.blockText[0]), json::parse(R"({"a":"{\"x\""})"));
    EXPECT_EQ(json::parse(v.blockText[1]), json::parse(R"({"p":2})"));

    // Text after an unfinished call ends the calls there, in order, before the text.
    auto dec2 = openai::streamDecoder();
    auto enc2 = anthropic::streamEncoder();
    auto v2 = readAnthropic(joined(perEvent(*dec2, *enc2,
                                            {callChunk(0, "a", R"({"x":)"), callChunk(1, "b", "{}"),
                                             R"({"choices":[{"index":0,"delta":{"content":"done"}}]})"})));
    EXPECT_EQ(v2.blockTypes, (std::vector<std::string>{"tool_use", "tool_use", "text"}));
    ASSERT_EQ(v2.blockText.size(), 3u);
    EXPECT_EQ(v2.blockText[1], "{}");
    EXPECT_EQ(v2.blockText[2], "done");
}

// The functionCall parts a Gemini client gets, per upstream event.
std::vector<std::vector<std::string>> geminiCallsPerEvent(const std::vector<std::string>& outs) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& out : outs) {
        calls.emplace_back();
        for (const auto& e : events(out)) {
            auto o = json::parse(e.data)->as_object();
            for (const auto& p : o.at("candidates").at(0).at("content").at("parts").as_array()) {
                if (auto* fc = p.as_object().if_contains("functionCall")) {
                    calls.back().push_back(std::string(fc->at("name").as_string()) + json::write(fc->at("args")));
                }
            }
        }
    }
    return calls;
}

// A Gemini client gets each call as soon as its arguments are whole: from an OpenAI
// upstream when its object closes, from a Gemini upstream with the event that brought it.
TEST(WireStream, GeminiClientsGetEachCallWhenWhole) {
    using Calls = std::vector<std::vector<std::string>>;
    {
        auto dec = openai::streamDecoder();
        auto enc = gemini::streamEncoder(false);
        auto outs = perEvent(*dec, *enc,
                             {callChunk(0, "shell", R"({"cmd":)"), callChunk(0, "", R"("ls"})"),
                              callChunk(1, "read", R"({"p":"}"})"), callChunk(2, "bare", ""), kToolsFinish});
        EXPECT_EQ(geminiCallsPerEvent(outs),
                  (Calls{{}, {R"(shell{"cmd":"ls"})"}, {R"(read{"p":"}"})"}, {}, {"bare{}"}, {}}));
        EXPECT_NE(outs[4].find("\"finishReason\":\"STOP\""), std::string::npos) << outs[4];
    }
    {
        // Interleaved: the calls still leave in the order they started.
        auto dec = openai::streamDecoder();
        auto enc = gemini::streamEncoder(false);
        auto outs = perEvent(*dec, *enc,
                             {callChunk(0, "a", R"({"x":)"), callChunk(1, "b", "{}"), callChunk(0, "", "1}"),
                              kToolsFinish});
        EXPECT_EQ(geminiCallsPerEvent(outs), (Calls{{}, {}, {R"(a{"x":1})", "b{}"}, {}, {}}));
    }
    {
        std::vector<std::string> datas;
        for (const auto& e : events(kGeminiStream)) datas.push_back(e.data);
        auto dec = gemini::streamDecoder(randomIds());
        auto enc = gemini::streamEncoder(false);
        EXPECT_EQ(geminiCallsPerEvent(perEvent(*dec, *enc, datas)),
                  (Calls{{}, {R"(shell{"cmd":"ls"})"}, {R"(read{"path":"é"})"}, {}}));
    }
}

// A 200 followed by an error event, a malformed event, or a cut-off stream never ends like
// a success: the decoder reports the failure and the client gets its protocol's error.
TEST(WireStream, BrokenUpstreamsEndWithTheErrorEvent) {
    struct Row {
        const char* name;
        std::string upstream;
        bool gemini;
    };
    const Row rows[] = {
        {"error event after 200", sse({R"({"error":{"message":"quota","code":429}})"}), false},
        {"error after some text",
         sse({R"({"choices":[{"index":0,"delta":{"content":"a"}}]})", R"({"error":{"message":"boom"}})"}), false},
        {"not JSON", sse({"{oops"}), false},
        {"gemini error",
         sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", R"({"error":{"code":500,"message":"x"}})"}),
         true},
        {"gemini garbage", "data: <html>\n\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dec = row.gemini ? gemini::streamDecoder(randomIds()) : openai::streamDecoder();
        auto enc = anthropic::streamEncoder();
        auto run = drive(*dec, *enc, row.upstream, 1);
        EXPECT_TRUE(run.failed);
        EXPECT_TRUE(dec->failed());
        auto v = readAnthropic(run.out);
        EXPECT_TRUE(v.error);
        EXPECT_EQ(std::count(v.names.begin(), v.names.end(), "message_stop"), 0);
    }
    // Events that come in the same read as the broken one are not read, not even as empty
    // events: the deltas end with the error and its event's boundary, as they do when the
    // stream arrives one byte at a time.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dec = row.gemini ? gemini::streamDecoder(randomIds()) : openai::streamDecoder();
        Deltas out;
        dec->feed(row.upstream + sse({R"({"choices":[{"index":0,"delta":{"content":"late"}}]})", "{}"}), out);
        auto err = std::find_if(out.begin(), out.end(), [](const Delta& d) { return d.kind == Delta::Kind::error; });
        ASSERT_NE(err, out.end());
        EXPECT_LE(out.end() - err, 2);
    }
    // An array stream that breaks still closes as JSON, holding the error.
    auto enc = gemini::streamEncoder(true);
    std::string out = enc->encode({Delta{.kind = Delta::Kind::text, .text = "a"}});
    out += enc->fail("cut");
    auto v = json::parse(out);
    ASSERT_TRUE(v && v->is_array()) << out;
    EXPECT_TRUE(v->as_array().back().as_object().contains("error"));
}

// Event lines may end in "\n", "\r\n" or "\r", split anywhere; comments are skipped.
TEST(WireStream, EventReaderSplitsLikeABrowser) {
    const std::string text = ": hi\r\nevent: a\r\ndata: 1\rdata: 2\n\ndata: x\r\n\r\ndata: tail";
    for (std::size_t step = 1; step <= text.size(); ++step) {
        EventReader r;
        std::vector<EventReader::Event> out;
        for (std::size_t i = 0; i < text.size(); i += step) ASSERT_TRUE(r.feed(text.substr(i, step), out));
        if (auto last = r.finish()) out.push_back(*last);
        ASSERT_EQ(out.size(), 3u) << step;
        EXPECT_EQ(out[0].name, "a");
        EXPECT_EQ(out[0].data, "1\n2");
        EXPECT_EQ(out[1].data, "x");
        EXPECT_EQ(out[2].data, "tail");
    }
    EventReader small(8);
    std::vector<EventReader::Event> out;
    EXPECT_FALSE(small.feed("data: 0123456789", out));
}

}  // namespace
}  // namespace ombrix::router::wire
