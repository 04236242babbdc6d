// Gemini generateContent codec, for Gemini clients and gemini-kind upstreams.
#include <algorithm>
#include <boost/json.hpp>
#include <deque>
#include <cctype>
#include <map>
#include <optional>
#include <unordered_map>

#include "common/json.hpp"
#include "common/json_strict.hpp"
#include "router/wire/codecs.hpp"
#include "router/wire/util.hpp"

namespace ombrix::router::wire::gemini {
namespace {

// Picks an image type from the text after the last dot, lowercased, so "a/b.PNG" gives image/png.
// Any other ending, or no dot at all, falls back to image/jpeg.
std::string mimeOfURL(std::string_view url) {
    auto dot = url.rfind('.');
    std::string ext = dot == std::string_view::npos ? std::string() : std::string(url.substr(dot + 1));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";
}

// A string value is the text itself. An object gives the "text" of each object in its "parts"
// array, joined with no separator. Null or any other value gives an empty string.
std::string textOfParts(const bj::value* v) {
    if (v == nullptr) return {};
    if (v->is_string()) return std::string(v->get_string());
    auto* o = v->if_object();
    if (o == nullptr) return {};
    std::string out;
    if (auto* parts = o->if_contains("parts"); parts && parts->is_array()) {
        for (const auto& p : parts->get_array()) {
            if (auto* po = p.if_object()) out += str(*po, "text");
        }
    }
    return out;
}

// What a function response says, as the text a tool result carries.
void responseInto(const bj::value* response, Part& p) {
    // A missing or non-object response becomes its JSON text (a bare string keeps its quotes), or
    // empty text when absent, and is never marked as an error.
    if (response == nullptr || !response->is_object()) {
        p.text = response ? json::write(*response) : std::string();
        return;
    }
    const auto& o = response->get_object();
    // Only a one-member object is unwrapped, and the keys are tried in this order:
    // {"error":"boom"} gives text "boom" with isError set, while {"output":1} has no string under
    // a listed key and falls through.
    if (o.size() == 1) {
        for (const char* key : {"output", "content", "result", "error"}) {
            if (auto* v = o.if_contains(key); v && v->is_string()) {
                p.text = v->get_string();
                p.isError = std::string_view(key) == "error";
                return;
            }
        }
    }
    // An object of several members goes whole as JSON text. It counts as an error only when it has
    // "error" and no "output", so {"output":"x","error":"y"} is not an error.
    p.isError = o.contains("error") && !o.contains("output");
    p.text = json::write(*response);
}

// The plain-chat reading. The system text counts only when systemInstruction reads as
// {parts: [{text}]} as a whole; every content is a message, whatever it holds, under the
// role it was given ("model" is the assistant), with its parts' texts joined and then its
// inline images. A member of another type reads as absent.
void readPlain(const bj::object& top, Request& r) {
    using json::strict::asObject;
    using json::strict::readString;
    // kNone is the empty object that a non-object entry or part reads as. It is static so the
    // reference the lambda returns stays valid.
    static const bj::object kNone;
    auto objectOr = [](const bj::value& v) -> const bj::object& { return v.is_object() ? v.get_object() : kNone; };
    r.system.clear();
    if (auto* si = member(top, "systemInstruction")) {
        auto* parts = json::strict::readArray(*si, "parts");
        std::string joined, piece;
        bool ok = parts != nullptr;
        // ok turns false at the first part that is not an object holding a string "text". The loop
        // then stops and the joined text is dropped, leaving r.system empty. The null check on
        // parts comes first, so a missing array is never indexed.
        for (std::size_t i = 0; ok && i < parts->size(); ++i) {
            auto* part = asObject((*parts)[i]);
            ok = part != nullptr && readString(*part, "text", piece);
            joined += piece;
        }
        if (ok) r.system = std::move(joined);
    }
    r.messages.clear();
    auto* contents = top.if_contains("contents");
    if (contents == nullptr || !contents->is_array()) return;
    for (const auto& c : contents->get_array()) {
        const auto& entry = objectOr(c);
        const std::string role = str(entry, "role");
        // Each message starts with one empty text part that every part's text is appended to. A
        // content with no parts array still becomes a message, holding that one empty text.
        Message m{role == "model" ? "assistant" : role, {Part::makeText("")}};
        if (auto* parts = entry.if_contains("parts"); parts && parts->is_array()) {
            for (const auto& p : parts->get_array()) {
                const auto& part = objectOr(p);
                m.parts.front().text += str(part, "text");
                // A plain chat's inline data always has its type and data as text.
                if (auto* inl = member(part, "inlineData")) {
                    Part image;
                    image.type = PartType::image;
                    image.mediaType = str(*inl, "mimeType");
                    image.data = str(*inl, "data");
                    m.parts.push_back(std::move(image));
                }
            }
        }
        r.messages.push_back(std::move(m));
    }
}

// The calls of a conversation that no response has answered yet.
class OpenCalls {
public:
    // Stores a pointer to the caller's Part, so the Part must stay at its address until answer is
    // done with it. The index n ties the call to its slot in answered_ and to both queues.
    void open(const Part& call) {
        const std::size_t n = calls_.size();
        calls_.push_back(&call);
        answered_.push_back(false);
        byId_[call.id].push_back(n);
        byName_[call.name].push_back(n);
    }
    // The call a response answers (by its id, else the earliest open one of its function),
    // now closed; nullptr when none is open.
    const Part* answer(const Part& response) {
        // A response with an id is matched only by id, never by name. One without an id is matched
        // by name.
        auto& table = response.id.empty() ? byName_ : byId_;
        auto it = table.find(response.id.empty() ? response.name : response.id);
        if (it == table.end()) return nullptr;
        auto& queue = it->second;
        while (!queue.empty() && answered_[queue.front()]) queue.pop_front();
        if (queue.empty()) return nullptr;
        const std::size_t n = queue.front();
        queue.pop_front();
        answered_[n] = true;
        return calls_[n];
    }

private:
    // calls_, answered_ and every queue entry share one index space, assigned in the order open
    // was called.
    std::vector<const Part*> calls_;
    std::vector<bool> answered_;
    std::unordered_map<std::string, std::deque<std::size_t>> byId_, byName_;
};

// A model that wrote a function call Gemini could not parse ends with this reason and no
// usable answer: the client is told, rather than given an empty reply that reads as done.
bool malformedCall(std::string_view finishReason) {
    return finishReason == "MALFORMED_FUNCTION_CALL" || finishReason == "UNEXPECTED_TOOL_CALL";
}
// The failure text the stream decoder sends when malformedCall matches a finish reason.
constexpr const char* kMalformedCall = "上游模型生成的函数调用格式错误（MALFORMED_FUNCTION_CALL）";

bool hasImage(const Message& m) {
    return std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) { return p.type == PartType::image; });
}

