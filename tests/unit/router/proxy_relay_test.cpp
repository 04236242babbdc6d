// What the relay reads from an answer: the token counts of its usage, and whether a whole
// OpenAI-style body is an answer at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "router/relay/engine.hpp"

namespace ombrix::router {
namespace {

// usageOf reads either OpenAI usage or Gemini usageMetadata and gives nullopt when the body has
// neither. A count that is negative or too large for a signed 64-bit value reads as 0; it does not
// fail the whole usage. A float such as 3.0 is taken as 3, and Gemini's thoughtsTokenCount is
// added to the output side, so 4 + 10 gives 14.
TEST(UsageOf, TokenCountsAreRangeChecked) {
    using Counts = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        const char* name;
        std::string body;
        std::optional<Counts> want;
    };
    const Case cases[] = {
        {"OpenAI usage", R"({"usage":{"prompt_tokens":5,"completion_tokens":7}})", Counts{5, 7}},
        {"Gemini usage", R"({"usageMetadata":{"promptTokenCount":3.0,"candidatesTokenCount":4}})", Counts{3, 4}},
        {"Gemini thinking counts as output",
         R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4,"thoughtsTokenCount":10}})", Counts{3, 14}},
        {"beyond 64 bits", R"({"usage":{"prompt_tokens":1e300,"completion_tokens":18446744073709551615}})",
         Counts{0, 0}},
        {"negative counts", R"({"usage":{"prompt_tokens":-5,"completion_tokens":-1e30}})", Counts{0, 0}},
        {"no usage", R"({"id":"x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usageOf(c.body), c.want);
    }
}

// scanOpenAIAnswer counts a body as an answer only when the whole text parses as JSON and holds a
// choices array, even an empty one. Whitespace around the object and around colons is accepted. An
// error object, a choices value of the wrong type, non-JSON text, empty text and cut-off text are
// not answers, even when the status was 200.
TEST(ScanOpenAIAnswer, AnswerOrNot) {
    struct Case {
        const char* name;
        std::string body;
        bool answer;
    };
    const Case cases[] = {
        {"answer with usage",
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})", true},
        {"answer without usage", R"( {"id":"c","choices" : [ {"message":{"content":"x"}} ]} )", true},
        {"no choices, with usage", R"({"usage":{"prompt_tokens":1}})", false},
        {"an empty choices list is still a reply", R"({"choices": [ ]})", true},
        {"choices of the wrong type", R"({"choices":"x"})", false},
        {"error object behind a 200", R"({"error":{"message":"overloaded","type":"server_error"}})", false},
        {"not JSON", "<html>busy</html>", false},
        {"empty", "", false},
        {"cut off", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tok)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanOpenAIAnswer(c.body).answer, c.answer);
    }
}

}  // namespace
}  // namespace ombrix::router
