// OpenAI Responses API codec: stateless requests in, `response` objects and the Responses
// event stream out.
#include "router/wire/responses.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <random>
#include <set>
#include <unordered_set>

#include "common/json.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router::wire::responses {
namespace {

// Message template for the stateless-parameter error; decodeRequest replaces its "{param}"
// placeholder, seven characters long, with the name of the offending key.
constexpr std::string_view kStateless =
    "路由器不保存对话状态：请去掉 {param}，把完整对话放在 input 中（store 视为 false）";

// Builds the RequestError that every validation path returns; the code defaults to "invalid_value"
// unless a caller passes another, such as "missing_required_parameter" or "unsupported_value".
RequestError invalid(std::string message, std::string param, std::string code = "invalid_value") {
    return RequestError{std::move(message), std::move(param), std::move(code)};
}

// Builds the parameter path of an array element for error reports: at("input", 2) gives
// "input[2]", and callers append ".content", ".call_id" and so on to point deeper.
std::string at(std::string_view base, std::size_t i) { return std::string(base) + "[" + std::to_string(i) + "]"; }

// Returns `digits` lowercase hex characters, each taken from the low four bits of one 64-bit draw.
// The generator is thread_local and seeded once per thread from random_device, so concurrent
// callers share no generator state.
std::string randomHex(int digits) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out += kHex[rng() & 15];
    return out;
}

// The text and images of a message's `content` (a string or a list of parts).
std::optional<RequestError> contentParts(const bj::value* c, const std::string& param, std::vector<Part>& out) {
    // Null or absent content adds nothing and is not an error, so such a message yields no parts;
    // a bare string becomes exactly one text part.
    if (c == nullptr || c->is_null()) return std::nullopt;
    if (c->is_string()) {
        out.push_back(Part::makeText(std::string(c->get_string())));
        return std::nullopt;
    }
    if (!c->is_array()) return invalid("content 必须是字符串或列表", param);
    // Counts elements so that each error names the exact element, for example
    // "input[3].content[1]".
    std::size_t i = 0;
    for (const auto& e : c->get_array()) {
        const std::string where = at(param, i++);
        auto* o = e.if_object();
        if (o == nullptr) return invalid("content 的元素必须是对象", where);
        const std::string type = str(*o, "type");
        // Text arrives under three type names, all read from "text". A refusal's text is kept as
        // an ordinary text part, so a replayed assistant refusal still reaches the model.
        if (type == "input_text" || type == "output_text" || type == "text") {
            out.push_back(Part::makeText(str(*o, "text")));
        } else if (type == "refusal") {
            out.push_back(Part::makeText(str(*o, "refusal")));
        } else if (type == "input_image") {
            // An empty or missing image_url is rejected here, before imageFromURL is given it.
            const std::string url = str(*o, "image_url");
            if (url.empty())
                return invalid("input_image 需要 image_url（data: 或 http(s) 地址）", where + ".image_url");
            out.push_back(imageFromURL(url));
        } else if (type == "input_audio") {
            const bj::object* audio = member(*o, "input_audio");
            const std::string format = audio ? str(*audio, "format") : std::string();
            // This check also covers a missing input_audio object: `format` is then empty, so the
            // function returns before `audio` is dereferenced below.
            if (format != "wav" && format != "mp3") {
                return invalid("input_audio 需要 format（wav 或 mp3）", where + ".input_audio.format");
            }
            Part p;
            p.type = PartType::image;
            p.mediaType = audioMediaType(format);
            // The media type comes from the checked format and the payload from "data", which must
            // be non-empty.
            p.data = str(*audio, "data");
            if (p.data.empty()) return invalid("input_audio 需要 data（base64）", where + ".input_audio.data");
            out.push_back(std::move(p));
        } else {
            return invalid("不支持的内容类型：" + type, where + ".type");
        }
    }
    return std::nullopt;
}

// Where the next part of `role` goes: the last message when it has that role, else a new one.
Message& turn(Request& r, const char* role) {
    // Consecutive parts of one role merge into one message. For example, a function_call_output
    // after user text joins that user message, while an assistant function_call after it opens a
    // new assistant message.
    if (r.messages.empty() || r.messages.back().role != role) r.messages.push_back({role, {}});
    return r.messages.back();
}

