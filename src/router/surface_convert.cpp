// Wire conversions between OpenAI, Anthropic and Gemini bodies.
#include "router/surface_convert.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_strict.hpp"

namespace ombrix::router {
namespace {

namespace bj = boost::json;
using json::strict::present;
using json::strict::readString;
using json::strict::readInt;
using json::strict::readBool;
using json::strict::asObject;
using json::strict::readObject;
using json::strict::readArray;

// Every converted completion and chunk carries this same created value instead of the clock, so
// the output depends only on the input.
constexpr std::int64_t kFixedCreated = 1700000000;
// max_tokens given to the relay when an Anthropic request asks for less than 1.
constexpr std::int64_t kDefaultMaxTokens = 4096;

// A list whose elements are all objects (null elements read as empty objects).
bool isListOfObjects(const bj::value& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v.get_array()) {
        if (asObject(e) == nullptr) return false;
    }
    return true;
}

// Parses a body whose top level must be an object; null reads as an empty one.
std::optional<bj::object> parseTop(std::string_view body) {
    auto v = json::parse(body);
    if (!v) return std::nullopt;
    // A null body becomes an empty object, so each member then reads as absent rather than the
    // body being refused.
    if (v->is_null()) return bj::object{};
    if (!v->is_object()) return std::nullopt;
    return std::move(v->get_object());
}

bj::object textPart(std::string text) { return bj::object{{"type", "text"}, {"text", std::move(text)}}; }

// Builds an OpenAI image part holding a data URL: media type "image/png" with data "AAA" gives
// "data:image/png;base64,AAA". Empty inputs still give a URL, "data:;base64,".
bj::object imagePart(std::string_view mediaType, std::string_view data) {
    std::string url = "data:";
    url.append(mediaType).append(";base64,").append(data);
    return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", std::move(url)}}}};
}

// Only SAFETY and MAX_TOKENS are told apart; every other value, the empty one included, becomes
// stop.
const char* geminiFinishReason(std::string_view finishReason) {
    if (finishReason == "SAFETY") return "content_filter";
    if (finishReason == "MAX_TOKENS") return "length";
    return "stop";
}

// The part of a Gemini answer (whole or one stream event) that the conversions read.
struct GeminiAnswer {
    bool hasCandidate = false;
    std::string text;          // first candidate's parts, concatenated
    std::string finishReason;  // first candidate's
    bool hasUsage = false;
    std::int64_t promptTokens = 0;
    std::int64_t candidatesTokens = 0;
};

// Strict decode shared by the whole-answer and stream conversions: a single candidate, part or
// usage member of an unexpected shape makes the whole body undecodable, and the callers then pass
// it through or drop it.
std::optional<GeminiAnswer> decodeGeminiAnswer(std::string_view body) {
    auto top = parseTop(body);
    if (!top) return std::nullopt;
    GeminiAnswer a;
    auto* candidates = readArray(*top, "candidates");
    if (candidates == nullptr) return std::nullopt;
    // Every candidate must decode, though only the first is used.
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        auto* cand = asObject((*candidates)[i]);
        if (cand == nullptr) return std::nullopt;
        auto* content = readObject(*cand, "content");
        if (content == nullptr) return std::nullopt;
        auto* parts = readArray(*content, "parts");
        if (parts == nullptr) return std::nullopt;
        std::string text, piece, reason;
        for (const auto& p : *parts) {
            auto* part = asObject(p);
            if (part == nullptr || !readString(*part, "text", piece)) return std::nullopt;
            text += piece;
        }
        if (!readString(*cand, "finishReason", reason)) return std::nullopt;
        if (i == 0) {
            a.hasCandidate = true;
            a.text = std::move(text);
            a.finishReason = std::move(reason);
        }
    }
    // present decides whether usage was given at all; once present it must be an object with
    // integer counts, or the answer is refused.
    if (present(*top, "usageMetadata") != nullptr) {
        auto* usage = readObject(*top, "usageMetadata");
        if (usage == nullptr) return std::nullopt;
        if (!readInt(*usage, "promptTokenCount", a.promptTokens)) return std::nullopt;
        if (!readInt(*usage, "candidatesTokenCount", a.candidatesTokens)) return std::nullopt;
        a.hasUsage = true;
    }
    return a;
}

}  // namespace

