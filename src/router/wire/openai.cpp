// OpenAI chat completions codec.
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <utility>

#include "common/json.hpp"
#include "common/json_strict.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router::wire {

// Returns maxOutput only when a value was asked for, the limit is positive and the ask exceeds it;
// otherwise the ask passes through unchanged, including nullopt. For example, an ask of 8000 with
// a limit of 4096 gives 4096, while an ask of 8000 with a limit of 0 stays 8000, because a
// non-positive limit means no cap.
std::optional<std::int64_t> clampedMaxTokens(std::optional<std::int64_t> asked, std::int64_t maxOutput) {
    if (asked && maxOutput > 0 && *asked > maxOutput) return maxOutput;
    return asked;
}

namespace {

// Copies each stop string in order into a JSON array. Callers only use it after checking that
// req.stop is not empty, so they never write an empty array.
bj::array stopList(const Request& req) {
    bj::array stop;
    for (const auto& s : req.stop) stop.push_back(bj::value(s));
    return stop;
}

}  // namespace

namespace openai {
namespace {

// A constant creation time is written into every answer and chunk, so the same input always
// encodes to the same bytes.
constexpr std::int64_t kFixedCreated = 1700000000;

// Text and images of an OpenAI content value, in order.
bool contentParts(const bj::value* c, std::vector<Part>& out, bool& hasImage) {
    // Missing or null content means no parts and counts as success. False is returned only when
    // content is neither a string nor an array, for example a number or an object, and in that
    // case nothing is appended. Array elements that are not objects, and part types not handled
    // here, are skipped silently.
    if (c == nullptr || c->is_null()) return true;
    if (c->is_string()) {
        out.push_back(Part::makeText(std::string(c->get_string())));
        return true;
    }
    if (!c->is_array()) return false;
    for (const auto& e : c->get_array()) {
        auto* o = e.if_object();
        if (o == nullptr) continue;
        const std::string type = str(*o, "type");
        if (type == "text" || type == "input_text") {
            out.push_back(Part::makeText(str(*o, "text")));
        } else if (type == "image_url") {
            // image_url may be a bare string or an object holding url. Any other shape leaves url
            // empty, and that empty url is still handed to imageFromURL.
            std::string url;
            if (auto* iu = o->if_contains("image_url")) {
                if (iu->is_string()) url = iu->get_string();
                else if (iu->is_object()) url = str(iu->get_object(), "url");
            }
            out.push_back(imageFromURL(url));
            hasImage = true;
        } else if (type == "input_audio") {
            // Audio is kept as an image-typed part that carries the audio media type derived from
            // format, together with the inline data. hasImage is set so that callers treat the
            // message as more than plain text.
            Part p;
            p.type = PartType::image;
            if (const bj::object* audio = member(*o, "input_audio")) {
                p.mediaType = audioMediaType(str(*audio, "format"));
                p.data = str(*audio, "data");
            }
            out.push_back(std::move(p));
            hasImage = true;
        }
        // Files have no counterpart upstream; they are left out.
    }
    return true;
}

Usage usageFrom(const bj::object& u) {
    // Reads a count nested one level down, such as prompt_tokens_details.cached_tokens. It yields
    // 0 when the group is absent, so an upstream that gives no details reports zero cached and
    // zero reasoning tokens.
    auto detail = [&u](std::string_view group, std::string_view key) -> std::int64_t {
        const bj::object* g = member(u, group);
        return g ? integer(*g, key) : 0;
    };
    return clamped({true, integer(u, "prompt_tokens"), integer(u, "completion_tokens"),
                    detail("prompt_tokens_details", "cached_tokens"),
                    detail("completion_tokens_details", "reasoning_tokens")});
}

// The thought signature a tool call carries as Gemini's OpenAI-compatible endpoint writes
// it (extra_content.google.thought_signature); empty when none.
std::string thoughtSignature(const bj::object& call) {
    // Each level may be missing. A missing extra_content or a missing google object gives an empty
    // string, which callers read as no signature.
    const bj::object* extra = member(call, "extra_content");
    const bj::object* google = extra ? member(*extra, "google") : nullptr;
    return google ? str(*google, "thought_signature") : std::string();
}

// Builds exactly the nesting that thoughtSignature reads, so a signature decoded from a call comes
// back out in the same place when re-encoded.
bj::object signatureExtra(std::string_view signature) {
    return bj::object{{"google", bj::object{{"thought_signature", signature}}}};
}

// A tool call in the OpenAI form, with the Gemini thought signature that rides on it.
bj::object callObject(const Part& p) {
    bj::object call{{"id", p.id},
                    {"type", "function"},
                    {"function", bj::object{{"name", p.name}, {"arguments", p.arguments}}}};
    // Only signatures recorded as coming from gemini are attached. A signature from any other
    // source is not written in this format.
    if (p.signedBy == "gemini" && !p.signature.empty()) call["extra_content"] = signatureExtra(p.signature);
    return call;
}

// Usage with the details OpenAI gives where there are any: input read from the cache, and
// output spent on reasoning (both already counted in the totals).
bj::object usageObject(const Usage& u) {
    // total_tokens comes from total(input, output). The two detail objects appear only for
    // positive counts, so zero cached or reasoning tokens add no members.
    bj::object o{{"prompt_tokens", u.input},
                 {"completion_tokens", u.output},
                 {"total_tokens", total(u.input, u.output)}};
    if (u.cachedInput > 0) o["prompt_tokens_details"] = bj::object{{"cached_tokens", u.cachedInput}};
    if (u.reasoningOutput > 0) o["completion_tokens_details"] = bj::object{{"reasoning_tokens", u.reasoningOutput}};
    return o;
}

std::string argumentsText(const bj::value* v) {
    // Missing or null arguments become "{}". A string is kept verbatim, and any other JSON value
    // is serialized, so an object {"a":1} becomes the text of that object.
    if (v == nullptr || v->is_null()) return "{}";
    if (v->is_string()) return std::string(v->get_string());
    return json::write(*v);
}

// The plain-chat reading of the messages: system texts joined as they come, every other
// message with its text under the role it was given; a message without content has no parts.
void readPlain(const bj::value* messages, Request& r) {
    // decodeRequest has already filled system and messages through the general reading, so both
    // are cleared before this reading replaces them.
    r.system.clear();
    r.messages.clear();
    if (messages == nullptr || !messages->is_array()) return;
    for (const auto& m : messages->get_array()) {
        // decodeRequest has already returned an error for any non-object element, so every element
        // reaching here is an object.
        const auto& msg = m.get_object();  // a plain chat has only objects here
        const std::string role = str(msg, "role");
        const bj::value* content = msg.if_contains("content");
        const bool text = content != nullptr && content->is_string();
        if (role == "system") {
            // System texts are concatenated with no separator here, unlike the general reading,
            // which puts a blank line between them.
            if (text) r.system += content->get_string();
            continue;
        }
        // The role is kept exactly as given, so a plain tool message stays under role "tool" with
        // its text.
        Message out{role, {}};
        if (text) out.parts.push_back(Part::makeText(std::string(content->get_string())));
        r.messages.push_back(std::move(out));
    }
}

// A plain chat as the OpenAI body it has always been: the system text as the first message,
// each message's content its text, or a list of its text and then its images.
std::string encodePlain(const Request& req, const EncodeOptions& opts) {
    // The system text goes first as its own message. Then each message becomes one message with
    // the same role.
    bj::array messages;
    if (!req.system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", req.system}});
    for (const auto& m : req.messages) {
        std::string text;
        bj::array images;
        for (const auto& p : m.parts) {
            // All text parts of a message are joined, and images are collected separately so they
            // can follow the text.
            if (p.type == PartType::text) text += p.text;
            if (p.type == PartType::image) {
                images.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", imageURL(p)}}}});
            }
        }
        bj::value content;
        // Without images, content is a single string, which is empty when the message has no text.
        // With images, content is a list with the joined text first, when there is any, and then
        // each image.
        if (images.empty()) {
            content = text;
        } else {
            bj::array list;
            if (!text.empty()) list.push_back(bj::object{{"type", "text"}, {"text", text}});
            for (auto& image : images) list.push_back(std::move(image));
            content = std::move(list);
        }
        messages.push_back(bj::object{{"role", m.role}, {"content", std::move(content)}});
    }
    // Plain bodies are always sent without streaming, whatever the request asked.
    bj::object out{{"model", opts.model}, {"messages", std::move(messages)}, {"stream", false}};
    // max_tokens is written only for a positive ask and is then capped. For example, an ask of 0
    // is left out here, whereas encodeRequest would send it.
    if (req.maxTokens && *req.maxTokens > 0) out["max_tokens"] = *clampedMaxTokens(req.maxTokens, opts.maxOutput);
    if (req.temperature) out["temperature"] = *req.temperature;
    if (req.topP) out["top_p"] = *req.topP;
    if (!req.stop.empty()) out["stop"] = stopList(req);
    // Numbers as a generic decoder writes them back, as the relay writes a client's own body.
    return json::writeNumbersAsDoubles(out);
}

}  // namespace

DecodeResult decodeRequest(std::string_view body) {
    // The value count is checked on the raw body before parsing, and the message part count right
    // after, so oversized bodies are refused before any reading.
    if (tooManyValues(body)) return DecodeError{kTooManyValues};
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return DecodeError{"请求体不是 JSON 对象"};
    const auto& top = parsed->get_object();
    if (auto err = tooManyParts(top, "messages")) return *err;
    Decoded d;
    Request& r = d.request;
    // plain starts true, and each member or shape that goes beyond a plain chat clears it. The
    // final value decides whether readPlain replaces the general reading and which encoder path is
    // later used.
    bool plain = true;
    r.format = "openai";
    // The top-level names this decoder reads. The list is handed to namesOfUnread along with the
    // request.
    static constexpr std::string_view kRead[] = {"model",
                                                 "stream",
                                                 "stream_options",
                                                 "max_completion_tokens",
                                                 "max_tokens",
                                                 "temperature",
                                                 "top_p",
                                                 "seed",
                                                 "top_k",
                                                 "parallel_tool_calls",
                                                 "reasoning_effort",
                                                 "response_format",
                                                 "stop",
                                                 "messages",
                                                 "tools",
                                                 "tool_choice"};
    namesOfUnread(top, kRead, r);
    r.model = str(top, "model");
    r.stream = boolean(top, "stream");
    // max_completion_tokens sets the limit and clears plain. max_tokens is read after it, so when
    // both are present, max_tokens wins.
    if (auto* v = top.if_contains("max_completion_tokens"); v && v->is_int64())
        r.maxTokens = v->get_int64(), plain = false;
    if (auto* v = top.if_contains("max_tokens"); v && v->is_int64()) r.maxTokens = v->get_int64();
    else if (v && !v->is_null()) plain = false;
    // Sampling values are read without affecting plain.
    if (auto t = number(top, "temperature")) r.temperature = t;
    if (auto t = number(top, "top_p")) r.topP = t;
    // Members beyond a plain chat's: each one read makes the request a general one.
    if (auto* v = top.if_contains("seed"); v && v->is_int64()) r.seed = v->get_int64(), plain = false;
    if (auto* v = top.if_contains("top_k"); v && v->is_int64()) r.topK = v->get_int64(), plain = false;
    if (auto* v = top.if_contains("parallel_tool_calls"); v && v->is_bool())
        r.parallelToolCalls = v->get_bool(), plain = false;
    if (auto* v = top.if_contains("reasoning_effort"); v && v->is_string())
        r.reasoningEffort = v->get_string(), plain = false;
    // Only json_object and json_schema are taken. Any other type, such as "text", is ignored and
    // leaves plain untouched.
    if (const bj::object* rf = member(top, "response_format")) {
        const std::string type = str(*rf, "type");
        if (type == "json_object") {
            // A default-constructed format is used here; the schema case below sets its kind
            // explicitly.
            r.responseFormat = ResponseFormat{};
            plain = false;
        } else if (type == "json_schema") {
            ResponseFormat f;
            f.kind = ResponseFormat::Kind::jsonSchema;
            if (const bj::object* js = member(*rf, "json_schema")) {
                f.name = str(*js, "name");
                f.strict = boolean(*js, "strict");
                // The schema is copied whatever its JSON type, and the name and strict values are
                // read from json_schema.
                if (auto* sc = js->if_contains("schema")) f.schema = *sc;
            }
            r.responseFormat = std::move(f);
            plain = false;
        }
    }
    // stop may be one string or a list. Non-string list elements are dropped, other types are
    // ignored, and stop never clears plain.
    if (auto* s = top.if_contains("stop"); s && !s->is_null()) {
        if (s->is_string()) r.stop.push_back(std::string(s->get_string()));
        else if (s->is_array())
            for (const auto& e : s->get_array())
                if (e.is_string()) r.stop.push_back(std::string(e.get_string()));
    }

    auto* messages = top.if_contains("messages");
    // Absent or null messages mean an empty conversation, while any other non-list value is an
    // error.
    if (messages != nullptr && !messages->is_null() && !messages->is_array()) return DecodeError{"messages 必须是列表"};
    if (messages != nullptr && messages->is_array()) {
        for (const auto& m : messages->get_array()) {
            auto* msg = m.if_object();
            if (msg == nullptr) return DecodeError{"messages 的元素必须是对象"};
            const std::string role = str(*msg, "role");
            const bj::value* content = msg->if_contains("content");
            // System and developer texts are merged into r.system with a blank line between them.
            // For example, "A" and then "B" give "A\n\nB". Empty texts are skipped so no stray
            // separator appears, and only text parts count.
            if (role == "system" || role == "developer") {
                std::vector<Part> parts;
                bool img = false;
                contentParts(content, parts, img);
                std::string text;
                for (const auto& p : parts) text += p.text;
                if (!text.empty()) r.system += (r.system.empty() ? "" : "\n\n") + text;
                // A developer message, or system content given as a list rather than a string,
                // takes the request off the plain path.
                if (role == "developer" || (content && !content->is_string() && !content->is_null())) plain = false;
                continue;
            }
            if (role == "tool" || role == "function") {
                // The request stays plain only for role tool without a tool_call_id. Any legacy
                // function message, or any tool message carrying an id, clears it.
                plain = plain && role == "tool" && !msg->contains("tool_call_id");
                Part res;
                res.type = PartType::toolResult;
                // A tool result is identified by tool_call_id, or by name for the legacy function
                // role.
                res.id = str(*msg, role == "tool" ? "tool_call_id" : "name");
                res.name = str(*msg, "name");
                std::vector<Part> parts;
                bool img = false;
                contentParts(content, parts, img);
                for (auto& p : parts) res.text += p.text;
                // Consecutive tool messages share one user message whose parts are all tool
                // results. For example, assistant, tool, tool gives a single user message with two
                // toolResult parts, while a user text in between starts a new one.
                if (r.messages.empty() || r.messages.back().role != "user" || r.messages.back().parts.empty() ||
                    r.messages.back().parts.back().type != PartType::toolResult) {
                    r.messages.push_back({"user", {}});
                }
                r.messages.back().parts.push_back(std::move(res));
                continue;
            }
            // Every role other than assistant is stored as user, and roles other than assistant
            // and user also clear plain.
            Message out{role == "assistant" ? "assistant" : "user", {}};
            if (role != "assistant" && role != "user") plain = false;
            if (role == "assistant") {
                // reasoning_content is checked before reasoning, and only the first non-empty one
                // becomes a reasoning part, placed ahead of the message content.
                for (const char* key : {"reasoning_content", "reasoning"}) {
                    if (auto* rc = msg->if_contains(key); rc && rc->is_string() && !rc->get_string().empty()) {
                        Part p;
                        p.type = PartType::reasoning;
                        p.text = rc->get_string();
                        out.parts.push_back(std::move(p));
                        plain = false;
                        break;
                    }
                }
            }
            bool hasImage = false;
            // Content that is neither text nor a list clears plain but is otherwise dropped. List
            // content always clears plain, even when it holds only text.
            if (!contentParts(content, out.parts, hasImage)) plain = false;
            if (hasImage || (content && content->is_array())) plain = false;
            if (auto* calls = msg->if_contains("tool_calls"); calls && !calls->is_null()) {
                plain = false;
                // One malformed call fails the whole request, as does a call without a function
                // object.
                if (!calls->is_array()) return DecodeError{"tool_calls 必须是列表"};
                for (const auto& c : calls->get_array()) {
                    auto* call = c.if_object();
                    const bj::object* fn = call ? member(*call, "function") : nullptr;
                    if (fn == nullptr) return DecodeError{"tool_calls 的元素缺少 function"};
                    Part p;
                    p.type = PartType::toolCall;
                    p.id = str(*call, "id");
                    p.name = str(*fn, "name");
                    p.arguments = argumentsText(fn->if_contains("arguments"));
                    if (auto sig = thoughtSignature(*call); !sig.empty())
                        p.signature = std::move(sig), p.signedBy = "gemini";
                    out.parts.push_back(std::move(p));
                }
            }
            r.messages.push_back(std::move(out));
        }
    }

    // Each tool must have a function object with a non-empty name. parameters is copied whatever
    // its type; encodeRequest later puts {"type":"object"} in place of anything that is not an
    // object.
    if (auto* tools = top.if_contains("tools"); tools && !tools->is_null()) {
        plain = false;
        if (!tools->is_array()) return DecodeError{"tools 必须是列表"};
        for (const auto& t : tools->get_array()) {
            auto* o = t.if_object();
            const bj::object* fn = o ? member(*o, "function") : nullptr;
            if (fn == nullptr || str(*fn, "name").empty()) return DecodeError{"tools 的元素必须带 function.name"};
            Tool tool{str(*fn, "name"), str(*fn, "description"), nullptr};
            if (auto* p = fn->if_contains("parameters")) tool.parameters = *p;
            tool.strict = boolean(*fn, "strict");
            r.tools.push_back(std::move(tool));
        }
    }
    if (auto* tc = top.if_contains("tool_choice"); tc && !tc->is_null()) {
        plain = false;
        ToolChoice c;
        if (tc->is_string()) {
            const std::string_view s = tc->get_string();
            // Unrecognized strings, as well as "auto", map to automatic.
            c.mode = s == "none"       ? ToolChoice::Mode::none
                     : s == "required" ? ToolChoice::Mode::required
                                       : ToolChoice::Mode::automatic;
        } else if (tc->is_object()) {
            // An object without a function object still makes r.toolChoice present, using a
            // default-constructed ToolChoice.
            if (auto* fn = member(tc->get_object(), "function")) {
                c.mode = ToolChoice::Mode::named;
                c.name = str(*fn, "name");
            }
        }
        r.toolChoice = c;
    }
    // The schema size check comes before linkToolResults, and readPlain comes last. This way, a
    // plain request ends with the plain reading of its messages, after the general reading has
    // been used for the checks.
    if (auto err = oversizedSchema(r)) return *err;
    linkToolResults(r);
    if (plain) readPlain(messages, r);
    r.plain = plain;
    return d;
}

// Returns a message for the first audio part that cannot be sent, and nullopt when every audio
// part can be. Audio given by address is refused, and so is any media type for which audioFormat
// has no name.
std::optional<std::string> unsendable(const Request& req) {
    for (const auto& m : req.messages) {
        for (const auto& p : m.parts) {
            if (!isAudio(p)) continue;
            if (!p.url.empty()) return "OpenAI 类上游只接受内联的音频数据，不接受音频地址（" + p.mediaType + "）";
            if (audioFormat(p.mediaType).empty()) return "OpenAI 类上游只接受 wav 和 mp3 音频，不接受 " + p.mediaType;
        }
    }
    return std::nullopt;
}

std::string encodeRequest(const Request& req, const EncodeOptions& opts) {
    // A plain request takes the plain encoder, so its body keeps the same shape it would have
    // without any of the general handling.
    if (req.plain) return encodePlain(req, opts);
    bj::array messages;
    if (!req.system.empty()) messages.push_back(bj::object{{"role", "system"}, {"content", req.system}});
    for (const auto& m : req.messages) {
        // Only text and toolCall parts are written for an assistant message. content is null only
        // when there is no text but there are calls; with neither, it is an empty string.
        if (m.role == "assistant") {
            std::string text;
            bj::array calls;
            for (const auto& p : m.parts) {
                if (p.type == PartType::text) text += p.text;
                if (p.type != PartType::toolCall) continue;
                calls.push_back(bj::object{{"id", p.id},
                                           {"type", "function"},
                                           {"function", bj::object{{"name", p.name}, {"arguments", p.arguments}}}});
            }
            bj::object msg{{"role", "assistant"}};
            msg["content"] = text.empty() && !calls.empty() ? bj::value(nullptr) : bj::value(text);
            if (!calls.empty()) msg["tool_calls"] = std::move(calls);
            messages.push_back(std::move(msg));
            continue;
        }
        // Each tool result is sent at once as its own tool message. The other parts are gathered
        // into one user message that follows, so a message with a result and then text gives a
        // tool message and then a user message.
        bj::array parts;
        bool images = false;
        for (const auto& p : m.parts) {
            if (p.type == PartType::toolResult) {
                std::string text = p.text;
                for (const auto& c : p.content) {
                    if (c.type == PartType::text) text += c.text;
                }
                // Error results get an "Error: " prefix unless the text already starts with
                // "Error". For example, "timeout" becomes "Error: timeout".
                if (p.isError && !text.starts_with("Error")) text = "Error: " + text;
                messages.push_back(bj::object{{"role", "tool"}, {"tool_call_id", p.id}, {"content", text}});
            } else if (p.type == PartType::text) {
                parts.push_back(bj::object{{"type", "text"}, {"text", p.text}});
            } else if (isAudio(p)) {
                parts.push_back(
                    bj::object{{"type", "input_audio"},
                               {"input_audio", bj::object{{"data", p.data}, {"format", audioFormat(p.mediaType)}}}});
                images = true;
            } else if (p.type == PartType::image) {
                parts.push_back(bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", imageURL(p)}}}});
                images = true;
            }
        }
        // A message holding only tool results yields no user message.
        if (parts.empty()) continue;
        if (!images) {
            std::string text;
            // Without images or audio, every gathered entry is a text object, so "text" is present
            // in each. They are joined into one string of content.
            for (const auto& p : parts) text += p.get_object().at("text").get_string();
            messages.push_back(bj::object{{"role", "user"}, {"content", text}});
        } else {
            messages.push_back(bj::object{{"role", "user"}, {"content", std::move(parts)}});
        }
    }
    bj::object out{{"model", opts.model}, {"messages", std::move(messages)}, {"stream", req.stream}};
    // Any present ask is written after capping, including zero, unlike the plain path.
    if (auto mt = clampedMaxTokens(req.maxTokens, opts.maxOutput)) out["max_tokens"] = *mt;
    // When streaming, usage is asked for so the final chunk can report it.
    if (req.stream) out["stream_options"] = bj::object{{"include_usage", true}};
    if (req.temperature) out["temperature"] = *req.temperature;
    if (req.topP) out["top_p"] = *req.topP;
    if (req.seed) out["seed"] = *req.seed;
    if (!req.stop.empty()) {
        bj::array stop;
        for (const auto& s : req.stop) stop.push_back(bj::value(s));
        out["stop"] = std::move(stop);
    }
    if (!req.tools.empty()) {
        bj::array tools;
        for (const auto& t : req.tools) {
            bj::object fn{{"name", t.name}};
            if (!t.description.empty()) fn["description"] = t.description;
            fn["parameters"] = t.parameters.is_object() ? t.parameters : bj::value(bj::object{{"type", "object"}});
            if (t.strict) fn["strict"] = true;
            tools.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
        }
        out["tools"] = std::move(tools);
        // parallel_tool_calls is sent only alongside tools.
        if (req.parallelToolCalls) out["parallel_tool_calls"] = *req.parallelToolCalls;
    }
    if (req.responseFormat) {
        const auto& f = *req.responseFormat;
        if (f.kind == ResponseFormat::Kind::jsonObject) {
            out["response_format"] = bj::object{{"type", "json_object"}};
        } else {
            // A json_schema format without a name gets "response".
            bj::object schema{{"name", f.name.empty() ? std::string("response") : f.name}, {"schema", f.schema}};
            if (f.strict) schema["strict"] = true;
            out["response_format"] = bj::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
        }
    }
    if (!req.reasoningEffort.empty()) out["reasoning_effort"] = req.reasoningEffort;
    // A tool choice is dropped when no tools are sent.
    if (req.toolChoice && !req.tools.empty()) {
        switch (req.toolChoice->mode) {
        case ToolChoice::Mode::automatic: out["tool_choice"] = "auto"; break;
        case ToolChoice::Mode::none: out["tool_choice"] = "none"; break;
        case ToolChoice::Mode::required: out["tool_choice"] = "required"; break;
        case ToolChoice::Mode::named:
            out["tool_choice"] = bj::object{{"type", "function"},
                                            {"function", bj::object{{"name", req.toolChoice->name}}}};
            break;
        }
    }
    return json::write(out);
}

// Only the first choice is read. A missing or empty choices list, or a first choice without a
// message object, gives nullopt.
std::optional<Answer> decodeAnswer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& top = parsed->get_object();
    auto* choices = top.if_contains("choices");
    if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
    auto* choice = choices->get_array()[0].if_object();
    const bj::object* msg = choice ? member(*choice, "message") : nullptr;
    if (msg == nullptr) return std::nullopt;
    Answer a;
    for (const char* key : {"reasoning_content", "reasoning"}) {
        if (auto* rc = msg->if_contains(key); rc && rc->is_string() && !rc->get_string().empty()) {
            Part p;
            p.type = PartType::reasoning;
            p.text = rc->get_string();
            a.parts.push_back(std::move(p));
            break;
        }
    }
    bool img = false;
    if (!contentParts(msg->if_contains("content"), a.parts, img)) return std::nullopt;
    // Image-typed parts, which include audio, are removed, so an answer keeps only reasoning, text
    // and tool calls.
    std::erase_if(a.parts, [](const Part& p) { return p.type == PartType::image; });
    if (auto* calls = msg->if_contains("tool_calls"); calls && calls->is_array()) {
        for (const auto& c : calls->get_array()) {
            auto* call = c.if_object();
            const bj::object* fn = call ? member(*call, "function") : nullptr;
            // Malformed tool calls are skipped here rather than failing the answer, unlike
            // decodeRequest.
            if (fn == nullptr) continue;
            Part p;
            p.type = PartType::toolCall;
            p.id = str(*call, "id");
            p.name = str(*fn, "name");
            p.arguments = argumentsText(fn->if_contains("arguments"));
            if (auto sig = thoughtSignature(*call); !sig.empty()) p.signature = std::move(sig), p.signedBy = "gemini";
            a.parts.push_back(std::move(p));
        }
    }
    a.finish = finishFromOpenAI(str(*choice, "finish_reason"));
    // usage is optional. Without it, a.usage is left as constructed.
    if (auto* u = member(top, "usage")) {
        a.usage = usageFrom(*u);
    }
    return a;
}

// A strict reading in which every choice must be an object with a message carrying string role and
// string content, and a string finish_reason. Otherwise the result is nullopt, even though only
// the first choice supplies the text and the finish.
std::optional<Answer> decodePlainAnswer(std::string_view body) {
    using json::strict::readInt;
    using json::strict::readString;
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& top = v->get_object();
    auto* choices = json::strict::readArray(top, "choices");
    if (choices == nullptr || choices->empty()) return std::nullopt;
    Answer a;
    for (std::size_t i = 0; i < choices->size(); ++i) {
        auto* choice = json::strict::asObject((*choices)[i]);
        if (choice == nullptr) return std::nullopt;
        auto* message = json::strict::readObject(*choice, "message");
        std::string role, text, reason;
        if (message == nullptr || !readString(*message, "role", role) || !readString(*message, "content", text) ||
            !readString(*choice, "finish_reason", reason)) {
            return std::nullopt;
        }
        if (i == 0) {
            a.parts.push_back(Part::makeText(std::move(text)));
            a.finish = finishFromOpenAI(reason);
        }
    }
    // usage is required, with integer prompt_tokens and completion_tokens. Missing or mistyped
    // counts reject the whole answer.
    auto* usage = json::strict::readObject(top, "usage");
    if (usage == nullptr || !readInt(*usage, "prompt_tokens", a.usage.input) ||
        !readInt(*usage, "completion_tokens", a.usage.output)) {
        return std::nullopt;
    }
    a.usage = clamped(a.usage);
    // present is set after clamping, so the flag is true whatever clamped does with it.
    a.usage.present = true;
    return a;
}

// Text parts and reasoning parts are each joined, and tool calls are gathered in order. All of
// them go into a single choice at index 0.
std::string encodeAnswer(const Answer& a, std::string_view model) {
    std::string text, reasoning;
    bj::array calls;
    for (const auto& p : a.parts) {
        if (p.type == PartType::text) text += p.text;
        else if (p.type == PartType::reasoning) reasoning += p.text;
        else if (p.type == PartType::toolCall) calls.push_back(callObject(p));
    }
    bj::object message{{"role", "assistant"}};
    // content is null only when there are calls and no text, as in encodeRequest.
    message["content"] = text.empty() && !calls.empty() ? bj::value(nullptr) : bj::value(text);
    if (!reasoning.empty()) message["reasoning_content"] = reasoning;
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    bj::object choice{{"index", 0}, {"message", std::move(message)}, {"finish_reason", openAIFinish(a.finish)}};
    bj::object out{{"id", "chatcmpl-ombrix"},
                   {"object", "chat.completion"},
                   {"created", kFixedCreated},
                   {"model", model},
                   {"choices", bj::array{std::move(choice)}},
                   {"usage", usageObject(a.usage)}};
    return json::write(out);
}

namespace {

class Decoder final : public StreamDecoder {
    // Turns one streamed event into deltas appended to out. Once "[DONE]" has been seen, every
    // later event is ignored, and events with empty data produce nothing.
    void take(const EventReader::Event& e, Deltas& out) override {
        if (done_) return;
        if (e.data == "[DONE]") {
            done_ = true;
            return;
        }
        if (e.data.empty()) return;
        auto v = json::parseKeepingHalves(e.data);
        if (!v || !v->is_object()) return fail(out, "上游流格式错误");
        const auto& o = v->get_object();
        // An error member that is not null ends the stream through fail. Its message comes from
        // error.message, or from the whole error written out when it is not an object, with a
        // fixed text when that is empty.
        if (auto* err = o.if_contains("error"); err && !err->is_null()) {
            std::string msg = err->is_object() ? str(err->get_object(), "message") : json::write(*err);
            return fail(out, msg.empty() ? std::string("上游流报错") : msg);
        }
        // Only the first choice is read. Deltas come out in the order reasoning, text, tool calls
        // and finish, and a first choice that is not an object fails the stream.
        if (auto* choices = o.if_contains("choices"); choices && choices->is_array() && !choices->get_array().empty()) {
            auto* choice = choices->get_array()[0].if_object();
            if (choice == nullptr) return fail(out, "上游流格式错误");
            if (auto* delta = member(*choice, "delta")) {
                for (const char* key : {"reasoning_content", "reasoning"}) {
                    if (auto* rc = delta->if_contains(key); rc && rc->is_string() && !rc->get_string().empty()) {
                        out.push_back(Delta{.kind = Delta::Kind::reasoning, .text = std::string(rc->get_string())});
                        break;
                    }
                }
                if (auto* c = delta->if_contains("content"); c && c->is_string() && !c->get_string().empty()) {
                    out.push_back(Delta{.kind = Delta::Kind::text, .text = std::string(c->get_string())});
                }
                if (auto* calls = delta->if_contains("tool_calls"); calls && calls->is_array()) {
                    for (const auto& c : calls->get_array()) toolCall(c, out);
                }
            }
            if (auto* fr = choice->if_contains("finish_reason"); fr && fr->is_string()) {
                out.push_back(Delta{.kind = Delta::Kind::finish, .finish = finishFromOpenAI(fr->get_string())});
            }
        }
        // A usage object is passed on only when it is non-empty, so an empty usage object yields
        // no delta.
        if (auto* u = member(o, "usage"); u && !u->empty()) {
            out.push_back(Delta{.kind = Delta::Kind::usage, .usage = usageFrom(*u)});
        }
    }