// Walks the input items in order and appends to r.system or r.messages. It stops at the first
// error and returns it; r is then partly filled, and decodeRequest returns only the error.
std::optional<RequestError> inputItems(const bj::array& items, Request& r, const ItemLookup& lookup) {
    // Holds only the calls seen earlier in this input, so a function_call_output whose call comes
    // later in the list is rejected.
    std::set<std::string> calls;  // call ids of the function calls seen so far
    std::size_t i = 0;
    for (const auto& e : items) {
        const std::string where = at("input", i++);
        auto* item = e.if_object();
        if (item == nullptr) return invalid("input 的元素必须是对象", where);
        // Owns the looked-up item, so the `item` pointer redirected to it stays valid for the rest
        // of this iteration.
        std::optional<bj::value> referenced;  // the item an item_reference names
        if (str(*item, "type") == "item_reference") {
            const std::string id = str(*item, "id");
            // With no lookup, an unknown id, or stored text that does not parse to a JSON object,
            // the reference fails with unsupported_value at "input[i].id".
            std::optional<std::string> text = lookup ? lookup(id) : std::nullopt;
            if (text) referenced = json::parse(*text);
            if (!referenced || !referenced->is_object()) {
                return invalid("找不到条目 " + id + "：路由器只记得它最近返回的输出条目，请把条目本身放在 input 中",
                               where + ".id", "unsupported_value");
            }
            item = &referenced->get_object();
        }
        std::string type = str(*item, "type");
        // An item that has a role but no type is read as a message.
        if (type.empty() && item->contains("role")) type = "message";
        if (type == "message") {
            const std::string role = str(*item, "role");
            std::vector<Part> parts;
            if (auto err = contentParts(item->if_contains("content"), where + ".content", parts)) return err;
            // System and developer text is appended to r.system with a blank line between pieces,
            // after any instructions decodeRequest stored first. Only the text of each part is
            // joined, so non-text parts in these messages add nothing.
            if (role == "system" || role == "developer") {
                std::string text;
                for (const auto& p : parts) text += p.text;
                if (!text.empty()) r.system += (r.system.empty() ? "" : "\n\n") + text;
            } else if (role == "user" || role == "assistant") {
                // An empty user or assistant message is skipped, so it neither opens a turn nor
                // splits two turns of the same role.
                if (parts.empty()) continue;
                auto& m = turn(r, role == "user" ? "user" : "assistant");
                for (auto& p : parts) m.parts.push_back(std::move(p));
            } else {
                return invalid("不支持的角色：" + role, where + ".role");
            }
        } else if (type == "function_call") {
            Part p;
            p.type = PartType::toolCall;
            // call_id and name are both required; the call_id is also what a later
            // function_call_output must match.
            p.id = str(*item, "call_id");
            p.name = str(*item, "name");
            if (p.id.empty())
                return invalid("function_call 缺少 call_id", where + ".call_id", "missing_required_parameter");
            if (p.name.empty())
                return invalid("function_call 缺少 name", where + ".name", "missing_required_parameter");
            auto* args = item->if_contains("arguments");
            // Missing or non-string arguments become "{}", so every tool call part carries JSON
            // text.
            p.arguments = args && args->is_string() ? std::string(args->get_string()) : "{}";
            calls.insert(p.id);
            turn(r, "assistant").parts.push_back(std::move(p));
        } else if (type == "function_call_output") {
            Part p;
            p.type = PartType::toolResult;
            p.id = str(*item, "call_id");
            // For example, an input of [function_call with call_id "a", function_call_output with
            // call_id "a"] passes, while an output with call_id "b" and no earlier call fails at
            // "input[1].call_id".
            if (!calls.contains(p.id)) {
                return invalid("function_call_output 的 call_id 没有对应的 function_call：" + p.id, where + ".call_id");
            }
            auto* output = item->if_contains("output");
            // A string output becomes the result text. A list is read like message content into
            // p.content, so results can carry images. Any other value, null included, is rejected.
            if (output != nullptr && output->is_string()) {
                p.text = output->get_string();
            } else if (output != nullptr && output->is_array()) {
                if (auto err = contentParts(output, where + ".output", p.content)) return err;
            } else {
                return invalid("function_call_output 的 output 必须是字符串或列表", where + ".output");
            }
            // Tool results go on the user side, so after the assistant's call they open a new user
            // message unless one is already last.
            turn(r, "user").parts.push_back(std::move(p));
        } else if (type == "reasoning") {
            // Only the summary travels on; encrypted content is another service's own.
            std::string text;
            // Summary entries are joined with blank lines and non-object entries are skipped; a
            // reasoning item with no summary text is dropped entirely.
            if (auto* summary = item->if_contains("summary"); summary && summary->is_array()) {
                for (const auto& s : summary->get_array()) {
                    auto* o = s.if_object();
                    if (o == nullptr) continue;
                    if (!text.empty()) text += "\n\n";
                    text += str(*o, "text");
                }
            }
            if (text.empty()) continue;
            Part p;
            p.type = PartType::reasoning;
            p.text = std::move(text);
            turn(r, "assistant").parts.push_back(std::move(p));
        } else {
            return invalid("不支持的 input 条目类型：" + type, where + ".type");
        }
    }
    return std::nullopt;
}