// Declared ahead because encodePlain falls back to the general form, and encodeGeneral is defined
// further down.
std::string encodeGeneral(const Request& req, const EncodeOptions& opts);

// The generationConfig members of every request: max tokens held at the model's limit,
// temperature, topP and stop sequences.
bj::object samplingConfig(const Request& req, const EncodeOptions& opts) {
    bj::object config;
    // maxOutputTokens is written only when the clamped value exists and is above zero. topK and
    // seed are written here too, whenever they are set.
    if (auto mt = clampedMaxTokens(req.maxTokens, opts.maxOutput); mt && *mt > 0) config["maxOutputTokens"] = *mt;
    if (req.temperature) config["temperature"] = *req.temperature;
    if (req.topP) config["topP"] = *req.topP;
    if (req.topK) config["topK"] = *req.topK;
    if (req.seed) config["seed"] = *req.seed;
    if (!req.stop.empty()) {
        bj::array stop;
        for (const auto& s : req.stop) stop.push_back(bj::value(s));
        config["stopSequences"] = std::move(stop);
    }
    return config;
}

// A plain chat in the generateContent form it has always had: the chat's OpenAI form read
// back as text. System messages join the system text as they come, a message without
// parts is left out, and the settings go in generationConfig. Where that OpenAI form reads
// as more than a plain chat (images, roles of its own), the chat takes the general form of
// what that OpenAI form says, as it always did.
std::string encodePlain(const Request& req, const EncodeOptions& opts) {
    // A chat stays in the text form only while no message holds an image and every role is one of
    // these four.
    static constexpr std::string_view kTextRoles[] = {"user", "assistant", "system", "tool"};
    const bool asText = std::all_of(req.messages.begin(), req.messages.end(), [](const Message& m) {
        return !hasImage(m) && std::find(std::begin(kTextRoles), std::end(kTextRoles), m.role) != std::end(kTextRoles);
    });
    if (!asText) {
        // The fallback writes the chat in the OpenAI form and decodes it again, then encodes the
        // general form of what came back. If that decode fails, the result is the empty object
        // "{}".
        auto decoded = openai::decodeRequest(openai::encodeRequest(req, EncodeOptions{req.model, 0}));
        auto* d = std::get_if<Decoded>(&decoded);
        if (d == nullptr) return "{}";
        d->request.plain = false;
        return encodeGeneral(d->request, opts);
    }
    std::string system = req.system;
    bj::array contents;
    for (const auto& m : req.messages) {
        // Only a message with no parts at all is skipped. A message whose parts hold empty text is
        // still sent, with text "".
        if (m.parts.empty()) continue;
        std::string text;
        for (const auto& p : m.parts) text += p.text;
        // System messages are appended to the system text with no separator: req.system "A" and a
        // system message "B" give "AB".
        if (m.role == "system") {
            system += text;
            continue;
        }
        // Only "assistant" is renamed, to "model". "user" and "tool" go out under their own role
        // names.
        contents.push_back(bj::object{{"role", m.role == "assistant" ? std::string("model") : m.role},
                                      {"parts", bj::array{bj::object{{"text", std::move(text)}}}}});
    }
    bj::object out{{"contents", std::move(contents)}};
    if (!system.empty()) out["systemInstruction"] = bj::object{{"parts", bj::array{bj::object{{"text", system}}}}};
    bj::object config = samplingConfig(req, opts);
    if (!config.empty()) out["generationConfig"] = std::move(config);
    return json::write(out);
}

// The member that makes a part content this codec cannot read, if it has one: anything but
// the metadata a part may carry beside its content.
std::optional<std::string> unknownPart(const bj::object& part) {
    // Only metadata keys pass. The first other key is returned, so {"foo":1} gives "foo" and
    // {"thoughtSignature":"s"} gives nullopt. Content keys such as text or functionCall are
    // handled earlier in decodeRequest and never reach here.
    for (const auto& m : part) {
        const std::string_view key = m.key();
        if (key != "thoughtSignature" && key != "thought" && key != "videoMetadata" && key != "partMetadata") {
            return std::string(key);
        }
    }
    return std::nullopt;
}

}  // namespace

