// Anthropic Messages codec (client side).
#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "common/json.hpp"
#include "common/json_strict.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router::wire::anthropic {
namespace {

// Gemini thought signatures ride in thinking blocks under this prefix, so the next turn
// can give them back to the model that made them.
constexpr std::string_view kGeminiSignature = "gemini:";

Part imageBlock(const bj::object& block) {
    Part p;
    p.type = PartType::image;
    if (auto* src = member(block, "source")) {
        if (str(*src, "type") == "url") {
            p.url = str(*src, "url");
        } else {
            p.mediaType = str(*src, "media_type");
            p.data = str(*src, "data");
        }
    }
    return p;
}

std::string systemText(const bj::value* s) {
    if (s == nullptr || s->is_null()) return {};
    if (s->is_string()) return std::string(s->get_string());
    std::string out;
    if (s->is_array()) {
        for (const auto& e : s->get_array()) {
            auto* o = e.if_object();
            if (o == nullptr) continue;
            std::string t = str(*o, "text");
            if (t.empty()) continue;
            if (!out.empty()) out += "\n\n";
            out += t;
        }
    }
    return out;
}

// The text blocks of a list as one text, each block's text on its own lines.
std::string textBlocks(const bj::value* v) {
    if (v == nullptr) return {};
    if (v->is_string()) return std::string(v->get_string());
    std::string out;
    if (!v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        auto* o = e.if_object();
        if (o == nullptr || str(*o, "type") != "text") continue;
        if (!out.empty()) out += "\n\n";
        out += str(*o, "text");
    }
    return out;
}

// A document or search result the client gives as text, with its title and source above
// it, as the model reads it; nullopt for a document whose content is not text (a PDF, an
// address), which no upstream here can be given.
std::optional<std::string> sourcedText(const bj::object& b, std::string_view type) {
    std::string body;
    std::string source;
    if (type == "search_result") {
        body = textBlocks(b.if_contains("content"));
        source = str(b, "source");
    } else {
        const bj::object* src = member(b, "source");
        if (src == nullptr) return std::nullopt;
        const std::string kind = str(*src, "type");
        if (kind == "text") body = str(*src, "data");
        else if (kind == "content") body = textBlocks(src->if_contains("content"));
        else return std::nullopt;
    }
    std::string out;
    if (auto title = str(b, "title"); !title.empty()) out += title + "\n";
    if (!source.empty()) out += source + "\n";
    if (auto context = str(b, "context"); !context.empty()) out += context + "\n";
    if (!out.empty()) out += "\n";
    return out + body;
}

// Where a block sits in the request, as a refusal names it.
struct BlockAt {
    std::size_t message = 0;
    std::size_t block = 0;
    std::string path() const {
        return "messages[" + std::to_string(message) + "].content[" + std::to_string(block) + "]";
    }
};

// One content block into `parts`; a refusal naming where it is for a block that no
// upstream can be given, so nothing the client sent is left out unsaid.
std::optional<DecodeError> block(const bj::object& b, std::vector<Part>& parts, std::string& pendingSignature,
                                 bool& plain, BlockAt at) {
    const std::string type = str(b, "type");
    if (type == "text") {
        parts.push_back(Part::makeText(str(b, "text")));
    } else if (type == "image") {
        // An image without a source object is no image a plain chat has.
        if (member(b, "source") == nullptr) plain = false;
        parts.push_back(imageBlock(b));
    } else if (type == "tool_use") {
        plain = false;
        Part p;
        p.type = PartType::toolCall;
        p.id = str(b, "id");
        p.name = str(b, "name");
        auto* input = b.if_contains("input");
        p.arguments = input && input->is_object() ? json::write(*input) : "{}";
        if (!pendingSignature.empty()) {
            p.signature = std::move(pendingSignature), p.signedBy = "gemini";
            pendingSignature.clear();
        }
        parts.push_back(std::move(p));
    } else if (type == "tool_result") {
        // Whether a result keeps the request plain depends on its call; see decodeRequest.
        Part p;
        p.type = PartType::toolResult;
        p.id = str(b, "tool_use_id");
        p.isError = boolean(b, "is_error");
        if (auto* c = b.if_contains("content")) {
            if (c->is_string()) {
                p.text = c->get_string();
            } else if (c->is_array()) {
                std::size_t k = 0;
                for (const auto& e : c->get_array()) {
                    const std::size_t inner = k++;
                    auto* o = e.if_object();
                    if (o == nullptr) continue;
                    const std::string t = str(*o, "type");
                    if (t == "text") {
                        p.content.push_back(Part::makeText(str(*o, "text")));
                    } else if (t == "image") {
                        p.content.push_back(imageBlock(*o));
                    } else if (auto text = t == "search_result" || t == "document" ? sourcedText(*o, t)
                                                                                   : std::nullopt) {
                        plain = false;  // the plain-chat reading has no such results
                        p.content.push_back(Part::makeText(std::move(*text)));
                    } else {
                        return DecodeError{at.path() + ".content[" + std::to_string(inner) +
                                           "]：工具结果中不支持的内容块类型 " + t.substr(0, 64)};
                    }
                }
            }
        }
        parts.push_back(std::move(p));
    } else if (type == "thinking") {
        plain = false;
        std::string sig = str(b, "signature");
        std::string text = str(b, "thinking");
        const bool gemini = sig.starts_with(kGeminiSignature);
        if (gemini) sig.erase(0, kGeminiSignature.size());
        if (gemini && text.empty()) {
            pendingSignature = std::move(sig);
            return std::nullopt;
        }
        Part p;
        p.type = PartType::reasoning;
        p.text = std::move(text);
        p.signature = std::move(sig);
        if (!p.signature.empty()) p.signedBy = gemini ? "gemini" : "anthropic";
        parts.push_back(std::move(p));
    } else if (type == "redacted_thinking") {
        // Anthropic's own sealed reasoning: kept as reasoning it signed, which goes back only
        // to the family that signed it (see dropForeignReasoning), as any signed reasoning.
        plain = false;
        Part p;
        p.type = PartType::reasoning;
        p.signature = str(b, "data");
        p.signedBy = "anthropic";
        parts.push_back(std::move(p));
    } else if (type == "document" || type == "search_result") {
        plain = false;
        auto text = sourcedText(b, type);
        if (!text) return DecodeError{at.path() + "：document 只能以文本（source.type 为 text 或 content）发给上游"};
        parts.push_back(Part::makeText(std::move(*text)));
    } else {
        // Server tool blocks and whatever else no upstream here can be given.
        constexpr std::size_t kMaxShown = 64;
        return DecodeError{at.path() + "：不支持的内容块类型 " +
                           (type.size() > kMaxShown ? type.substr(0, kMaxShown) + "…" : type)};
    }
    return std::nullopt;
}

// The plain-chat reading: the system text as given, or its blocks' texts joined as they
// come; each message under its role with its text blocks' texts joined (empty without
// content) and then its images, given by the media type and data of their source. Results
// that answer no call are left out.
void readPlain(const bj::object& top, Request& r) {
    using json::strict::asObject;
    using json::strict::present;
    r.system.clear();
    if (auto* s = present(top, "system")) {
        if (s->is_string()) {
            r.system = s->get_string();
        } else if (s->is_array() && std::all_of(s->get_array().begin(), s->get_array().end(),
                                                [](const bj::value& e) { return asObject(e) != nullptr; })) {
            for (const auto& e : s->get_array()) r.system += str(*asObject(e), "text");
        }
    }
    r.messages.clear();
    auto* messages = top.if_contains("messages");
    if (messages == nullptr || !messages->is_array()) return;
    for (const auto& m : messages->get_array()) {
        const auto& msg = m.get_object();  // a plain chat has only objects here
        Message out{str(msg, "role"), {Part::makeText("")}};
        if (auto* c = present(msg, "content"); c && c->is_string()) {
            out.parts.front().text = c->get_string();
        } else if (c && c->is_array()) {
            for (const auto& e : c->get_array()) {
                const auto& block = e.get_object();
                const std::string type = str(block, "type");
                if (type == "text") {
                    out.parts.front().text += str(block, "text");
                } else if (type == "image") {
                    Part p;
                    p.type = PartType::image;
                    const auto& source = *member(block, "source");
                    p.mediaType = str(source, "media_type");
                    p.data = str(source, "data");
                    out.parts.push_back(std::move(p));
                }
            }
        }
        r.messages.push_back(std::move(out));
    }
}

}  // namespace