// Puts function tools into d.request.tools and records every other typed tool in d.droppedTools. A
// null value counts as no tools.
std::optional<RequestError> tools(const bj::value& v, Decoded& d) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return invalid("tools 必须是列表", "tools");
    std::size_t i = 0;
    for (const auto& e : v.get_array()) {
        const std::string where = at("tools", i++);
        auto* o = e.if_object();
        if (o == nullptr) return invalid("tools 的元素必须是对象", where);
        const std::string type = str(*o, "type");
        if (type != "function") {
            // Hosted tools (web search, file search, code interpreter, ...) run at OpenAI;
            // no upstream here offers them, so the model is not told about them.
            if (type.empty()) return invalid("tools 的元素缺少 type", where + ".type", "missing_required_parameter");
            d.droppedTools.add(type);
            continue;
        }
        // parameters stays nullptr when the tool gives none.
        Tool t{str(*o, "name"), str(*o, "description"), nullptr};
        if (t.name.empty()) return invalid("function 工具缺少 name", where + ".name", "missing_required_parameter");
        if (auto* p = o->if_contains("parameters")) t.parameters = *p;
        t.strict = boolean(*o, "strict");
        d.request.tools.push_back(std::move(t));
    }
    return std::nullopt;
}

// Never fails. An unknown string mode becomes automatic, an unrecognised object keeps the default
// ToolChoice, and any other JSON type leaves r.toolChoice untouched.
void toolChoice(const bj::value& v, Request& r) {
    ToolChoice c;
    if (v.is_string()) {
        const std::string_view s = v.get_string();
        c.mode = s == "none"       ? ToolChoice::Mode::none
                 : s == "required" ? ToolChoice::Mode::required
                                   : ToolChoice::Mode::automatic;
    } else if (auto* o = v.if_object()) {
        const std::string type = str(*o, "type");
        if (type == "function") {
            c.mode = ToolChoice::Mode::named;
            c.name = str(*o, "name");
        } else if (type == "allowed_tools" && str(*o, "mode") == "required") {
            c.mode = ToolChoice::Mode::required;
        }
        // A hosted tool that was dropped leaves the choice to the model.
    } else {
        return;
    }
    r.toolChoice = c;
}

// Absent text.format, type "text" or an empty type leaves r.responseFormat unset. "json_object"
// stores a default-constructed ResponseFormat, and "json_schema" requires a schema object; any
// other type is an error.
std::optional<RequestError> textFormat(const bj::object& top, Request& r) {
    const bj::object* text = member(top, "text");
    const bj::object* format = text ? member(*text, "format") : nullptr;
    if (format == nullptr) return std::nullopt;
    const std::string type = str(*format, "type");
    if (type == "text" || type.empty()) return std::nullopt;
    ResponseFormat f;
    if (type == "json_object") {
        r.responseFormat = f;
        return std::nullopt;
    }
    if (type != "json_schema") return invalid("不支持的 text.format 类型：" + type, "text.format.type");
    auto* schema = format->if_contains("schema");
    if (schema == nullptr || !schema->is_object()) {
        return invalid("json_schema 输出需要 schema 对象", "text.format.schema", "missing_required_parameter");
    }
    // For example, {"type":"json_schema","name":"out","schema":{...},"strict":true} gives kind
    // jsonSchema, name "out", that schema and strict true.
    f.kind = ResponseFormat::Kind::jsonSchema;
    f.name = str(*format, "name");
    f.schema = *schema;
    f.strict = boolean(*format, "strict");
    r.responseFormat = std::move(f);
    return std::nullopt;
}

}  // namespace