    // Which of our calls a fragment belongs to: by its `index`; without one, by its id, and
    // without either the call still open (the last one started). -1: a new call.
    int callOf(const bj::object& call, std::int64_t& upstreamIndex) const {
        // With an upstream index, that index alone decides: a known index returns our number, and
        // an unknown one returns -1 to start a new call.
        if (auto* i = call.if_contains("index"); i && i->is_int64()) {
            upstreamIndex = i->get_int64();
            auto it = indices_.find(upstreamIndex);
            return it == indices_.end() ? -1 : it->second;
        }
        // Without an index, a key below kNoIndex is made from how many ids are known. For example,
        // with no ids the key is kNoIndex - 1. Such keys stay far from any real upstream index.
        upstreamIndex = kNoIndex - static_cast<std::int64_t>(byId_.size()) - 1;
        const std::string id = str(call, "id");
        if (!id.empty()) {
            auto it = byId_.find(id);
            return it == byId_.end() ? -1 : it->second;
        }
        // With neither an index nor an id, the fragment goes to the most recent call, or starts
        // one when no call exists yet.
        return calls_ == 0 ? -1 : calls_ - 1;
    }

    void toolCall(const bj::value& c, Deltas& out) {
        auto* call = c.if_object();
        if (call == nullptr) return;
        const bj::object* fn = member(*call, "function");
        std::int64_t upstreamIndex = 0;
        int index = callOf(*call, upstreamIndex);
        // A new call takes the next number of ours and is registered under both its upstream key
        // and its id. A missing id is generated from ids_, so later fragments can still find the
        // call.
        if (index < 0) {
            index = calls_++;
            indices_.emplace(upstreamIndex, index);
            std::string id = str(*call, "id");
            if (id.empty()) id = ids_();
            byId_.emplace(id, index);
            // Gemini's OpenAI-compatible endpoint carries a call's thought signature here.
            if (auto sig = thoughtSignature(*call); !sig.empty()) {
                out.push_back(Delta{.kind = Delta::Kind::signature, .text = std::move(sig)});
            }
            out.push_back(Delta{.kind = Delta::Kind::toolStart,
                                .index = index,
                                .id = id,
                                .name = fn ? str(*fn, "name") : std::string()});
        }
        if (fn == nullptr) return;
        auto* args = fn->if_contains("arguments");
        // The arguments of every fragment, including the one that opened the call, are passed on
        // when non-empty.
        if (args && args->is_string() && !args->get_string().empty()) {
            out.push_back(
                Delta{.kind = Delta::Kind::toolArgs, .text = std::string(args->get_string()), .index = index});
        }
    }