std::string toolUseId(std::string_view) {
    // A fresh id for every call: some upstreams number their calls anew in each answer
    // ("call_0"), and ids must stay unique within the conversation. The client sends the
    // id back with the call and its result, which is all an upstream needs to pair them.
    static const IdSource ids = randomIds();
    return "toolu_" + ids().substr(5);
}

DecodeResult decodeRequest(std::string_view body) {
    static const DecodeError kUnreadable{"无法解析 Anthropic 请求"};
    if (tooManyValues(body)) return DecodeError{kTooManyValues};
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return kUnreadable;
    bj::object empty;
    const auto& top = parsed->get_object();
    if (auto err = tooManyParts(top, "messages")) return *err;
    // The same type rules as the first conversion: a member of the wrong type is refused.
    auto wrong = [&](std::string_view key, bool (bj::value::*is)() const noexcept) {
        auto* v = top.if_contains(key);
        return v != nullptr && !v->is_null() && !(v->*is)();
    };
    if (wrong("model", &bj::value::is_string) || wrong("max_tokens", &bj::value::is_int64) ||
        wrong("stream", &bj::value::is_bool) || wrong("messages", &bj::value::is_array)) {
        return kUnreadable;
    }
    Decoded d;
    Request& r = d.request;
    bool plain = true;
    r.format = "anthropic";
    static constexpr std::string_view kRead[] = {"model",       "max_tokens", "stream",      "system",
                                                 "temperature", "top_p",      "top_k",       "stop_sequences",
                                                 "messages",    "tools",      "tool_choice", "thinking"};
    namesOfUnread(top, kRead, r);
    r.model = str(top, "model");
    r.stream = boolean(top, "stream");
    if (r.stream) plain = false;
    r.maxTokens = integer(top, "max_tokens") >= 1 ? integer(top, "max_tokens") : 4096;
    r.system = systemText(top.if_contains("system"));
    if (auto t = number(top, "temperature")) r.temperature = t;
    if (auto t = number(top, "top_p")) r.topP = t;
    if (auto* s = top.if_contains("stop_sequences"); s && s->is_array()) {
        for (const auto& e : s->get_array())
            if (e.is_string()) r.stop.push_back(std::string(e.get_string()));
    }
    if (auto* messages = top.if_contains("messages"); messages && messages->is_array()) {
        std::size_t mi = 0;
        for (const auto& m : messages->get_array()) {
            const std::size_t messageIndex = mi++;
            auto* msg = m.is_null() ? &empty : m.if_object();
            if (msg == nullptr) return kUnreadable;
            auto* role = msg->if_contains("role");
            if (role != nullptr && !role->is_null() && !role->is_string()) return kUnreadable;
            const std::string roleText = str(*msg, "role");
            if (roleText != "user" && roleText != "assistant") plain = false;
            Message out{roleText == "assistant" ? "assistant" : "user", {}};
            auto* c = msg->if_contains("content");
            std::string pendingSignature;
            if (c == nullptr || c->is_null()) {
                out.parts.push_back(Part::makeText(""));
            } else if (c->is_string()) {
                out.parts.push_back(Part::makeText(std::string(c->get_string())));
            } else if (c->is_array()) {
                std::size_t bi = 0;
                for (const auto& e : c->get_array()) {
                    const std::size_t blockIndex = bi++;
                    auto* b = e.if_object();
                    if (b == nullptr) {
                        // Not a block, but what the client said: the model reads it as text.
                        plain = false;
                        out.parts.push_back(
                            Part::makeText(e.is_string() ? std::string(e.get_string()) : json::write(e)));
                        continue;
                    }
                    if (auto err = block(*b, out.parts, pendingSignature, plain, {messageIndex, blockIndex}))
                        return *err;
                }
            } else {
                plain = false;
                out.parts.push_back(Part::makeText(json::write(*c)));
            }
            r.messages.push_back(std::move(out));
        }
    }
    if (auto* tools = top.if_contains("tools"); tools && !tools->is_null()) {
        plain = false;
        if (!tools->is_array()) return DecodeError{"tools 必须是列表"};
        for (const auto& t : tools->get_array()) {
            auto* o = t.if_object();
            if (o == nullptr || str(*o, "name").empty()) return DecodeError{"tools 的元素必须带 name"};
            auto* schema = o->if_contains("input_schema");
            // Tools the provider runs itself (web search and the like) have no schema here:
            // no upstream here runs them, so they are named as left out.
            if (schema == nullptr || !schema->is_object()) {
                const std::string type = str(*o, "type");
                r.unmodelled.push_back({Unmodelled::In::tools, type.empty() ? str(*o, "name") : type, nullptr});
                continue;
            }
            r.tools.push_back(Tool{str(*o, "name"), str(*o, "description"), *schema});
        }
    }
    if (auto* tc = member(top, "tool_choice")) {
        plain = false;
        ToolChoice c;
        const std::string type = str(*tc, "type");
        if (type == "any") c.mode = ToolChoice::Mode::required;
        else if (type == "none") c.mode = ToolChoice::Mode::none;
        else if (type == "tool") c.mode = ToolChoice::Mode::named, c.name = str(*tc, "name");
        r.toolChoice = c;
        if (boolean(*tc, "disable_parallel_tool_use")) r.parallelToolCalls = false;
    }
    if (top.contains("thinking")) plain = false;
    if (const bj::object* th = member(top, "thinking")) {
        if (str(*th, "type") == "enabled")
            r.reasoningEffort = effortOfBudget(std::max<std::int64_t>(1, integer(*th, "budget_tokens")));
        else if (str(*th, "type") == "disabled") r.reasoningEffort = "none";
    }
    if (auto* v = top.if_contains("top_k"); v && v->is_int64()) r.topK = v->get_int64(), plain = false;
    // Structured output: `output_config.format`, or the older top-level `output_format`; a
    // schema Anthropic enforces exactly, so it goes on as a strict one.
    const bj::object* format = nullptr;
    if (const bj::object* oc = member(top, "output_config")) format = member(*oc, "format");
    if (format == nullptr) format = member(top, "output_format");
    if (format != nullptr && str(*format, "type") == "json_schema") {
        ResponseFormat f;
        f.kind = ResponseFormat::Kind::jsonSchema;
        f.name = "output";
        f.strict = true;
        if (auto* sc = format->if_contains("schema"); sc && sc->is_object()) f.schema = *sc;
        r.responseFormat = std::move(f);
        plain = false;
    }
    if (auto err = oversizedSchema(r)) return *err;
    // A result that answers a call makes a tool conversation; one that answers nothing was
    // always dropped by the first conversion and still is on the plain path.
    linkToolResults(r);
    for (const auto& m : r.messages)
        for (const auto& p : m.parts)
            if (p.type == PartType::toolResult) plain = false;
    if (plain) readPlain(top, r);
    r.plain = plain;
    return d;
}