// Overflow is only possible when both numbers share a sign, so the sign of a picks the limit:
// INT64_MAX plus 1 gives INT64_MAX, INT64_MIN plus -1 gives INT64_MIN. Negative counts are added
// as they are.
std::int64_t tokenTotal(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Strict on the request's frame, lenient on its content: an unreadable top level, missing
// messages, an unreadable max_tokens or a message without a string role gives "{}", while unusable
// content only drops that message.
std::string openAIToGemini(std::string_view body) {
    static const std::string kEmpty = "{}";
    auto top = parseTop(body);
    if (!top) return kEmpty;
    auto* messages = readArray(*top, "messages");
    std::int64_t maxTokens = 0;
    if (messages == nullptr || !readInt(*top, "max_tokens", maxTokens)) return kEmpty;

    std::string system;
    bj::array contents;
    for (const auto& m : *messages) {
        auto* msg = asObject(m);
        std::string role;
        if (msg == nullptr || !readString(*msg, "role", role)) return kEmpty;
        const bj::value* content = msg->if_contains("content");
        // System messages are taken out of the turn list and joined with no separator, so "A" then
        // "B" give "AB".
        if (role == "system") {
            // Non-text system content is kept as its JSON text rather than lost; a null one
            // has nothing to keep (its JSON text would put the word "null" in the prompt).
            if (content == nullptr || content->is_null()) continue;
            if (content->is_string()) system += content->get_string();
            else system += json::write(*content);
            continue;
        }
        bj::array parts;
        if (content != nullptr && content->is_string()) {
            parts.push_back(bj::object{{"text", content->get_string()}});
        } else if (content != nullptr && isListOfObjects(*content)) {
            for (const auto& e : content->get_array()) {
                auto* part = asObject(e);
                auto* type = part->if_contains("type");
                auto* text = part->if_contains("text");
                if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
                    parts.push_back(bj::object{{"text", text->get_string()}});
                }
            }
        }
        // A turn with no text, such as image-only or null content, is left out of contents.
        if (parts.empty()) continue;
        contents.push_back(bj::object{{"role", role == "assistant" ? std::string("model") : role},
                                      {"parts", std::move(parts)}});
    }

    bj::object out;
    out["contents"] = std::move(contents);
    if (!system.empty()) {
        out["systemInstruction"] = bj::object{{"parts", bj::array{bj::object{{"text", system}}}}};
    }
    // A max_tokens of 0 or less sends no generationConfig, so no output limit is passed on.
    if (maxTokens > 0) out["generationConfig"] = bj::object{{"maxOutputTokens", maxTokens}};
    return json::write(out);
}

// Only the first candidate is used, and without usageMetadata every usage count is 0.
std::string geminiToOpenAI(std::string_view body, std::string_view model) {
    auto a = decodeGeminiAnswer(body);
    // An undecodable body, or one whose candidates array is empty, comes back as it was.
    if (!a || !a->hasCandidate) return std::string(body);
    bj::object message{{"role", "assistant"}, {"content", a->text}};
    bj::object choice{{"index", 0}, {"message", std::move(message)},
                      {"finish_reason", geminiFinishReason(a->finishReason)}};
    bj::object usage{{"prompt_tokens", a->promptTokens},
                     {"completion_tokens", a->candidatesTokens},
                     {"total_tokens", tokenTotal(a->promptTokens, a->candidatesTokens)}};
    bj::object out{{"id", "chatcmpl-ombrix"},
                   {"object", "chat.completion"},
                   {"created", kFixedCreated},
                   {"model", model},
                   {"choices", bj::array{std::move(choice)}},
                   {"usage", std::move(usage)}};
    return json::write(out);
}