// Checks run in a fixed order: tooManyValues before parsing, then the object check, the
// tooManyParts check on "input", and the stateless parameters. Only then are fields read. The
// first failure is returned as a RequestError; otherwise the filled Decoded is returned.
DecodeResult decodeRequest(std::string_view body, const ItemLookup& lookup) {
    if (tooManyValues(body)) return invalid(kTooManyValues, "", "invalid_json");
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return invalid("请求体不是 JSON 对象", "", "invalid_json");
    const auto& top = parsed->get_object();
    if (auto err = tooManyParts(top, "input")) return invalid(err->message, "input", "invalid_value");
    // Either key with a non-null value rejects the whole request, because nothing is stored
    // between requests to resume from. A JSON null counts as absent.
    for (std::string_view key : {"previous_response_id", "conversation"}) {
        if (auto* v = top.if_contains(key); v && !v->is_null()) {
            std::string message(kStateless);
            message.replace(message.find("{param}"), 7, key);
            return invalid(std::move(message), std::string(key), "unsupported_parameter");
        }
    }
    Decoded d;
    Request& r = d.request;
    r.format = "responses";
    // The keys the decoder reads; namesOfUnread records every other top-level key on r. The two
    // stateless keys are listed because past the check above they can only be null or absent.
    static constexpr std::string_view kRead[] = {"model",
                                                 "stream",
                                                 "instructions",
                                                 "input",
                                                 "tools",
                                                 "tool_choice",
                                                 "parallel_tool_calls",
                                                 "temperature",
                                                 "top_p",
                                                 "max_output_tokens",
                                                 "text",
                                                 "reasoning",
                                                 "previous_response_id",
                                                 "conversation"};
    namesOfUnread(top, kRead, r);
    r.model = str(top, "model");
    if (r.model.empty()) return invalid("缺少 model", "model", "missing_required_parameter");
    r.stream = boolean(top, "stream");
    // Instructions are set before input is read, so system or developer messages from input are
    // appended after them.
    if (auto* v = top.if_contains("instructions"); v && !v->is_null()) {
        if (!v->is_string()) return invalid("instructions 必须是字符串", "instructions");
        r.system = v->get_string();
    }
    auto* input = top.if_contains("input");
    // A string input becomes a single user message. A list goes through inputItems and must yield
    // at least one user or assistant message, so input holding only system text is rejected.
    if (input != nullptr && input->is_string()) {
        r.messages.push_back({"user", {Part::makeText(std::string(input->get_string()))}});
    } else if (input != nullptr && input->is_array()) {
        if (auto err = inputItems(input->get_array(), r, lookup)) return *err;
        if (r.messages.empty()) return invalid("input 中没有用户或助手的消息", "input");
    } else {
        // The error code tells an absent input (missing_required_parameter) from one of the wrong
        // type (invalid_type).
        return invalid("input 必须是字符串或条目列表", "input", input ? "invalid_type" : "missing_required_parameter");
    }
    if (auto* v = top.if_contains("tools")) {
        if (auto err = tools(*v, d)) return *err;
    }
    if (auto* v = top.if_contains("tool_choice"); v && !v->is_null()) toolChoice(*v, r);
    // parallel_tool_calls is read only when it is a boolean and max_output_tokens only when it is
    // an int64; other JSON types leave these fields unset without an error.
    if (auto* v = top.if_contains("parallel_tool_calls"); v && v->is_bool()) r.parallelToolCalls = v->get_bool();
    r.temperature = number(top, "temperature");
    r.topP = number(top, "top_p");
    if (auto* v = top.if_contains("max_output_tokens"); v && v->is_int64()) r.maxTokens = v->get_int64();
    if (auto err = textFormat(top, r)) return *err;
    if (const bj::object* reasoning = member(top, "reasoning")) r.reasoningEffort = str(*reasoning, "effort");
    // Within the two settings objects read, what no upstream is given is named too.
    static constexpr std::string_view kTextRead[] = {"format"};
    static constexpr std::string_view kReasoningRead[] = {"effort"};
    // Nested keys get a prefix, "text" or "reasoning", so a reported name shows which settings
    // object held it.
    if (const bj::object* text = member(top, "text")) namesOfUnread(*text, kTextRead, r, "text");
    if (const bj::object* reasoning = member(top, "reasoning"))
        namesOfUnread(*reasoning, kReasoningRead, r, "reasoning");
    // The schema size checks inspect r, so they run only after the tools and text.format have been
    // read into it.
    if (auto err = oversizedToolSchema(r)) return invalid(err->message, "tools");
    if (auto err = oversizedFormatSchema(r)) return invalid(err->message, "text.format.schema");
    // store, include, prompt_cache_key, metadata, user, truncation, service_tier and the
    // like are accepted and not forwarded (nothing is stored); droppedFor names them.
    linkToolResults(r);
    // linkToolResults has already run on r by the time the decoded request is returned.
    return d;
}