DecodeResult decodeRequest(std::string_view body, std::string_view model) {
    // Size limits are checked before anything is built: the raw value count first, then the number
    // of parts under contents once the body is parsed.
    if (tooManyValues(body)) return DecodeError{kTooManyValues};
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return DecodeError{"请求体不是 JSON 对象"};
    const bj::object& top = parsed->get_object();
    if (auto err = tooManyParts(top, "contents")) return *err;
    Decoded d;
    Request& r = d.request;
    // plain starts true and is cleared by any feature beyond a text-and-image chat. At the end a
    // plain request is read again by readPlain, which replaces the system text and messages built
    // here.
    bool plain = true;
    r.model = std::string(model);
    r.format = "gemini";
    // What the model holds no field for goes to a gemini-kind upstream as it came.
    static constexpr std::string_view kRead[] = {"contents", "systemInstruction", "generationConfig", "tools",
                                                 "toolConfig"};
    // Every top-level member not in kRead is kept with its value, to be written back when the
    // request goes to a Gemini upstream.
    for (const auto& m : top) {
        if (std::find(std::begin(kRead), std::end(kRead), m.key()) != std::end(kRead)) continue;
        r.unmodelled.push_back({Unmodelled::In::top, std::string(m.key()), m.value()});
    }
    r.system = textOfParts(top.if_contains("systemInstruction"));
    if (auto* gc = member(top, "generationConfig")) {
        // Whether the output is JSON decides, below, if the three structured-output keys are
        // consumed or carried as they came.
        const bool json = str(*gc, "responseMimeType") == "application/json";
        for (const auto& m : *gc) {
            static constexpr std::string_view kConfig[] = {"temperature", "topP",           "maxOutputTokens", "seed",
                                                           "topK",        "thinkingConfig", "stopSequences"};
            static constexpr std::string_view kJSON[] = {"responseMimeType", "responseSchema", "responseJsonSchema"};
            if (std::find(std::begin(kConfig), std::end(kConfig), m.key()) != std::end(kConfig)) continue;
            // Structured output is read only as JSON; another type (an enum, say) is carried.
            if (json && std::find(std::begin(kJSON), std::end(kJSON), m.key()) != std::end(kJSON)) continue;
            r.unmodelled.push_back({Unmodelled::In::generationConfig, std::string(m.key()), m.value()});
        }
        if (auto t = number(*gc, "temperature")) r.temperature = t;
        if (auto t = number(*gc, "topP")) r.topP = t;
        // maxOutputTokens, seed and topK are read only as int64 values. A non-integer value is
        // ignored, and it is not carried either, since these keys are in kConfig.
        if (auto* v = gc->if_contains("maxOutputTokens"); v && v->is_int64()) r.maxTokens = v->get_int64();
        if (auto* v = gc->if_contains("seed"); v && v->is_int64()) r.seed = v->get_int64(), plain = false;
        if (auto* v = gc->if_contains("topK"); v && v->is_int64()) r.topK = v->get_int64(), plain = false;
        if (const bj::object* tc = member(*gc, "thinkingConfig")) {
            if (auto* b = tc->if_contains("thinkingBudget"); b && b->is_int64())
                r.reasoningEffort = effortOfBudget(b->get_int64());
            // A thinkingLevel overrides the effort taken from thinkingBudget and is lowercased, so
            // "HIGH" becomes "high".
            if (auto level = str(*tc, "thinkingLevel"); !level.empty()) {
                for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                r.reasoningEffort = level;
            }
            plain = false;
            // Settings beyond the budget (includeThoughts, say): the client's own object
            // goes to a gemini-kind upstream whole.
            const bool more = std::any_of(tc->begin(), tc->end(), [](const auto& m) {
                return m.key() != "thinkingBudget" && m.key() != "thinkingLevel";
            });
            if (more) r.unmodelled.push_back({Unmodelled::In::generationConfig, "thinkingConfig", *tc});
        }
        const std::string mime = str(*gc, "responseMimeType");
        if (mime == "application/json") {
            ResponseFormat f;
            const bj::value* schema = gc->if_contains("responseJsonSchema");
            // responseJsonSchema wins over responseSchema when both are objects. With neither, the
            // format keeps its default kind and has no schema.
            if (schema == nullptr || !schema->is_object()) schema = gc->if_contains("responseSchema");
            if (schema != nullptr && schema->is_object()) f.kind = ResponseFormat::Kind::jsonSchema, f.schema = *schema;
            r.responseFormat = std::move(f);
            plain = false;
        }
        if (auto* s = gc->if_contains("stopSequences"); s && s->is_array()) {
            // Non-string stop sequences are dropped without error.
            for (const auto& e : s->get_array())
                if (e.is_string()) r.stop.push_back(std::string(e.get_string()));
        }
    }
    // Calls that came without an id get one from their position; a response without an id
    // answers the earliest open call of its function. Open calls are found by id and by
    // name in queues, so a conversation of many calls and responses costs linear time.
    OpenCalls openCalls;
    // callNumber counts every call, including calls that bring their own id. The second call of a
    // conversation whose first call had an id gets "call_g1".
    int callNumber = 0;
    if (auto* contents = top.if_contains("contents"); contents && contents->is_array()) {
        std::size_t contentAt = 0;
        for (const auto& c : contents->get_array()) {
            // at is the content's position in the original array. Skipped non-object entries still
            // advance it, so error paths point at the real index.
            const std::size_t at = contentAt++;
            auto* entry = c.if_object();
            if (entry == nullptr) continue;
            // Any role other than "model" reads as user, and a missing role does too.
            Message m{str(*entry, "role") == "model" ? "assistant" : "user", {}};
            auto* parts = entry->if_contains("parts");
            // A content without a parts array still adds an empty message, which keeps the message
            // count in step with the contents.
            if (parts == nullptr || !parts->is_array()) {
                r.messages.push_back(std::move(m));
                continue;
            }
            std::size_t partNumber = 0;
            for (const auto& pv : parts->get_array()) {
                const std::size_t partAt = partNumber++;
                const std::size_t contentAt = at;
                auto* part = pv.if_object();
                if (part == nullptr) continue;
                const std::string signature = str(*part, "thoughtSignature");
                if (auto* fc = member(*part, "functionCall")) {
                    plain = false;
                    Part p;
                    p.type = PartType::toolCall;
                    p.name = str(*fc, "name");
                    p.id = str(*fc, "id");
                    if (p.id.empty()) p.id = "call_g" + std::to_string(callNumber);
                    ++callNumber;
                    auto* args = fc->if_contains("args");
                    // Arguments that are missing or not an object become "{}".
                    p.arguments = args && args->is_object() ? json::write(*args) : "{}";
                    if (!signature.empty()) p.signature = signature, p.signedBy = "gemini";
                    m.parts.push_back(std::move(p));
                } else if (auto* fr = member(*part, "functionResponse")) {
                    plain = false;
                    Part p;
                    p.type = PartType::toolResult;
                    p.name = str(*fr, "name");
                    p.id = str(*fr, "id");
                    // The id may stay empty here. The matching loop after the parts fills it from
                    // the call it answers.
                    responseInto(fr->if_contains("response"), p);
                    m.parts.push_back(std::move(p));
                } else if (auto* inl = part->if_contains("inlineData"); inl && !inl->is_null()) {
                    // Inline data without its type and data as text is no image a plain chat has.
                    auto* o = inl->if_object();
                    auto isText = [o](std::string_view key) {
                        auto* v = o->if_contains(key);
                        return v != nullptr && v->is_string();
                    };
                    // The o == nullptr test comes first in the ||, so isText never reads through a
                    // null object.
                    if (o == nullptr || !isText("mimeType") || !isText("data")) plain = false;
                    Part p;
                    p.type = PartType::image;
                    // A non-object inlineData still becomes an image part, with empty type and
                    // data.
                    if (auto* o = inl->if_object()) p.mediaType = str(*o, "mimeType"), p.data = str(*o, "data");
                    if (isAudio(p)) plain = false;  // a plain chat's media are images
                    m.parts.push_back(std::move(p));
                } else if (auto* fd = member(*part, "fileData")) {
                    plain = false;
                    Part p;
                    p.type = PartType::image;
                    p.url = str(*fd, "fileUri");
                    p.mediaType = str(*fd, "mimeType");
                    m.parts.push_back(std::move(p));
                } else if (boolean(*part, "thought")) {
                    plain = false;
                    Part p;
                    p.type = PartType::reasoning;
                    p.text = str(*part, "text");
                    if (!signature.empty()) p.signature = signature, p.signedBy = "gemini";
                    m.parts.push_back(std::move(p));
                } else if (part->contains("text")) {
                    m.parts.push_back(Part::makeText(str(*part, "text")));
                } else if (auto* code = member(*part, "executableCode")) {
                    // Code the model ran and what came of it stay readable to any model.
                    plain = false;
                    std::string language = str(*code, "language");
                    std::transform(language.begin(), language.end(), language.begin(),
                                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                    // The code becomes a fenced block with a lowercased language: language
                    // "PYTHON" and code "print(1)" give "```python\nprint(1)\n```".
                    m.parts.push_back(Part::makeText("```" + language + "\n" + str(*code, "code") + "\n```"));
                } else if (auto* result = member(*part, "codeExecutionResult")) {
                    plain = false;
                    // An outcome "OUTCOME_OK" with output "1" becomes the text "OUTCOME_OK: 1".
                    m.parts.push_back(Part::makeText(str(*result, "outcome") + ": " + str(*result, "output")));
                } else if (auto what = unknownPart(*part)) {
                    // Any other content key fails the whole request. The error names the content
                    // and part index, with the key cut to 64 characters.
                    return DecodeError{"contents[" + std::to_string(contentAt) + "].parts[" + std::to_string(partAt) +
                                       "]：不支持的内容部分 " + what->substr(0, 64)};
                } else {
                    plain = false;  // metadata only (a signature, video offsets): nothing to say
                }
            }
            // Ids of responses given without one, matched to the calls before them.
            for (auto& p : m.parts) {
                if (p.type == PartType::toolCall) {
                    openCalls.open(p);
                } else if (p.type == PartType::toolResult) {
                    if (const Part* call = openCalls.answer(p)) p.id = call->id;
                    else if (p.id.empty()) p.id = "call_unmatched";
                }
            }
            r.messages.push_back(std::move(m));
        }
    }
    // Pointers into the messages are about to go stale.
    openCalls = {};
    if (auto* tools = top.if_contains("tools"); tools && tools->is_array()) {
        for (const auto& t : tools->get_array()) {
            auto* o = t.if_object();
            // Tools Gemini runs itself (googleSearch, codeExecution, urlContext, ...).
            if (o != nullptr) {
                // Each member other than functionDeclarations is carried as its own one-key
                // object: {"googleSearch":{}} goes back as {"googleSearch":{}}. This happens even
                // in an entry that also declares functions.
                for (const auto& m : *o) {
                    if (m.key() == "functionDeclarations") continue;
                    r.unmodelled.push_back(
                        {Unmodelled::In::tools, std::string(m.key()), bj::object{{m.key(), m.value()}}});
                }
            }
            auto* decls = o ? o->if_contains("functionDeclarations") : nullptr;
            if (decls == nullptr) continue;
            plain = false;
            // Unlike most malformed members, a bad declaration list or a nameless declaration
            // fails the whole request.
            if (!decls->is_array()) return DecodeError{"functionDeclarations 必须是列表"};
            for (const auto& fd : decls->get_array()) {
                auto* f = fd.if_object();
                if (f == nullptr || str(*f, "name").empty())
                    return DecodeError{"functionDeclarations 的元素必须带 name"};
                Tool tool{str(*f, "name"), str(*f, "description"), nullptr};
                // parametersJsonSchema wins over parameters when both are objects. With neither,
                // the tool keeps null parameters.
                if (auto* p = f->if_contains("parametersJsonSchema"); p && p->is_object()) tool.parameters = *p;
                else if (auto* p2 = f->if_contains("parameters"); p2 && p2->is_object()) tool.parameters = *p2;
                r.tools.push_back(std::move(tool));
            }
        }
    }
    if (auto* tc = member(top, "toolConfig")) {
        if (auto* fcc = member(*tc, "functionCallingConfig")) {
            plain = false;
            ToolChoice c;
            const std::string mode = str(*fcc, "mode");
            // ANY with exactly one allowed name becomes a named choice. With several names it
            // stays required, and the list is dropped.
            if (mode == "ANY") {
                c.mode = ToolChoice::Mode::required;
                auto* names = fcc->if_contains("allowedFunctionNames");
                if (names && names->is_array() && names->get_array().size() == 1 && names->get_array()[0].is_string()) {
                    c.mode = ToolChoice::Mode::named;
                    c.name = names->get_array()[0].get_string();
                }
            } else if (mode == "NONE") {
                c.mode = ToolChoice::Mode::none;
            }
            // Modes other than ANY and NONE, AUTO among them, leave ToolChoice's default mode.
            // Only the presence of functionCallingConfig sets the choice.
            r.toolChoice = c;
        }
    }
    // The schema size check runs after all tools are read and can still fail the request, before
    // results are linked.
    if (auto err = oversizedSchema(r)) return *err;
    linkToolResults(r);
    // Anything carried unmodelled makes the request non-plain, so it goes through the general
    // encoder, which writes those members back.
    if (!r.unmodelled.empty()) plain = false;
    if (plain) readPlain(top, r);
    r.plain = plain;
    return d;
}

std::optional<std::int64_t> thinkingBudget(std::string_view effort) {
    struct Step {
        std::string_view effort;
        std::int64_t budget;
    };
    // Gemini thinks in tokens, not in words; "minimal" keeps the least that models which
    // cannot stop thinking accept.
    static constexpr Step kSteps[] = {{"none", 0},      {"minimal", 128}, {"low", 1024},
                                      {"medium", 8192}, {"high", 24576},  {"xhigh", 32768}};
    for (const auto& s : kSteps) {
        if (s.effort == effort) return s.budget;
    }
    return std::nullopt;
}

std::string encodeRequest(const Request& req, const EncodeOptions& opts) {
    // The plain flag decides between the text form and the general form.
    if (req.plain) return encodePlain(req, opts);
    return encodeGeneral(req, opts);
}

namespace {

std::string encodeGeneral(const Request& req, const EncodeOptions& opts) {
    bj::array contents;
    for (const auto& m : req.messages) {
        bj::array parts;
        for (const auto& p : m.parts) {
            switch (p.type) {
            case PartType::text: parts.push_back(bj::object{{"text", p.text}}); break;
            case PartType::image:
                // A URL becomes fileData, with a type guessed from the URL when none is stored.
                // Otherwise the type and base64 data go as inlineData.
                if (!p.url.empty()) {
                    parts.push_back(bj::object{
                        {"fileData", bj::object{{"fileUri", p.url},
                                                {"mimeType", p.mediaType.empty() ? mimeOfURL(p.url) : p.mediaType}}}});
                } else {
                    parts.push_back(
                        bj::object{{"inlineData", bj::object{{"mimeType", p.mediaType}, {"data", p.data}}}});
                }
                break;
            case PartType::toolCall: {
                bj::object part{{"functionCall", bj::object{{"name", p.name}, {"args", argumentsObject(p.arguments)}}}};
                // The signature is sent back only when a Gemini model produced it. A signature
                // from another source is left off.
                if (p.signedBy == "gemini" && !p.signature.empty()) part["thoughtSignature"] = p.signature;
                parts.push_back(std::move(part));
                break;
            }
            case PartType::toolResult: {
                // The result's own text and the text of its content parts are joined. Non-text
                // content is dropped, and no id is sent, so Gemini pairs the response by name.
                std::string text = p.text;
                for (const auto& c : p.content) {
                    if (c.type == PartType::text) text += c.text;
                }
                bj::object response{{p.isError ? "error" : "output", text}};
                parts.push_back(
                    bj::object{{"functionResponse", bj::object{{"name", p.name}, {"response", std::move(response)}}}});
                break;
            }
            case PartType::reasoning:
                // Thoughts go back only with the signature that lets the model trust them.
                if (p.signedBy == "gemini" && !p.signature.empty()) {
                    parts.push_back(bj::object{{"text", p.text}, {"thought", true}, {"thoughtSignature", p.signature}});
                }
                break;
            }
        }
        if (parts.empty()) continue;
        // Messages that produce no parts are left out. Every role but "assistant" is sent as
        // "user", system and tool roles included.
        contents.push_back(bj::object{{"role", m.role == "assistant" ? "model" : "user"}, {"parts", std::move(parts)}});
    }
    bj::object out{{"contents", std::move(contents)}};
    if (!req.system.empty())
        out["systemInstruction"] = bj::object{{"parts", bj::array{bj::object{{"text", req.system}}}}};
    bj::object config = samplingConfig(req, opts);
    if (req.responseFormat) {
        // Any response format asks for JSON. A schema is added only for the jsonSchema kind with
        // an object schema.
        config["responseMimeType"] = "application/json";
        if (req.responseFormat->kind == ResponseFormat::Kind::jsonSchema && req.responseFormat->schema.is_object()) {
            config["responseSchema"] = geminiSchema(req.responseFormat->schema);
        }
    }
    if (auto budget = thinkingBudget(req.reasoningEffort))
        config["thinkingConfig"] = bj::object{{"thinkingBudget", *budget}};
    // A Gemini client's own members that the model does not hold, as they came.
    bj::array hostedTools;
    // Carried members are written only for a request that came from a Gemini client. They are
    // written after the modelled settings, so a carried key of the same name replaces the modelled
    // one.
    if (req.format == "gemini") {
        for (const auto& u : req.unmodelled) {
            switch (u.in) {
            case Unmodelled::In::top: out[u.key] = u.value; break;
            case Unmodelled::In::generationConfig: config[u.key] = u.value; break;
            case Unmodelled::In::tools: hostedTools.push_back(u.value); break;
            }
        }
    }
    if (!config.empty()) out["generationConfig"] = std::move(config);
    if (!req.tools.empty()) {
        bj::array decls;
        for (const auto& t : req.tools) {
            bj::object f{{"name", t.name}};
            if (!t.description.empty()) f["description"] = t.description;
            // An object with no properties is refused as parameters; such a tool takes none.
            bj::value schema = geminiSchema(t.parameters);
            auto* props = schema.get_object().if_contains("properties");
            if (props && props->is_object() && !props->get_object().empty()) f["parameters"] = std::move(schema);
            decls.push_back(std::move(f));
        }
        // The function declarations go first in tools, ahead of any hosted tools that were
        // carried.
        hostedTools.insert(hostedTools.begin(), bj::object{{"functionDeclarations", std::move(decls)}});
        // toolConfig is written only when functions are declared.
        if (req.toolChoice) {
            bj::object fcc;
            switch (req.toolChoice->mode) {
            case ToolChoice::Mode::automatic: fcc["mode"] = "AUTO"; break;
            case ToolChoice::Mode::none: fcc["mode"] = "NONE"; break;
            case ToolChoice::Mode::required: fcc["mode"] = "ANY"; break;
            case ToolChoice::Mode::named:
                fcc["mode"] = "ANY";
                fcc["allowedFunctionNames"] = bj::array{bj::value(req.toolChoice->name)};
                break;
            }
            out["toolConfig"] = bj::object{{"functionCallingConfig", std::move(fcc)}};
        }
    }
    if (!hostedTools.empty()) out["tools"] = std::move(hostedTools);
    return json::write(out);
}

// The parts of one candidate as answer parts; false when they cannot be read.
bool candidateParts(const bj::object& top, std::vector<Part>& parts, std::string& finish, const IdSource& ids) {
    auto* candidates = top.if_contains("candidates");
    // false means there is no first candidate to read, such as a stream chunk that carries only
    // usage. A candidate with no content or parts returns true with no parts, so its finish reason
    // is still used.
    if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) return false;
    auto* cand = candidates->get_array()[0].if_object();
    if (cand == nullptr) return false;
    finish = str(*cand, "finishReason");
    auto* content = member(*cand, "content");
    auto* list = content ? content->if_contains("parts") : nullptr;
    if (list == nullptr || !list->is_array()) return true;
    for (const auto& pv : list->get_array()) {
        auto* part = pv.if_object();
        if (part == nullptr) continue;
        const std::string signature = str(*part, "thoughtSignature");
        Part p;
        // Calls without an id get one from ids, so each returned call has an id. Only the first
        // candidate is read.
        if (auto* fc = member(*part, "functionCall")) {
            p.type = PartType::toolCall;
            p.name = str(*fc, "name");
            p.id = str(*fc, "id");
            if (p.id.empty()) p.id = ids();
            auto* args = fc->if_contains("args");
            p.arguments = args && args->is_object() ? json::write(*args) : "{}";
        } else if (boolean(*part, "thought")) {
            p.type = PartType::reasoning;
            p.text = str(*part, "text");
        } else if (part->contains("text")) {
            p.text = str(*part, "text");
        } else if (!signature.empty()) {
            p.type = PartType::reasoning;  // a signature on its own
        } else {
            continue;
        }
        if (!signature.empty()) p.signature = signature, p.signedBy = "gemini";
        parts.push_back(std::move(p));
    }
    return true;
}

}  // namespace