// Strict on model, max_tokens, stream and messages, lenient on content: unknown block types are
// dropped rather than refused, and members such as tools are not carried over.
std::optional<std::string> anthropicToOpenAI(std::string_view body) {
    auto top = parseTop(body);
    if (!top) return std::nullopt;
    std::string model;
    std::int64_t maxTokens = 0;
    bool stream = false;  // read only so a wrong type is refused; the answer is never streamed
    auto* messages = readArray(*top, "messages");
    if (!readString(*top, "model", model) || !readInt(*top, "max_tokens", maxTokens) ||
        !readBool(*top, "stream", stream) || messages == nullptr) {
        return std::nullopt;
    }

    std::string system;
    // system may be a string or a list of blocks whose string texts are joined without separator;
    // any other shape leaves no system message.
    if (auto* s = present(*top, "system")) {
        if (s->is_string()) {
            system = std::string(s->get_string());
        } else if (isListOfObjects(*s)) {
            for (const auto& e : s->get_array()) {
                auto* text = asObject(e)->if_contains("text");
                if (text && text->is_string()) system += text->get_string();
            }
        }
    }

    bj::array out;
    if (!system.empty()) out.push_back(bj::object{{"role", "system"}, {"content", system}});
    for (const auto& m : *messages) {
        auto* msg = asObject(m);
        std::string role;
        if (msg == nullptr || !readString(*msg, "role", role)) return std::nullopt;
        bj::value content;
        auto* c = present(*msg, "content");
        // Absent content becomes an empty string so every message still appears in the output, in
        // its order.
        if (c == nullptr) {
            content = "";
        } else if (c->is_string()) {
            content = c->get_string();
        } else if (isListOfObjects(*c)) {
            std::string text;
            std::vector<const bj::object*> images;
            for (const auto& e : c->get_array()) {
                auto* block = asObject(e);
                auto* type = block->if_contains("type");
                if (type == nullptr || !type->is_string()) continue;
                if (type->get_string() == "text") {
                    auto* t = block->if_contains("text");
                    if (t && t->is_string()) text += t->get_string();
                } else if (type->get_string() == "image") {
                    images.push_back(block);
                }
            }
            if (images.empty()) {
                content = text;
            } else {
                bj::array parts;
                if (!text.empty()) parts.push_back(textPart(text));
                for (auto* block : images) {
                    auto* source = block->if_contains("source");
                    // An image without an object source is skipped; a source missing media_type or
                    // data still gives a part, with that piece empty in the URL.
                    if (source == nullptr || !source->is_object()) continue;
                    auto member = [&](std::string_view key) -> std::string_view {
                        auto* v = source->get_object().if_contains(key);
                        return (v && v->is_string()) ? std::string_view(v->get_string()) : std::string_view();
                    };
                    parts.push_back(imagePart(member("media_type"), member("data")));
                }
                content = std::move(parts);
            }
        } else {
            // Any other content, a number or a list with a non-object element for instance, is
            // sent as its JSON text.
            content = json::write(*c);
        }
        out.push_back(bj::object{{"role", role}, {"content", std::move(content)}});
    }

    bj::object req{{"model", model},
                   {"messages", std::move(out)},
                   {"max_tokens", maxTokens >= 1 ? maxTokens : kDefaultMaxTokens},
                   {"stream", false}};
    return json::write(req);
}

