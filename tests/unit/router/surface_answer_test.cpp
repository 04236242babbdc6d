/*
 * Checks the helpers that shape answers for clients. anthropicMessageOf turns an OpenAI-style
 * completion into a message, and anthropicEventStream replays that message as a fixed run of
 * server-sent events. A body that is not a message becomes a single error event instead, and
 * sseEvent frames one payload. parseEvents checks the framing of every event before the tests read
 * the JSON inside it.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "router/surfaces/answer.hpp"

namespace ombrix::router {
namespace {

// One table row: the name goes into SCOPED_TRACE so a failure shows which row failed, and want is
// the exact expected output string.
struct Case {
    const char* name;
    std::string in;
    std::string want;
};

// Builds an OpenAI-style completion. content and finish are raw JSON and are spliced in as they
// are, and usage is either empty or a fragment that starts with a comma.
std::string completion(const std::string& content, const std::string& finish, const std::string& usage) {
    return R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           content + R"(},"finish_reason":)" + finish + "}]" + usage + "}";
}

// Splits an event stream into (event name, data) pairs and checks its framing.
std::vector<std::pair<std::string, boost::json::value>> parseEvents(const std::string& stream) {
    std::vector<std::pair<std::string, boost::json::value>> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        // Each event must end in a blank line. If the last one has no blank line, the test fails
        // and the loop stops, because otherwise pos would never move forward.
        auto end = stream.find("\n\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated event";
        if (end == std::string::npos) break;
        std::string block = stream.substr(pos, end - pos);
        pos = end + 2;
        // nl ends the "event: NAME" line. Taking 7 characters past the start skips "event: ", and
        // nl + 7 skips the newline plus the six characters of "data: ".
        auto nl = block.find('\n');
        EXPECT_EQ(block.rfind("event: ", 0), 0u) << block;
        EXPECT_EQ(block.compare(nl + 1, 6, "data: "), 0) << block;
        // A second newline would mean a multi-line data field, and the single parse below would
        // then read only broken JSON.
        EXPECT_EQ(block.find('\n', nl + 1), std::string::npos) << "one data line per event";
        out.emplace_back(block.substr(7, nl - 7), boost::json::parse(block.substr(nl + 7)));
    }
    return out;
}

TEST(AnthropicEventStream, CarriesTheWholeMessage) {
    Upstream up;
    up.Kind = "openai";
    // The "length" finish reason must come out as "max_tokens" in message_delta, and the usage
    // fragment feeds both token counts checked below.
    const std::string message = anthropicMessageOf(completion(R"("Hi <there>\nsecond line")", R"("length")",
                                                              R"(,"usage":{"prompt_tokens":7,"completion_tokens":9})"),
                                                   up);
    auto events = parseEvents(anthropicEventStream(message));
    const std::vector<std::string> names = {"message_start",      "content_block_start", "content_block_delta",
                                            "content_block_stop", "message_delta",       "message_stop"};
    // ASSERT rather than EXPECT, so that the indexing below never reads past a short result.
    ASSERT_EQ(events.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(events[i].first, names[i]);
        EXPECT_EQ(events[i].second.at("type").as_string(), names[i]) << "data type matches the event name";
    }
    const auto& start = events[0].second.at("message").as_object();
    // The id and model are fixed values; nothing from the upstream completion appears in them.
    EXPECT_EQ(start.at("id").as_string(), "msg_ombrix");
    EXPECT_EQ(start.at("model").as_string(), "ombrix");
    EXPECT_EQ(start.at("role").as_string(), "assistant");
    EXPECT_TRUE(start.at("content").as_array().empty());
    EXPECT_TRUE(start.at("stop_reason").is_null());
    EXPECT_EQ(start.at("usage").at("input_tokens").as_int64(), 7);

    EXPECT_EQ(events[1].second.at("content_block").at("type").as_string(), "text");
    EXPECT_EQ(events[2].second.at("delta").at("type").as_string(), "text_delta");
    // The escaped \n in the completion arrives as a real newline inside the JSON text, and the
    // angle brackets come through unchanged once parsed.
    EXPECT_EQ(events[2].second.at("delta").at("text").as_string(), "Hi <there>\nsecond line");
    EXPECT_EQ(events[3].second.at("index").as_int64(), 0);
    EXPECT_EQ(events[4].second.at("delta").at("stop_reason").as_string(), "max_tokens");
    EXPECT_TRUE(events[4].second.at("delta").at("stop_sequence").is_null());
    EXPECT_EQ(events[4].second.at("usage").at("output_tokens").as_int64(), 9);
    // input_tokens appears again in message_delta, not only in message_start.
    EXPECT_EQ(events[4].second.at("usage").at("input_tokens").as_int64(), 7);
}

TEST(AnthropicEventStream, BodyThatIsNoMessageBecomesAnErrorEvent) {
    // An error object, plain text with a newline, and an empty body are all refused the same way,
    // and the error message echoes each body exactly.
    for (std::string body : {std::string(R"({"error":"quota"})"), std::string("plain\ntext"), std::string("")}) {
        SCOPED_TRACE(body);
        auto events = parseEvents(anthropicEventStream(body));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "error");
        EXPECT_EQ(events[0].second.at("type").as_string(), "error");
        EXPECT_EQ(events[0].second.at("error").at("type").as_string(), "api_error");
        EXPECT_EQ(events[0].second.at("error").at("message").as_string(), body);
    }
}

TEST(SseEvent, Framing) {
    // JSON is written out again compactly on one line. Other text is split at \r\n, \r or \n, with
    // one data line per piece, and empty text still gives one empty data line.
    const Case cases[] = {
        {"JSON on one line", "{\n  \"a\": [1, 2],\n  \"b\": \"x\"\n}\n", "data: {\"a\":[1,2],\"b\":\"x\"}\n\n"},
        {"text keeps its lines", "one\r\ntwo\rthree", "data: one\ndata: two\ndata: three\n\n"},
        {"empty text", "", "data: \n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sseEvent(c.in), c.want);
    }
}

}  // namespace
}  // namespace ombrix::router
