/*
 * Tests ConversationAffinity, which remembers per conversation key the endpoint that last answered
 * and moves it to the front of a later candidate list. It also tests conversationKey, which
 * derives that key from a request. preferRemembered reorders only when the key is nonzero and
 * known, the entry is young enough, the remembered endpoint is in the list and the check callback
 * accepts it; otherwise the list is left as it was and false comes back. Memory is bounded by an
 * entry count and by an age in seconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "router/relay/affinity.hpp"

namespace ombrix::router {
namespace {

// Builds a minimal upstream with key k. The list match compares the model too: b/other is moved
// while b/m stays in place.
Upstream endpoint(const std::string& provider, const std::string& model = "m") {
    return Upstream{.ProviderID = provider, .Provider = provider, .Kind = "openai", .APIKey = "k", .ModelID = model};
}

std::vector<std::string> order(const std::vector<Upstream>& list) {
    std::vector<std::string> out;
    for (const auto& u : list) out.push_back(u.ProviderID + "/" + u.ModelID);
    return out;
}

// A check callback that accepts every endpoint.
auto always = [](const Upstream&) { return true; };

TEST(ConversationAffinity, NextTurnGoesFirstToTheEndpointThatAnswered) {
    ConversationAffinity memory;
    std::vector<Upstream> list{endpoint("a"), endpoint("b"), endpoint("c"), endpoint("b", "other")};
    memory.remember(7, endpoint("b", "other"), 1000);
    EXPECT_TRUE(memory.preferRemembered(7, list, 1010, always));
    EXPECT_EQ(order(list), (std::vector<std::string>{"b/other", "a/m", "b/m", "c/m"})) << "the rest keep their order";

    std::vector<Upstream> unknown{endpoint("a"), endpoint("b")};
    EXPECT_FALSE(memory.preferRemembered(8, unknown, 1010, always)) << "another conversation";
    EXPECT_FALSE(memory.preferRemembered(0, unknown, 1010, always)) << "no key";
    EXPECT_EQ(order(unknown), (std::vector<std::string>{"a/m", "b/m"}));
}

TEST(ConversationAffinity, FailingFullOrMissingEndpointFallsBackToTheChain) {
    ConversationAffinity memory;
    memory.remember(7, endpoint("b"), 1000);
    std::vector<Upstream> list{endpoint("a"), endpoint("b")};
    // The check refuses b, so nothing moves and the call returns false.
    EXPECT_FALSE(memory.preferRemembered(7, list, 1001, [](const Upstream& u) { return u.ProviderID != "b"; }));
    EXPECT_EQ(order(list), (std::vector<std::string>{"a/m", "b/m"}));

    // Without the remembered endpoint in the list, nothing moves either.
    std::vector<Upstream> without{endpoint("a"), endpoint("c")};  // cooling, or left out as unfit
    EXPECT_FALSE(memory.preferRemembered(7, without, 1001, always));
    EXPECT_EQ(order(without), (std::vector<std::string>{"a/m", "c/m"}));

    // Once it answers elsewhere, that is where the conversation stays.
    memory.remember(7, endpoint("a"), 1002);
    std::vector<Upstream> again{endpoint("c"), endpoint("b"), endpoint("a")};
    EXPECT_TRUE(memory.preferRemembered(7, again, 1003, always));
    EXPECT_EQ(again.front().ProviderID, "a");
    // Remembering key 7 again replaces its endpoint; it does not add a second entry.
    EXPECT_EQ(memory.size(), 1u);
}

TEST(ConversationAffinity, BoundedInEntriesAndAge) {
    // At most 3 entries and a maximum age of 60 s. Keys 1 to 5 are stored at times 101 to 105, so
    // keys 1 and 2, the oldest, are evicted. At time 165, key 5 is exactly 60 s old and kept,
    // while keys 4 and 3 are older and get dropped, leaving one entry.
    ConversationAffinity memory(3, 60);
    for (std::uint64_t k = 1; k <= 5; ++k) memory.remember(k, endpoint("p" + std::to_string(k)), 100 + k);
    EXPECT_EQ(memory.size(), 3u);
    auto first = [&](std::uint64_t key, std::int64_t now) {
        // The remembered endpoint is second in the list, so a true result means it was moved ahead
        // of x.
        std::vector<Upstream> list{endpoint("x"), endpoint("p" + std::to_string(key))};
        return memory.preferRemembered(key, list, now, always);
    };
    EXPECT_FALSE(first(1, 110)) << "the oldest answers are forgotten first";
    EXPECT_FALSE(first(2, 110));
    EXPECT_TRUE(first(3, 110));
    EXPECT_TRUE(first(5, 165)) << "60 s old is still remembered";
    EXPECT_FALSE(first(4, 165)) << "older than 60 s";
    EXPECT_EQ(memory.size(), 1u) << "the expired entries were dropped";
}

TEST(ConversationAffinity, KeyStaysOverTurnsAndTellsConversationsApart) {
    // The key from a JSON body stays the same as the conversation grows, since turn2 only adds a
    // reply and a user turn. It changes when the system text, the first user message or the tool
    // names differ, and when the tools are missing altogether. An empty message list gives 0.
    auto key = [](const char* body) { return conversationKey(*json::parseObject(body)); };
    const auto turn1 = key(R"({"messages":[{"role":"system","content":"You code."},{"role":"user","content":"fix a.c"}],
        "tools":[{"type":"function","function":{"name":"read"}}]})");
    const auto turn2 = key(R"({"messages":[{"role":"system","content":"You code."},{"role":"user","content":"fix a.c"},
        {"role":"assistant","content":"done"},{"role":"user","content":"now b.c"}],
        "tools":[{"type":"function","function":{"name":"read"}}]})");
    EXPECT_NE(turn1, 0u);
    EXPECT_EQ(turn1, turn2);
    const char* others[] = {
        R"({"messages":[{"role":"system","content":"You test."},{"role":"user","content":"fix a.c"}],"tools":[{"type":"function","function":{"name":"read"}}]})",
        R"({"messages":[{"role":"system","content":"You code."},{"role":"user","content":"fix b.c"}],"tools":[{"type":"function","function":{"name":"read"}}]})",
        R"({"messages":[{"role":"system","content":"You code."},{"role":"user","content":"fix a.c"}],"tools":[{"type":"function","function":{"name":"write"}}]})",
        R"({"messages":[{"role":"system","content":"You code."},{"role":"user","content":"fix a.c"}]})",
    };
    for (const char* o : others) EXPECT_NE(key(o), turn1) << o;
    EXPECT_EQ(key(R"({"messages":[]})"), 0u);

    // The same holds for a wire::Request: added turns keep the key, while an added tool changes
    // it.
    wire::Request a;
    a.system = "You code.";
    a.messages.push_back({"user", {wire::Part::makeText("fix a.c")}});
    wire::Request b = a;
    b.messages.push_back({"assistant", {wire::Part::makeText("done")}});
    b.messages.push_back({"user", {wire::Part::makeText("now b.c")}});
    EXPECT_EQ(conversationKey(a), conversationKey(b));
    b.tools.push_back({"read", "", {}, false});
    EXPECT_NE(conversationKey(a), conversationKey(b));
}

}  // namespace
}  // namespace ombrix::router
