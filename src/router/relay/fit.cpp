// Capabilities and context windows against what a request needs.
#include "router/relay/fit.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"

namespace ombrix::router {
namespace {

namespace bj = boost::json;

using wire::TextCount;  // counted as wire::estimateTokens counts

// A flat charge per image part in the OpenAI-body estimate: readPart adds it to the framing
// whatever the image's size.
constexpr std::int64_t kImageTokens = 800;

// What a part (or the blocks of a tool result) needs: audio by its media type, any other
// media vision.
unsigned mediaNeeds(const wire::Part& p) {
    // A media part needs audio or vision by its media type. Any other part passes on what its
    // nested blocks need, OR'ed together, so a tool result that holds an image block asks for
    // vision.
    if (p.type == wire::PartType::image) return wire::isAudio(p) ? kCapAudio : kCapVision;
    unsigned caps = 0;
    for (const auto& c : p.content) caps |= mediaNeeds(c);
    return caps;
}

// Absent or non-string values read as an empty view. Callers can compare or count them without
// checks, and the empty view matches no part type.
std::string_view stringOf(const bj::value* v) {
    if (v == nullptr || !v->is_string()) return {};
    return v->get_string();
}

bool nonEmptyArray(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_array() && !v->get_array().empty();
}

// One content part of an OpenAI message: its text counted, its kind noted.
void readPart(const bj::object& part, Needs& needs, TextCount& text, std::int64_t& framing) {
    // Each part adds one framing token. An image part adds kImageTokens more, so it costs 801 in
    // all, and an audio part adds nothing beyond its frame. Any other type counts its `text`
    // field, which is empty when it is missing.
    framing += 1;
    const std::string_view type = stringOf(part.if_contains("type"));
    if (type == "image_url" || type == "image") {
        needs.capabilities |= kCapVision;
        framing += kImageTokens;
    } else if (type == "input_audio" || type == "audio") {
        needs.capabilities |= kCapAudio;
    } else {
        text.add(stringOf(part.if_contains("text")));
    }
}

}  // namespace

namespace {

// The words of a stored list, JSON or comma text alike: runs of letters, '_' and '-'.
std::vector<std::string_view> wordsOf(std::string_view stored) {
    std::vector<std::string_view> words;
    // Words are runs of ASCII letters, '_' and '-'. Quotes, commas, spaces, brackets and digits
    // only separate them, so `["tools","vision"]` and "tools, vision" both give tools and vision.
    auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; };
    std::size_t i = 0;
    while (i < stored.size()) {
        if (!isWord(stored[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < stored.size() && isWord(stored[j])) ++j;
        words.push_back(stored.substr(i, j - i));
        i = j;
    }
    return words;
}

}  // namespace

// Matching is exact and case-sensitive: "Tools" or "image" adds no bit.
unsigned capabilitiesOf(std::string_view stored) {
    unsigned caps = 0;
    for (std::string_view word : wordsOf(stored)) {
        if (word == "tools") caps |= kCapTools;
        else if (word == "vision") caps |= kCapVision;
        else if (word == "audio") caps |= kCapAudio;
    }
    return caps;
}

// JSON is tried first. Valid JSON that is no list gives nullopt, and a list keeps only its
// non-empty strings. Text that does not parse gives nullopt when it is all whitespace, including
// the empty text; otherwise it gives its words as wordsOf splits them.
std::optional<std::vector<std::string>> capabilityNames(std::string_view stored) {
    boost::system::error_code ec;
    const bj::value parsed = bj::parse(stored, ec);
    if (!ec) {
        if (!parsed.is_array()) return std::nullopt;  // null, or a value that is no list
        std::vector<std::string> names;
        for (const auto& v : parsed.get_array()) {
            if (v.is_string() && !v.get_string().empty()) names.emplace_back(v.get_string());
        }
        return names;
    }
    if (stored.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view word : wordsOf(stored)) names.emplace_back(word);
    return names;
}

// Tools are needed for tool definitions or for any tool call or result part. Media needs come from
// every part, nested blocks included. An absent or negative maxTokens gives an output of 0.
Needs needsOf(const wire::Request& req) {
    Needs needs;
    if (!req.tools.empty()) needs.capabilities |= kCapTools;
    for (const auto& m : req.messages) {
        for (const auto& p : m.parts) {
            if (p.type == wire::PartType::toolCall || p.type == wire::PartType::toolResult) {
                needs.capabilities |= kCapTools;
            }
            needs.capabilities |= mediaNeeds(p);
        }
    }
    needs.inputTokens = wire::estimateTokens(req);
    needs.outputTokens = std::max<std::int64_t>(0, req.maxTokens.value_or(0));
    return needs;
}

// Framing starts at 3 per request and adds 8 per tool, 4 per message, 1 per string content, 1 per
// part and 1 per tool call. One message with string content and no tools gives 3 + 4 + 1 = 8 plus
// the text's tokens.
Needs needsOf(const bj::object& chat) {
    Needs needs;
    TextCount text;
    std::int64_t framing = 3;
    // Only a non-empty tools list counts. A tool's parameters are serialized back to JSON text and
    // counted as text.
    if (const auto* tools = chat.if_contains("tools"); tools && tools->is_array() && !tools->get_array().empty()) {
        needs.capabilities |= kCapTools;
        for (const auto& t : tools->get_array()) {
            framing += 8;
            const auto* fn = t.is_object() ? t.get_object().if_contains("function") : nullptr;
            if (fn && fn->is_object()) {
                const auto& f = fn->get_object();
                text.add(stringOf(f.if_contains("name")));
                text.add(stringOf(f.if_contains("description")));
                if (const auto* params = f.if_contains("parameters")) text.add(json::write(*params));
            }
        }
    }
    // The legacy `functions` list and the audio output settings set capabilities only; they add no
    // tokens.
    if (nonEmptyArray(chat, "functions")) needs.capabilities |= kCapTools;
    if (const auto* audio = chat.if_contains("audio"); audio && audio->is_object()) needs.capabilities |= kCapAudio;
    if (const auto* modalities = chat.if_contains("modalities"); modalities && modalities->is_array()) {
        for (const auto& m : modalities->get_array()) {
            if (stringOf(&m) == "audio") needs.capabilities |= kCapAudio;
        }
    }
    if (const auto* messages = chat.if_contains("messages"); messages && messages->is_array()) {
        for (const auto& mv : messages->get_array()) {
            // A message that is not an object adds no framing and no needs.
            if (!mv.is_object()) continue;
            const auto& m = mv.get_object();
            framing += 4;
            const std::string_view role = stringOf(m.if_contains("role"));
            if (role == "tool" || role == "function") needs.capabilities |= kCapTools;
            if (const auto* content = m.if_contains("content")) {
                if (content->is_string()) {
                    framing += 1;
                    text.add(content->get_string());
                } else if (content->is_array()) {
                    for (const auto& part : content->get_array()) {
                        if (part.is_object()) readPart(part.get_object(), needs, text, framing);
                    }
                }
            }
            if (const auto* calls = m.if_contains("tool_calls"); calls && calls->is_array()) {
                // An empty tool_calls list needs no tools, and its loop adds no framing.
                if (!calls->get_array().empty()) needs.capabilities |= kCapTools;
                for (const auto& c : calls->get_array()) {
                    framing += 1;
                    const auto* fn = c.is_object() ? c.get_object().if_contains("function") : nullptr;
                    if (fn && fn->is_object()) {
                        text.add(stringOf(fn->get_object().if_contains("name")));
                        text.add(stringOf(fn->get_object().if_contains("arguments")));
                    }
                }
            }
            if (const auto* call = m.if_contains("function_call"); call && call->is_object()) {
                needs.capabilities |= kCapTools;
            }
        }
    }
    needs.inputTokens = framing + text.tokens();
    // max_completion_tokens wins over max_tokens. A value that is not a positive int64 falls
    // through to the next key, and finally leaves outputTokens at 0.
    for (const char* key : {"max_completion_tokens", "max_tokens"}) {
        const auto* v = chat.if_contains(key);
        if (v && v->is_int64() && v->get_int64() > 0) {
            needs.outputTokens = v->get_int64();
            break;
        }
    }
    return needs;
}

bool fits(const Upstream& up, const Needs& needs) {
    // Every needed bit must be in the candidate's set; extra capabilities do not matter.
    if ((up.Capabilities & needs.capabilities) != needs.capabilities) return false;
    if (up.ContextWindow <= 0) return true;
    // With input 2000, a request for 10000 output, MaxOutput 4096 and a window of 8192, the sum is
    // 2000 + 4096 = 6096, which fits. With no output asked, only the input counts.
    const std::int64_t output = up.MaxOutput > 0 ? std::min(needs.outputTokens, up.MaxOutput) : needs.outputTokens;
    return needs.inputTokens + output <= up.ContextWindow;
}

// For tools and vision with 1000 in and 500 out this gives "no enabled model with tools and vision
// and a context of at least 1500 tokens has a key". With no capabilities it reads "with a context
// of".
std::string unfitMessage(const Needs& needs) {
    std::vector<std::string_view> names;
    if (needs.capabilities & kCapTools) names.push_back("tools");
    if (needs.capabilities & kCapVision) names.push_back("vision");
    if (needs.capabilities & kCapAudio) names.push_back("audio");
    std::string with;
    for (const auto n : names) {
        with += n;
        with += " and ";
    }
    return fmt::format("no enabled model with {}a context of at least {} tokens has a key", with,
                       needs.inputTokens + needs.outputTokens);
}

bool sendable(const Upstream& up) { return !up.APIKey.empty() || up.Kind == "horde"; }

}  // namespace ombrix::router