Usage usageOf(const bj::object& top) {
    Usage u;
    if (auto* m = member(top, "usageMetadata")) {
        // Gemini counts thinking apart from the answer; the model counts it in the output,
        // as OpenAI does, so the windows see what the upstream spent.
        const std::int64_t thoughts = tokenCount(json::getInt(*m, "thoughtsTokenCount"));
        // Thoughts are added to the output: candidates 50 and thoughts 30 give an output of 80,
        // with 30 as reasoning.
        u = clamped({true, json::getInt(*m, "promptTokenCount"),
                     total(tokenCount(json::getInt(*m, "candidatesTokenCount")), thoughts),
                     json::getInt(*m, "cachedContentTokenCount"), thoughts});
    }
    return u;
}

std::optional<Answer> decodePlainAnswer(std::string_view body) {
    using json::strict::asObject;
    using json::strict::readArray;
    using json::strict::readInt;
    using json::strict::readObject;
    using json::strict::readString;
    auto v = json::parse(body);
    // A JSON null body reads as an empty object, which has no candidates and so yields nullopt.
    // Any other non-object body also yields nullopt.
    if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
    static const bj::object kNone;
    const auto& top = v->is_object() ? v->get_object() : kNone;
    auto* candidates = readArray(top, "candidates");
    if (candidates == nullptr || candidates->empty()) return std::nullopt;
    Answer a;
    // Every candidate must read, though only the first is used.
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
        if (!readString(*cand, "finishReason", reason) || malformedCall(reason)) return std::nullopt;
        if (i == 0) {
            a.parts.push_back(Part::makeText(std::move(text)));
            a.finish = finishFromGemini(reason);
        }
    }
    auto* usage = readObject(top, "usageMetadata");
    // Usage is required, with integer prompt and candidates counts. The thoughts count is optional
    // and is folded into the output the same way usageOf does.
    if (usage == nullptr || !readInt(*usage, "promptTokenCount", a.usage.input) ||
        !readInt(*usage, "candidatesTokenCount", a.usage.output)) {
        return std::nullopt;
    }
    a.usage.reasoningOutput = tokenCount(integer(*usage, "thoughtsTokenCount"));
    a.usage.output = total(tokenCount(a.usage.output), a.usage.reasoningOutput);
    a.usage = clamped(a.usage);
    a.usage.present = true;
    return a;
}