    // Half of the smallest int64, so subtracting the number of ids from it cannot overflow.
    static constexpr std::int64_t kNoIndex = std::numeric_limits<std::int64_t>::min() / 2;
    std::map<std::int64_t, int> indices_;           // upstream tool index → ours
    std::map<std::string, int, std::less<>> byId_;  // call id → ours
    // The number of calls started so far, which is also the next number to hand out.
    int calls_ = 0;
    IdSource ids_ = randomIds();
    bool done_ = false;
};

class Encoder final : public StreamEncoder {
public:
    explicit Encoder(std::string model) : model_(std::move(model)) {}

    // Folds a batch of deltas into at most one chunk. Text and reasoning are joined, tool starts
    // and argument pieces become tool_calls entries, and the last finish in the batch wins.
    std::string encodeEvent(const Deltas& batch) override {
        bool any = false, last = false;
        std::string text, reasoning;
        bj::array calls;
        Finish finish = Finish::none;
        std::optional<Usage> usage;
        for (const auto& d : batch) {
            switch (d.kind) {
            case Delta::Kind::text: text += d.text, any = true; break;
            case Delta::Kind::reasoning: reasoning += d.text, any = true; break;
            // Kept until the next toolStart, even when that comes in a later batch.
            case Delta::Kind::signature: signature_ = d.text; break;
            case Delta::Kind::toolStart: {
                sawTools_ = true, any = true;
                bj::object call{{"index", d.index},
                                {"id", d.id},
                                {"type", "function"},
                                {"function", bj::object{{"name", d.name}, {"arguments", ""}}}};
                // A signature given just before a call is that call's.
                if (!signature_.empty()) call["extra_content"] = signatureExtra(std::exchange(signature_, {}));
                calls.push_back(std::move(call));
                break;
            }
            case Delta::Kind::toolArgs:
                any = true;
                calls.push_back(bj::object{{"index", d.index}, {"function", bj::object{{"arguments", d.text}}}});
                break;
            case Delta::Kind::finish: finish = d.finish, any = true, last = true; break;
            // Usage alone does not make any true, so a batch carrying only usage produces a chunk
            // with an empty choices list.
            case Delta::Kind::usage: usage = d.usage; break;
            case Delta::Kind::error:
            case Delta::Kind::boundary: break;
            }
        }
        // An empty string means there is nothing to send for this batch.
        if (!any && !usage) return {};
        bj::array choices;
        if (any) {
            bj::object delta;
            // The first chunk with content always carries the role and a content string, empty if
            // need be. Later chunks carry content only when there is text.
            if (!roleSent_) {
                delta["role"] = "assistant";
                delta["content"] = text;
            } else if (!text.empty()) {
                delta["content"] = text;
            }
            if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
            if (!calls.empty()) delta["tool_calls"] = std::move(calls);
            bj::value fr = nullptr;
            if (finish != Finish::none) {
                // Once any tool call has started in this stream, a stop finish is reported as
                // toolCalls.
                if (finish == Finish::stop && sawTools_) finish = Finish::toolCalls;
                fr = openAIFinish(finish);
            }
            choices.push_back(bj::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(fr)}});
            roleSent_ = true;
        }
        bj::object out{{"id", "chatcmpl-ombrix"},
                       {"object", "chat.completion.chunk"},
                       {"created", kFixedCreated},
                       {"model", model_},
                       {"choices", std::move(choices)}};
        // Usage is written only in the chunk that finishes or in a chunk carrying only usage.
        // Usage arriving in a batch with content but no finish does not appear.
        if (usage && (last || !any)) {
            out["usage"] = usageObject(*usage);
        }
        return "data: " + json::write(out) + "\n\n";
    }
    // Closes the stream with the terminating marker.
    std::string end() override { return "data: [DONE]\n\n"; }
    // Reports an upstream failure as one data event holding an error object.
    std::string fail(std::string_view message) override {
        bj::object err{{"error", bj::object{{"message", message}, {"type", "ombrix_upstream_error"}}}};
        return "data: " + json::write(err) + "\n\n";
    }

private:
    std::string model_;
    // Holds at most one signature, since a later signature delta overwrites an earlier one.
    std::string signature_;  // a Gemini thought signature waiting for its call
    // Whether the assistant role has been sent yet in this stream.
    bool roleSent_ = false;
    // Whether any tool call has started in this stream.
    bool sawTools_ = false;
};

}  // namespace

// Each stream gets its own decoder, so call numbers and the done state never carry over between
// streams.
std::unique_ptr<StreamDecoder> streamDecoder() { return std::make_unique<Decoder>(); }
// Each stream gets its own encoder, whose model name is written into every chunk.
std::unique_ptr<StreamEncoder> streamEncoder(std::string model) { return std::make_unique<Encoder>(std::move(model)); }

}  // namespace openai
}  // namespace ombrix::router::wire