namespace {

// Anthropic counts input read from the cache apart from the rest of the input.
bj::object usageObject(const Usage& u) {
    const std::int64_t cached = std::min(u.cachedInput, u.input);
    bj::object o{{"input_tokens", u.input - cached}, {"output_tokens", u.output}};
    if (cached > 0) o["cache_read_input_tokens"] = cached;
    return o;
}

bj::object thinkingBlock(std::string text, std::string signature) {
    return bj::object{{"type", "thinking"}, {"thinking", std::move(text)}, {"signature", std::move(signature)}};
}

std::string signatureFor(const Part& p) {
    if (p.signedBy == "gemini") return std::string(kGeminiSignature) + p.signature;
    return p.signature;
}

}  // namespace

std::string encodeAnswer(const Answer& a) {
    bj::array content;
    bool tools = false;
    for (const auto& p : a.parts) {
        switch (p.type) {
        case PartType::text:
            if (!p.text.empty()) content.push_back(bj::object{{"type", "text"}, {"text", p.text}});
            break;
        case PartType::reasoning: content.push_back(thinkingBlock(p.text, signatureFor(p))); break;
        case PartType::toolCall:
            tools = true;
            if (!p.signature.empty()) content.push_back(thinkingBlock("", signatureFor(p)));
            content.push_back(bj::object{{"type", "tool_use"},
                                         {"id", toolUseId(p.id)},
                                         {"name", p.name},
                                         {"input", argumentsObject(p.arguments)}});
            break;
        default: break;
        }
    }
    if (content.empty()) content.push_back(bj::object{{"type", "text"}, {"text", ""}});
    Finish f = a.finish;
    if (tools && f == Finish::stop) f = Finish::toolCalls;
    bj::object out{{"id", "msg_ombrix"},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"model", "ombrix"},
                   {"content", std::move(content)},
                   {"stop_reason", anthropicStop(f)},
                   {"stop_sequence", nullptr},
                   {"usage", usageObject(a.usage)}};
    return json::write(out);
}