// Every choice must carry a message with string role and content and a string finish_reason, and
// usage must hold integer prompt and completion counts; any lapse returns the body as it came.
std::string openAIToAnthropic(std::string_view body) {
    auto unchanged = [&] { return std::string(body); };
    auto top = parseTop(body);
    if (!top) return unchanged();
    auto* choices = readArray(*top, "choices");
    if (choices == nullptr) return unchanged();
    std::string content, finishReason;
    for (std::size_t i = 0; i < choices->size(); ++i) {
        auto* choice = asObject((*choices)[i]);
        if (choice == nullptr) return unchanged();
        auto* message = readObject(*choice, "message");
        std::string role, text, reason;
        if (message == nullptr || !readString(*message, "role", role) || !readString(*message, "content", text) ||
            !readString(*choice, "finish_reason", reason)) {
            return unchanged();
        }
        if (i == 0) {
            content = std::move(text);
            finishReason = std::move(reason);
        }
    }
    auto* usage = readObject(*top, "usage");
    std::int64_t promptTokens = 0, completionTokens = 0;
    if (usage == nullptr || !readInt(*usage, "prompt_tokens", promptTokens) ||
        !readInt(*usage, "completion_tokens", completionTokens)) {
        return unchanged();
    }
    // Checked after the loop and usage, an empty choices list gives the body back too, since there
    // is no first choice to convert.
    if (choices->empty()) return unchanged();

    // length gives max_tokens, tool_calls and function_call give tool_use, and every other value,
    // content_filter included, gives end_turn.
    const char* stopReason = "end_turn";
    if (finishReason == "length") stopReason = "max_tokens";
    else if (finishReason == "tool_calls" || finishReason == "function_call") stopReason = "tool_use";

    // The id and model are fixed text rather than taken from the completion, and content is always
    // one text block, empty when the choice's content was empty.
    bj::object out{{"id", "msg_ombrix"},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", "ombrix"},
                   {"content", bj::array{textPart(content)}},
                   {"stop_reason", stopReason},
                   {"stop_sequence", nullptr},
                   {"usage", bj::object{{"input_tokens", promptTokens}, {"output_tokens", completionTokens}}}};
    return json::write(out);
}

namespace {

// The model and the action of a Gemini model route's parameter. The action follows the
// last ":" when it names one; model ids may themselves hold "/" and ":".
std::pair<std::string_view, std::string_view> splitModelAction(std::string_view modelAction) {
    static constexpr std::string_view kActions[] = {"generateContent", "streamGenerateContent", "countTokens",
                                                    "embedContent", "batchEmbedContents"};
    // Examples: "models/gemini-pro:streamGenerateContent" gives model "gemini-pro" and action
    // "streamGenerateContent"; "a:b:c" with unknown tail "c" gives model "a" and action "b:c"; a
    // parameter with no colon is all model, with an empty action.
    std::string_view name = modelAction, action;
    if (auto colon = modelAction.rfind(':'); colon != std::string_view::npos) {
        const auto tail = modelAction.substr(colon + 1);
        const bool known = std::find(std::begin(kActions), std::end(kActions), tail) != std::end(kActions);
        // Without a known action, the text before the first ":" is the model (as it always was).
        name = known ? modelAction.substr(0, colon) : modelAction.substr(0, modelAction.find(':'));
        action = known ? tail : modelAction.substr(modelAction.find(':') + 1);
    }
    constexpr std::string_view kPrefix = "models/";
    // The prefix is removed once, after the split, so "models/models/x" keeps one "models/".
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    return {name, action};
}

}  // namespace

std::string geminiModelName(std::string_view modelAction) { return std::string(splitModelAction(modelAction).first); }

std::string geminiAction(std::string_view modelAction) { return std::string(splitModelAction(modelAction).second); }