std::optional<Answer> decodeAnswer(std::string_view body, const IdSource& ids) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Answer a;
    std::string finish;
    // A missing candidate and a malformed-call finish both reject the answer.
    if (!candidateParts(parsed->get_object(), a.parts, finish, ids) || malformedCall(finish)) return std::nullopt;
    a.finish = finishFromGemini(finish);
    bool calls = std::any_of(a.parts.begin(), a.parts.end(),
                             [](const Part& p) { return p.type == PartType::toolCall; });
    // Gemini reports a plain stop even when it called functions, so a stop with calls becomes
    // toolCalls.
    if (calls && a.finish == Finish::stop) a.finish = Finish::toolCalls;
    a.usage = usageOf(parsed->get_object());
    return a;
}

namespace {

bj::object callPart(const std::string& id, const std::string& name, std::string_view args,
                    const std::string& signature) {
    // The id is always included in the call, and the signature only when it is non-empty.
    bj::object part{{"functionCall", bj::object{{"id", id}, {"name", name}, {"args", argumentsObject(args)}}}};
    if (!signature.empty()) part["thoughtSignature"] = signature;
    return part;
}

bj::object usageMetadata(const Usage& u) {
    // Reasoning is capped at the output so the candidates count is never negative. Output 80 with
    // reasoning 30 gives candidatesTokenCount 50 and thoughtsTokenCount 30.
    const std::int64_t thoughts = std::min(u.reasoningOutput, u.output);
    bj::object o{{"promptTokenCount", u.input},
                 {"candidatesTokenCount", u.output - thoughts},
                 {"totalTokenCount", total(u.input, u.output)}};
    if (thoughts > 0) o["thoughtsTokenCount"] = thoughts;
    if (u.cachedInput > 0) o["cachedContentTokenCount"] = u.cachedInput;
    return o;
}

}  // namespace