namespace {

class Encoder final : public StreamEncoder {
public:
    std::string encodeEvent(const Deltas& batch) override {
        std::string out;
        for (const auto& d : batch) {
            switch (d.kind) {
            case Delta::Kind::text:
                start(out);
                flushHeld(out);
                if (open_ != Open::text) openBlock(out, Open::text, bj::object{{"type", "text"}, {"text", ""}});
                event(out, "content_block_delta", delta(bj::object{{"type", "text_delta"}, {"text", d.text}}));
                break;
            case Delta::Kind::reasoning:
                start(out);
                flushHeld(out);
                if (open_ != Open::thinking) openBlock(out, Open::thinking, thinkingBlock("", ""));
                event(out, "content_block_delta", delta(bj::object{{"type", "thinking_delta"}, {"thinking", d.text}}));
                break;
            case Delta::Kind::signature:
                start(out);
                flushHeld(out);
                if (open_ != Open::thinking) openBlock(out, Open::thinking, thinkingBlock("", ""));
                event(out, "content_block_delta",
                      delta(bj::object{{"type", "signature_delta"},
                                       {"signature", std::string(kGeminiSignature) + d.text}}));
                closeBlock(out);
                break;
            case Delta::Kind::toolStart: {
                start(out);
                sawTools_ = true;
                auto& t = tools_[d.index];
                t.id = toolUseId(d.id);
                t.name = d.name;
                if (open_ == Open::tool || !held_.empty()) {
                    // A call still open may get more fragments (upstreams may interleave
                    // calls), and a client sees one open block at a time: this one waits
                    // until the open call is whole, and is then sent with what it gathered.
                    held_.push_back(d.index);
                    if (tools_[liveTool_].end.whole()) {
                        closeBlock(out);
                        sendHeld(out);
                    }
                } else {
                    closeBlock(out);
                    openTool(out, t);
                    liveTool_ = d.index;
                }
                break;
            }
            case Delta::Kind::toolArgs: {
                auto it = tools_.find(d.index);
                if (it == tools_.end()) break;
                auto& t = it->second;
                if (t.closed) break;  // past the end of its object: nothing a client could use
                t.end.feed(d.text);
                if (open_ == Open::tool && liveTool_ == d.index) {
                    event(out, "content_block_delta",
                          delta(bj::object{{"type", "input_json_delta"}, {"partial_json", d.text}}));
                    // The next call needs its block now; a lone call stays open until the
                    // upstream moves on, as the rest of its fragments could still follow.
                    if (t.end.whole() && !held_.empty()) {
                        closeBlock(out);
                        sendHeld(out);
                    }
                } else {
                    t.args += d.text;
                }
                break;
            }
            case Delta::Kind::finish:
                start(out);
                finish_ = d.finish;
                closeAll(out);
                break;
            case Delta::Kind::usage: usage_ = d.usage; break;
            case Delta::Kind::error:
            case Delta::Kind::boundary: break;
            }
        }
        return out;
    }