// An empty param or code is written as JSON null rather than "", inside an {"error": {...}}
// envelope.
std::string errorBody(std::string_view message, std::string_view type, std::string_view param, std::string_view code) {
    bj::object err{{"message", message},
                   {"type", type},
                   {"param", param.empty() ? bj::value(nullptr) : bj::value(param)},
                   {"code", code.empty() ? bj::value(nullptr) : bj::value(code)}};
    return json::write(bj::object{{"error", std::move(err)}});
}

AnswerInfo freshInfo(std::string model, std::int64_t createdAt) {
    // The response id is "resp_" plus 32 hex digits. The item-id generator returns 32 fresh digits
    // per call, which Builder prefixes with "msg_", "rs_" or "fc_".
    return AnswerInfo{"resp_" + randomHex(32), std::move(model), createdAt, [] { return randomHex(32); }};
}

namespace {

// The output items of one answer as they grow, and the events that tell a client so.
class Builder {
public:
    // Builder's state is the list of items in output order, at most one open message and one open
    // reasoning item, the map from call index to item, and a sequence counter shared by every
    // event it writes.
    explicit Builder(AnswerInfo info) : info_(std::move(info)) {}

    bool started() const { return started_; }

    // Idempotent. Every event path calls it first, so response.created and response.in_progress
    // lead the stream exactly once, even when an answer ends with no deltas.
    void start(std::string& out) {
        if (started_) return;
        started_ = true;
        emit(out, "response.created", {{"response", response("in_progress")}});
        emit(out, "response.in_progress", {{"response", response("in_progress")}});
    }