std::string geminiRequestToOpenAI(std::string_view body, std::string_view model) {
    // Lenient on purpose: Gemini clients send many members we do not read, and a member of
    // an unexpected type only loses that member.
    bj::object top;
    // A body that does not parse, or whose top level is not an object, leaves top empty, which
    // yields a request with no messages.
    if (auto v = json::parse(body); v && v->is_object()) top = std::move(v->get_object());
    // kNone is static so the reference objectOr returns stays valid after the call; any non-object
    // value reads as this empty object.
    static const bj::object kNone;
    auto objectOr = [](const bj::value* v) -> const bj::object& {
        return (v && v->is_object()) ? v->get_object() : kNone;
    };
    auto stringOr = [](const bj::object& o, std::string_view key) -> std::string {
        auto* v = o.if_contains(key);
        return (v && v->is_string()) ? std::string(v->get_string()) : std::string();
    };

    bj::array messages;

    // systemInstruction counts only when it decodes as {parts: [{text}]} as a whole.
    std::string system;
    if (auto* si = top.if_contains("systemInstruction"); si && si->is_object()) {
        auto* parts = readArray(si->get_object(), "parts");
        std::string joined, piece;
        bool ok = parts != nullptr;
        // The loop stops at the first part that is not an object with string text; ok is then
        // false and the whole instruction is dropped, not just that part.
        for (std::size_t i = 0; ok && i < parts->size(); ++i) {
            auto* part = asObject((*parts)[i]);
            ok = part != nullptr && readString(*part, "text", piece);
            joined += piece;
        }
        if (ok) system = std::move(joined);
    }
    if (!system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", system}});

    if (auto* contents = top.if_contains("contents"); contents && contents->is_array()) {
        for (const auto& c : contents->get_array()) {
            const auto& entry = objectOr(&c);
            // A missing or non-string role gives an empty role, sent on as it is; only model is
            // renamed.
            std::string role = stringOr(entry, "role");
            if (role == "model") role = "assistant";
            std::string text;
            bool hasImages = false;
            bj::array images;
            if (auto* parts = entry.if_contains("parts"); parts && parts->is_array()) {
                for (const auto& p : parts->get_array()) {
                    const auto& part = objectOr(&p);
                    text += stringOr(part, "text");
                    auto* inline_ = part.if_contains("inlineData");
                    // Any non-null inlineData marks the turn as having images, even when its
                    // mimeType or data fails to read and no image part is made.
                    if (inline_ == nullptr || inline_->is_null()) continue;
                    hasImages = true;
                    auto* data = inline_->if_object();
                    std::string mime, bytes;
                    if (data && readString(*data, "mimeType", mime) && readString(*data, "data", bytes)) {
                        images.push_back(imagePart(mime, bytes));
                    }
                }
            }
            bj::value content;
            // Without images the content is the joined text; with them it is a list whose text
            // part comes first and may be absent, so a turn whose only inlineData failed to read
            // gets an empty list.
            if (!hasImages) {
                content = text;
            } else {
                bj::array list;
                if (!text.empty()) list.push_back(textPart(text));
                for (auto& img : images) list.push_back(std::move(img));
                content = std::move(list);
            }
            messages.push_back(bj::object{{"role", role}, {"content", std::move(content)}});
        }
    }

    bj::object req{{"model", model}, {"messages", std::move(messages)}, {"stream", false}};
    return json::write(req);
}

std::optional<std::string> geminiChunkToOpenAI(std::string_view event, std::string_view model,
                                               GeminiStreamState& state) {
    auto a = decodeGeminiAnswer(event);
    // An event with neither a candidate nor usage, e.g. candidates [] and no usageMetadata, yields
    // nothing.
    if (!a || (!a->hasCandidate && !a->hasUsage)) return std::nullopt;

    bj::array choices;
    // An event is the last when its candidate has a finish reason or it has no candidate at all,
    // as in a usage-only event; an empty finishReason means more chunks follow.
    const bool last = !a->hasCandidate || !a->finishReason.empty();
    if (a->hasCandidate) {
        bj::object delta;
        // The first candidate chunk carries content even when its text is empty, so the role
        // arrives with a content member; later chunks carry content only when there is text.
        if (!state.roleSent) {
            delta["role"] = "assistant";
            delta["content"] = a->text;
        } else if (!a->text.empty()) {
            delta["content"] = a->text;
        }
        bj::value finish = nullptr;
        if (!a->finishReason.empty()) finish = geminiFinishReason(a->finishReason);
        choices.push_back(bj::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}});
        // A usage-only event never sets roleSent, so the next candidate chunk still carries the
        // role.
        state.roleSent = true;
    }
    bj::object out{{"id", "chatcmpl-ombrix"},
                   {"object", "chat.completion.chunk"},
                   {"created", kFixedCreated},
                   {"model", model},
                   {"choices", std::move(choices)}};
    // Usage is attached only to the last chunk; usageMetadata on any other event is dropped. A
    // usage-only event gives an empty choices list with usage.
    if (last && a->hasUsage) {
        out["usage"] = bj::object{{"prompt_tokens", a->promptTokens},
                                  {"completion_tokens", a->candidatesTokens},
                                  {"total_tokens", tokenTotal(a->promptTokens, a->candidatesTokens)}};
    }
    return json::write(out);
}

}  // namespace ombrix::router