    std::string end() override {
        std::string out;
        start(out);
        closeAll(out);
        Finish f = finish_ == Finish::none ? Finish::stop : finish_;
        if (sawTools_ && f == Finish::stop) f = Finish::toolCalls;
        event(out, "message_delta",
              bj::object{{"type", "message_delta"},
                         {"delta", bj::object{{"stop_reason", anthropicStop(f)}, {"stop_sequence", nullptr}}},
                         {"usage", usageObject(usage_)}});
        event(out, "message_stop", bj::object{{"type", "message_stop"}});
        return out;
    }

    std::string keepAlive() override {
        std::string out;
        if (started_) event(out, "ping", bj::object{{"type", "ping"}});
        return out;
    }

    std::string fail(std::string_view message) override {
        std::string out;
        event(out, "error",
              bj::object{{"type", "error"}, {"error", bj::object{{"type", "api_error"}, {"message", message}}}});
        return out;
    }

private:
    enum class Open { none, text, thinking, tool };
    struct ToolState {
        std::string id, name;
        std::string args;  // fragments gathered while the call waited for its block
        ObjectEnd end;
        bool closed = false;
    };

    static void event(std::string& out, std::string_view name, const bj::object& data) {
        out.append("event: ").append(name).append("\ndata: ").append(json::write(data)).append("\n\n");
    }
    bj::object delta(bj::object d) const {
        return bj::object{{"type", "content_block_delta"}, {"index", block_}, {"delta", std::move(d)}};
    }
    void start(std::string& out) {
        if (started_) return;
        started_ = true;
        bj::object message{
            {"id", "msg_ombrix"},       {"type", "message"},
            {"role", "assistant"},      {"model", "ombrix"},
            {"content", bj::array{}},   {"stop_reason", nullptr},
            {"stop_sequence", nullptr}, {"usage", usageObject({true, usage_.input, 0, usage_.cachedInput, 0})}};
        event(out, "message_start", bj::object{{"type", "message_start"}, {"message", std::move(message)}});
        event(out, "ping", bj::object{{"type", "ping"}});
    }
    void openBlock(std::string& out, Open kind, bj::object contentBlock) {
        closeBlock(out);
        ++block_;
        open_ = kind;
        event(out, "content_block_start",
              bj::object{{"type", "content_block_start"},
                         {"index", block_},
                         {"content_block", std::move(contentBlock)}});
    }
    void openTool(std::string& out, const ToolState& t) {
        openBlock(out, Open::tool,
                  bj::object{{"type", "tool_use"}, {"id", t.id}, {"name", t.name}, {"input", bj::object{}}});
    }
    void closeBlock(std::string& out) {
        if (open_ == Open::none) return;
        if (open_ == Open::tool) tools_[liveTool_].closed = true;
        event(out, "content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", block_}});
        open_ = Open::none;
    }
    // Opens the calls that waited, in their order, each with what it gathered; a call that
    // is whole is closed at once, and the first one that is not stays open and goes on live.
    void sendHeld(std::string& out) {
        while (!held_.empty()) {
            const int index = held_.front();
            held_.erase(held_.begin());
            auto& t = tools_[index];
            openTool(out, t);
            liveTool_ = index;
            if (!t.args.empty()) {
                event(out, "content_block_delta",
                      delta(bj::object{{"type", "input_json_delta"}, {"partial_json", t.args}}));
                t.args.clear();
            }
            if (!t.end.whole()) return;
            closeBlock(out);
        }
    }
    // Something other than a call comes next: the calls end here, whole or not.
    void flushHeld(std::string& out) {
        if (held_.empty()) return;
        closeBlock(out);
        while (!held_.empty()) {
            sendHeld(out);
            closeBlock(out);
        }
    }
    void closeAll(std::string& out) {
        flushHeld(out);
        closeBlock(out);
    }

    bool started_ = false;
    bool sawTools_ = false;
    int block_ = -1;
    Open open_ = Open::none;
    int liveTool_ = -1;
    std::map<int, ToolState> tools_;
    std::vector<int> held_;  // calls waiting for their block, in the order they started
    Finish finish_ = Finish::none;
    Usage usage_;
};

}  // namespace

std::unique_ptr<StreamEncoder> streamEncoder() { return std::make_unique<Encoder>(); }

}  // namespace ombrix::router::wire::anthropic