    void take(const Delta& d, std::string& out) {
        switch (d.kind) {
        // Empty text deltas are ignored. A text delta first closes any open reasoning item, so a
        // switch from reasoning to text finishes the summary before the message item opens.
        case Delta::Kind::text: {
            if (d.text.empty()) return;
            start(out);
            closeReasoning(out);
            // -1 means no message is open; text arriving after a tool call opens a new message
            // item, because toolStart closed the earlier one.
            if (openMessage_ < 0) openMessage_ = add(out, Item{.type = Item::Type::message, .id = newId("msg_")});
            Item& m = items_[openMessage_];
            m.text += d.text;
            emit(out, "response.output_text.delta",
                 {{"item_id", m.id},
                  {"output_index", openMessage_},
                  {"content_index", 0},
                  {"delta", d.text},
                  {"logprobs", bj::array{}}});
            return;
        }
        case Delta::Kind::reasoning: {
            if (d.text.empty()) return;
            start(out);
            closeMessage(out);
            if (openReasoning_ < 0) openReasoning_ = add(out, Item{.type = Item::Type::reasoning, .id = newId("rs_")});
            Item& r = items_[openReasoning_];
            r.text += d.text;
            emit(out, "response.reasoning_summary_text.delta",
                 {{"item_id", r.id}, {"output_index", openReasoning_}, {"summary_index", 0}, {"delta", d.text}});
            return;
        }
        // Each toolStart opens a new call item mapped by the delta's index. If an index repeats,
        // calls_ points at the newer item and later arguments go there.
        case Delta::Kind::toolStart: {
            start(out);
            closeMessage(out);
            closeReasoning(out);
            calls_[d.index] = add(out,
                                  Item{.type = Item::Type::call, .id = newId("fc_"), .callId = d.id, .name = d.name});
            return;
        }
        case Delta::Kind::toolArgs: {
            // Argument deltas whose index had no toolStart are dropped. Call items stay open until
            // finish(), so argument deltas for several calls may interleave.
            auto it = calls_.find(d.index);
            if (it == calls_.end() || d.text.empty()) return;
            Item& c = items_[it->second];
            c.text += d.text;
            emit(out, "response.function_call_arguments.delta",
                 {{"item_id", c.id}, {"output_index", it->second}, {"delta", d.text}});
            return;
        }
        // Finish reason and usage are only stored here; finish() and response() read them later.
        case Delta::Kind::finish: finish_ = d.finish; return;
        case Delta::Kind::usage: usage_ = d.usage; return;
        default: return;
        }
    }

    // Closes every open item in output order and ends the answer.
    void finish(std::string& out) {
        // Calling start first means an empty answer still yields created, in_progress, then the
        // final event.
        start(out);
        // Items close in output-index order. The open message and reasoning items go through their
        // own close functions for their extra done events, and any other unfinished item is a
        // call, which gets arguments.done and then output_item.done.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            Item& c = items_[i];
            const int index = static_cast<int>(i);
            if (c.done) continue;
            if (index == openMessage_) {
                closeMessage(out);
                continue;
            }
            if (index == openReasoning_) {
                closeReasoning(out);
                continue;
            }
            emit(out, "response.function_call_arguments.done",
                 {{"item_id", c.id}, {"output_index", index}, {"name", c.name}, {"arguments", c.text}});
            closeItem(out, index);
        }
        // Only length and contentFilter mark the answer incomplete; every other finish reason,
        // none included, completes it.
        const bool incomplete = finish_ == Finish::length || finish_ == Finish::contentFilter;
        bj::object r = response(incomplete ? "incomplete" : "completed");
        // When a keep callback is set, it receives each output item's id with that item's JSON
        // text, and by this point all items are done.
        if (info_.keep) {
            for (const auto& item : r.at("output").get_array()) {
                info_.keep(std::string(item.at("id").get_string()), json::write(item));
            }
        }
        // Some SDK releases read the text of a streamed answer from here, not from its items.
        r["output_text"] = outputText();
        emit(out, incomplete ? "response.incomplete" : "response.completed", {{"response", std::move(r)}});
    }

    // Open items are not closed on failure, so the failed response lists them with status
    // in_progress.
    void fail(std::string& out, std::string_view message) {
        start(out);
        bj::object r = response("failed");
        r["error"] = bj::object{{"code", "server_error"}, {"message", message}};
        emit(out, "response.failed", {{"response", std::move(r)}});
    }

    // The response object; an "incomplete" one also says why.
    bj::object response(std::string_view status) const {
        // incomplete_details stays null except for an incomplete status, where the reason is
        // content_filter or otherwise max_output_tokens.
        bj::value incomplete = nullptr;
        if (status == "incomplete") {
            incomplete = bj::object{
                {"reason", finish_ == Finish::contentFilter ? "content_filter" : "max_output_tokens"}};
        }
        bj::array output;
        for (const auto& item : items_) {
            // add() sets `added` on every item it stores, and items reach items_ only through
            // add(), so every item appears.
            if (item.added) output.push_back(itemJSON(item));
        }
        bj::value usage = nullptr;
        // Usage is null while the answer is in progress and filled on every final status.
        if (status != "in_progress") {
            usage = bj::object{{"input_tokens", usage_.input},
                               {"input_tokens_details", bj::object{{"cached_tokens", usage_.cachedInput}}},
                               {"output_tokens", usage_.output},
                               {"output_tokens_details", bj::object{{"reasoning_tokens", usage_.reasoningOutput}}},
                               {"total_tokens", total(usage_.input, usage_.output)}};
        }
        // parallel_tool_calls, tool_choice, tools, store and metadata are fixed values, not taken
        // from the request, because the builder sees only AnswerInfo and the deltas.
        return bj::object{{"id", info_.id},
                          {"object", "response"},
                          {"created_at", info_.createdAt},
                          {"status", status},
                          {"error", nullptr},
                          {"incomplete_details", std::move(incomplete)},
                          {"instructions", nullptr},
                          {"model", info_.model},
                          {"output", std::move(output)},
                          {"parallel_tool_calls", true},
                          {"tool_choice", "auto"},
                          {"tools", bj::array{}},
                          {"store", false},
                          {"metadata", bj::object{}},
                          {"usage", std::move(usage)}};
    }