std::string encodeAnswer(const Answer& a) {
    bj::array parts;
    for (const auto& p : a.parts) {
        // Only text, reasoning and tool-call parts are written. Other part types are dropped from
        // the answer.
        if (p.type == PartType::text) {
            parts.push_back(bj::object{{"text", p.text}});
        } else if (p.type == PartType::reasoning) {
            bj::object part{{"text", p.text}, {"thought", true}};
            if (p.signedBy == "gemini" && !p.signature.empty()) part["thoughtSignature"] = p.signature;
            parts.push_back(std::move(part));
        } else if (p.type == PartType::toolCall) {
            // A signature from any source other than Gemini is replaced by an empty string, so
            // callPart leaves it off.
            parts.push_back(callPart(p.id, p.name, p.arguments, p.signedBy == "gemini" ? p.signature : std::string()));
        }
    }
    bj::object candidate{{"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}},
                         {"finishReason", geminiFinish(a.finish)}};
    bj::object out{{"candidates", bj::array{std::move(candidate)}}, {"usageMetadata", usageMetadata(a.usage)}};
    return json::write(out);
}

namespace {

class Decoder final : public StreamDecoder {
public:
    explicit Decoder(IdSource ids) : ids_(std::move(ids)) {}

private:
    void take(const EventReader::Event& e, Deltas& out) override {
        // Events with no data are ignored.
        if (e.data.empty()) return;
        auto v = json::parseKeepingHalves(e.data);
        if (!v || !v->is_object()) return fail(out, "上游流格式错误");
        const auto& o = v->get_object();
        // An error member ends the stream with its message, or its JSON text when it is not an
        // object. An empty message is replaced by a fixed text.
        if (auto* err = o.if_contains("error"); err && !err->is_null()) {
            std::string msg = err->is_object() ? str(err->get_object(), "message") : json::write(*err);
            return fail(out, msg.empty() ? std::string("上游流报错") : msg);
        }
        std::vector<Part> parts;
        std::string finish;
        if (candidateParts(o, parts, finish, ids_)) {
            for (auto& p : parts) {
                switch (p.type) {
                case PartType::text:
                    if (!p.text.empty()) out.push_back(Delta{.kind = Delta::Kind::text, .text = std::move(p.text)});
                    break;
                case PartType::reasoning:
                    if (!p.text.empty())
                        out.push_back(Delta{.kind = Delta::Kind::reasoning, .text = std::move(p.text)});
                    if (!p.signature.empty()) out.push_back(Delta{.kind = Delta::Kind::signature, .text = p.signature});
                    break;
                case PartType::toolCall: {
                    if (!p.signature.empty()) out.push_back(Delta{.kind = Delta::Kind::signature, .text = p.signature});
                    // calls_ keeps counting across events, so every call in the stream gets its
                    // own increasing index.
                    const int index = calls_++;
                    out.push_back(Delta{.kind = Delta::Kind::toolStart, .index = index, .id = p.id, .name = p.name});
                    out.push_back(Delta{.kind = Delta::Kind::toolArgs, .text = p.arguments, .index = index});
                    break;
                }
                default: break;
                }
            }
            // The parts already pushed stay, and the stream then fails instead of finishing.
            if (malformedCall(finish)) return fail(out, kMalformedCall);
            if (!finish.empty()) {
                Finish f = finishFromGemini(finish);
                // A stop after any call in the stream, not just one in this event, becomes
                // toolCalls.
                if (calls_ > 0 && f == Finish::stop) f = Finish::toolCalls;
                out.push_back(Delta{.kind = Delta::Kind::finish, .finish = f});
            }
        } else if (!o.contains("usageMetadata")) {
            return fail(out, "上游流格式错误");
        }
        // Usage is sent with every event that has usageMetadata, even when the event also holds
        // parts.
        if (auto u = usageOf(o); u.present) out.push_back(Delta{.kind = Delta::Kind::usage, .usage = u});
    }

    // ids_ supplies the ids of calls that arrive without one.
    IdSource ids_;
    int calls_ = 0;
};

class Encoder final : public StreamEncoder {
public:
    explicit Encoder(bool array) : array_(array) {}

    std::string encodeEvent(const Deltas& batch) override {
        bj::array parts;
        std::optional<Finish> finish;
        std::optional<Usage> usage;
        for (const auto& d : batch) {
            switch (d.kind) {
            case Delta::Kind::text: parts.push_back(bj::object{{"text", d.text}}); break;
            case Delta::Kind::reasoning: parts.push_back(bj::object{{"text", d.text}, {"thought", true}}); break;
            // A signature is held until the next call starts and is attached to that call only.
            // Reasoning parts are written without it.
            case Delta::Kind::signature: signature_ = d.text; break;
            case Delta::Kind::toolStart:
                calls_[d.index] = Call{d.id, d.name, "", signature_, {}};
                signature_.clear();
                break;
            case Delta::Kind::toolArgs:
                // Argument fragments for an index with no started call are dropped. end tracks
                // whether the pieces so far close the argument object.
                if (auto it = calls_.find(d.index); it != calls_.end()) {
                    it->second.args += d.text;
                    it->second.end.feed(d.text);
                }
                break;
            case Delta::Kind::finish: finish = d.finish; break;
            case Delta::Kind::usage: usage = d.usage; break;
            case Delta::Kind::error:
            case Delta::Kind::boundary: break;
            }
        }
        // A functionCall part carries whole arguments, so a call leaves once its object has
        // closed (a gemini-kind upstream gives it whole; an OpenAI one in fragments), in the
        // order the calls started; whatever is left goes with the finish.
        while (!calls_.empty() && (finish || calls_.begin()->second.end.whole())) {
            const Call& c = calls_.begin()->second;
            parts.push_back(callPart(c.id, c.name, c.args, c.signature));
            calls_.erase(calls_.begin());
        }
        if (finish) finished_ = true;
        if (usage) usage_ = *usage;
        // An event with nothing to write returns an empty string, so the caller sends nothing.
        if (parts.empty() && !finish && !usage) return {};
        bj::object candidate{{"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}}};
        if (finish) candidate["finishReason"] = geminiFinish(*finish);
        bj::object out{{"candidates", bj::array{std::move(candidate)}}};
        // usageMetadata repeats the last usage seen, and goes out on an event that brings usage or
        // a finish.
        if (usage || finish) out["usageMetadata"] = usageMetadata(usage_);
        return piece(json::write(out));
    }

    std::string end() override {
        std::string out;
        // A stream that never finished is given a stop finish, so the client always sees a finish
        // reason.
        if (!finished_) out = encode(Deltas{Delta{.kind = Delta::Kind::finish, .finish = Finish::stop}});
        // In array mode the closing bracket goes last, or "[]" when nothing was written at all.
        if (array_) out += pieces_ == 0 ? "[]" : "]";
        return out;
    }

    std::string fail(std::string_view message) override {
        // The error is written as a Gemini-style error object, and array mode closes the array
        // right after it.
        bj::object err{{"error", bj::object{{"code", 500}, {"message", message}, {"status", "INTERNAL"}}}};
        std::string out = piece(json::write(err));
        if (array_) out += "]";
        return out;
    }

private:
    std::string piece(const std::string& json) {
        // In stream mode each piece is a "data:" event. In array mode three pieces come out as
        // "[a", ",\r\nb", ",\r\nc", and end or fail adds the "]".
        if (!array_) return "data: " + json + "\n\n";
        return (pieces_++ == 0 ? "[" : ",\r\n") + json;
    }

    struct Call {
        std::string id, name, args, signature;
        // end follows the argument text to tell when the call's object has closed.
        ObjectEnd end;
    };
    bool array_;
    // pieces_ counts what has been written, so the first piece opens the array and end knows
    // whether it was empty.
    int pieces_ = 0;
    bool finished_ = false;
    std::string signature_;
    // Ordered by call index, so begin() is always the earliest call still open.
    std::map<int, Call> calls_;
    Usage usage_;
};

}  // namespace

// Each stream needs its own decoder, since the call count is kept per instance.
std::unique_ptr<StreamDecoder> streamDecoder(IdSource ids) { return std::make_unique<Decoder>(std::move(ids)); }
// array chooses a JSON array of pieces over "data:" events.
std::unique_ptr<StreamEncoder> streamEncoder(bool array) { return std::make_unique<Encoder>(array); }

}  // namespace ombrix::router::wire::gemini
