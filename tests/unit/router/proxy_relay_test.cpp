// The relay's decisions on an upstream answer: which statuses fail over, and the token
// counts read from an answer's usage.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "router/proxy_relay.hpp"

namespace ombrix::router {
namespace {

TEST(ClassifyUpstream, FailoverRule) {
    struct Case {
        const char* name;
        std::optional<int> status;
        Next want;
    };
    const Case cases[] = {
        {"no answer", std::nullopt, Next::nextCandidate},
        {"200", 200, Next::relay},
        {"204", 204, Next::relay},
        {"301 is no answer: relayed requests follow no redirect", 301, Next::nextCandidate},
        {"307 toward the router's own admin API", 307, Next::nextCandidate},
        {"304", 304, Next::nextCandidate},
        {"400 ends the request", 400, Next::endWithStatus},
        {"429 is overload, not a client error", 429, Next::nextCandidate},
        {"499", 499, Next::endWithStatus},
        {"500", 500, Next::nextCandidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyUpstream(c.status), c.want);
    }
}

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
        {"beyond 64 bits", R"({"usage":{"prompt_tokens":1e300,"completion_tokens":18446744073709551615}})", Counts{0, 0}},
        {"negative counts", R"({"usage":{"prompt_tokens":-5,"completion_tokens":-1e30}})", Counts{0, 0}},
        {"no usage", R"({"id":"x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usageOf(c.body), c.want);
    }
}

}  // namespace
}  // namespace ombrix::router