    // Joins the text of all message items in output order; for example "Hi", then a tool call,
    // then " there" gives "Hi there".
    std::string outputText() const {
        std::string text;
        for (const auto& item : items_) {
            if (item.type == Item::Type::message) text += item.text;
        }
        return text;
    }

private:
    // One output item; `text` gathers its deltas, and `added` and `done` track whether its added
    // and done events have been written.
    struct Item {
        enum class Type { message, reasoning, call } type = Type::message;
        std::string id{};
        std::string callId{};
        std::string name{};
        std::string text{};  // message text, reasoning summary, call arguments
        bool added = false;
        bool done = false;
    };

    // Without an itemIds generator the id is the bare prefix, such as "msg_".
    std::string newId(std::string_view prefix) {
        return std::string(prefix) + (info_.itemIds ? info_.itemIds() : std::string());
    }

    // Unfinished items render as shells: empty message content, empty summary and empty arguments
    // until `done`. Added events therefore carry an empty item, and done events carry the full
    // text.
    bj::object itemJSON(const Item& item) const {
        const char* status = item.done ? "completed" : "in_progress";
        switch (item.type) {
        case Item::Type::message: {
            bj::array content;
            if (item.done) content.push_back(textPart(item.text));
            return bj::object{{"id", item.id},
                              {"type", "message"},
                              {"status", status},
                              {"role", "assistant"},
                              {"content", std::move(content)}};
        }
        case Item::Type::reasoning: {
            bj::array summary;
            if (item.done) summary.push_back(bj::object{{"type", "summary_text"}, {"text", item.text}});
            return bj::object{{"id", item.id}, {"type", "reasoning"}, {"summary", std::move(summary)}};
        }
        case Item::Type::call:
            return bj::object{{"id", item.id},          {"type", "function_call"},
                              {"status", status},       {"arguments", item.done ? item.text : std::string()},
                              {"call_id", item.callId}, {"name", item.name}};
        }
        return {};
    }

    static bj::object textPart(std::string_view text) {
        return bj::object{{"type", "output_text"},
                          {"text", text},
                          {"annotations", bj::array{}},
                          {"logprobs", bj::array{}}};
    }
    static bj::object summaryPart(std::string_view text) {
        return bj::object{{"type", "summary_text"}, {"text", text}};
    }

    // Announces a new item; gives its output index.
    int add(std::string& out, Item item) {
        // Messages and reasoning also get an empty part at index 0, matching the content_index and
        // summary_index 0 that their deltas and done events use.
        item.added = true;
        items_.push_back(std::move(item));
        // The new item's output index is its position, so the first item gets 0.
        const int index = static_cast<int>(items_.size()) - 1;
        const Item& it = items_.back();
        emit(out, "response.output_item.added", {{"output_index", index}, {"item", itemJSON(it)}});
        if (it.type == Item::Type::message) {
            emit(out, "response.content_part.added",
                 {{"item_id", it.id}, {"output_index", index}, {"content_index", 0}, {"part", textPart("")}});
        } else if (it.type == Item::Type::reasoning) {
            emit(out, "response.reasoning_summary_part.added",
                 {{"item_id", it.id}, {"output_index", index}, {"summary_index", 0}, {"part", summaryPart("")}});
        }
        return index;
    }

