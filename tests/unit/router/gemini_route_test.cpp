/*
 * Checks how a Gemini path parameter of the form model:action is read: the model name before the
 * first colon with any models/ prefix dropped, whether the action is exactly
 * streamGenerateContent, and which kind of action it names. Each table row runs under
 * SCOPED_TRACE, so a failure reports the row that caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "router/surfaces/gemini_route.hpp"

namespace ombrix::router {
namespace {

// One table row: a label for the trace, the path parameter, and the model name expected from it.
struct Case {
    const char* name;
    std::string in;
    std::string want;
};

TEST(GeminiModelName, FromPathParameter) {
    const Case cases[] = {
        {"generate", "gemini-2.5-flash:generateContent", "gemini-2.5-flash"},
        {"stream action", "gemini-2.5-flash:streamGenerateContent", "gemini-2.5-flash"},
        {"models/ prefix", "models/gemini-2.5-flash:generateContent", "gemini-2.5-flash"},
        {"no colon", "gemini-2.5-flash", "gemini-2.5-flash"},
        {"action only", ":generateContent", ""},
        {"only the first colon splits", "a:b:c", "a"},
    };
    // Each case is checked on its own, so one wrong row does not hide the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geminiModelName(c.in), c.want);
    }
}

TEST(GeminiActionStreams, Actions) {
    EXPECT_TRUE(geminiActionStreams("gemini-2.5-flash:streamGenerateContent"));
    EXPECT_TRUE(geminiActionStreams("models/x:streamGenerateContent"));
    EXPECT_FALSE(geminiActionStreams("gemini-2.5-flash:generateContent"));
    EXPECT_FALSE(geminiActionStreams("gemini-2.5-flash"));
    // A longer action that only starts with streamGenerateContent must not count as streaming, so
    // the check needs an exact match on the action rather than a prefix match.
    EXPECT_FALSE(geminiActionStreams("x:streamGenerateContentX"));
}

// Unknown actions are refused (404) rather than served as a generateContent; embeddings
// have their own answer.
TEST(GeminiActionKind, Actions) {
    // Pairs a path parameter with the action kind that geminiActionKind should report for it.
    struct KindCase {
        const char* in;
        GeminiAction want;
    };
    // The model id can hold a colon of its own (qwen/qwen3-coder:free), yet the trailing
    // generateContent still decides the kind. An empty action after a colon, or no colon at all,
    // counts as generate.
    const KindCase cases[] = {
        {"m:generateContent", GeminiAction::generate},
        {"m", GeminiAction::generate},
        {"qwen/qwen3-coder:free:generateContent", GeminiAction::generate},
        {"m:streamGenerateContent", GeminiAction::stream},
        {"m:countTokens", GeminiAction::countTokens},
        {"m:embedContent", GeminiAction::embed},
        {"m:batchEmbedContents", GeminiAction::embed},
        {"m:predict", GeminiAction::unknown},
        {"m:streamGenerateContentX", GeminiAction::unknown},
        {"m:", GeminiAction::generate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(geminiActionKind(c.in), c.want);
    }
}

}  // namespace
}  // namespace ombrix::router