    void closeItem(std::string& out, int index) {
        // Marks the item done before rendering it, so the output_item.done event carries the full
        // text.
        items_[index].done = true;
        emit(out, "response.output_item.done", {{"output_index", index}, {"item", itemJSON(items_[index])}});
    }

    void closeMessage(std::string& out) {
        if (openMessage_ < 0) return;
        // The open index is reset to -1 before the item closes, so finish() and later deltas see
        // nothing open.
        const int index = std::exchange(openMessage_, -1);
        const Item& m = items_[index];
        emit(out, "response.output_text.done",
             {{"item_id", m.id},
              {"output_index", index},
              {"content_index", 0},
              {"text", m.text},
              {"logprobs", bj::array{}}});
        emit(out, "response.content_part.done",
             {{"item_id", m.id}, {"output_index", index}, {"content_index", 0}, {"part", textPart(m.text)}});
        closeItem(out, index);
    }

    void closeReasoning(std::string& out) {
        if (openReasoning_ < 0) return;
        const int index = std::exchange(openReasoning_, -1);
        const Item& r = items_[index];
        emit(out, "response.reasoning_summary_text.done",
             {{"item_id", r.id}, {"output_index", index}, {"summary_index", 0}, {"text", r.text}});
        emit(out, "response.reasoning_summary_part.done",
             {{"item_id", r.id}, {"output_index", index}, {"summary_index", 0}, {"part", summaryPart(r.text)}});
        closeItem(out, index);
    }

    // Writes one server-sent event per call: "event: <type>", a data line with the JSON, and a
    // blank line. The JSON repeats the type, and sequence_number starts at 0 and rises by one with
    // each event of this builder.
    void emit(std::string& out, std::string_view type, bj::object fields) {
        bj::object event{{"type", type}};
        for (auto& f : fields) event[f.key()] = std::move(f.value());
        event["sequence_number"] = seq_++;
        out += "event: ";
        out += type;
        out += "\ndata: ";
        out += json::write(event);
        out += "\n\n";
    }

    AnswerInfo info_;
    std::vector<Item> items_;
    std::map<int, int> calls_;  // tool call index of the deltas → output index
    int openMessage_ = -1;
    int openReasoning_ = -1;
    Finish finish_ = Finish::none;
    Usage usage_;
    std::int64_t seq_ = 0;
    bool started_ = false;
};

// Streaming adapter over one Builder: each batch of deltas becomes the events it triggers. end and
// fail are one-shot and exclusive, so after either has run both return an empty string.
class Encoder final : public StreamEncoder {
public:
    explicit Encoder(AnswerInfo info) : builder_(std::move(info)) {}

    // May return an empty string when a batch triggers no events, for example one that holds only
    // usage or a finish reason.
    std::string encodeEvent(const Deltas& batch) override {
        std::string out;
        for (const auto& d : batch) builder_.take(d, out);
        return out;
    }
    std::string end() override {
        if (ended_) return {};
        ended_ = true;
        std::string out;
        builder_.finish(out);
        return out;
    }
    std::string fail(std::string_view message) override {
        if (ended_) return {};
        ended_ = true;
        std::string out;
        builder_.fail(out, message);
        return out;
    }

private:
    Builder builder_;
    bool ended_ = false;
};

}  // namespace

// Runs the same Builder over deltasOf(a) and throws the events away, keeping the final response
// object. Because it is rebuilt after finish, every item in it is done, and any keep callback in
// info has already run.
std::string encodeAnswer(const Answer& a, const AnswerInfo& info) {
    Builder b(info);
    std::string events;  // the whole answer needs only the items the events build
    for (const auto& d : deltasOf(a)) b.take(d, events);
    b.finish(events);
    const bool incomplete = a.finish == Finish::length || a.finish == Finish::contentFilter;
    bj::object r = b.response(incomplete ? "incomplete" : "completed");
    r["output_text"] = b.outputText();
    return json::write(r);
}

// Each stream gets its own Encoder, and with it its own Builder state and sequence numbers.
std::unique_ptr<StreamEncoder> streamEncoder(AnswerInfo info) { return std::make_unique<Encoder>(std::move(info)); }

}  // namespace ombrix::router::wire::responses
