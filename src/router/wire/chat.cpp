// Shared pieces of the conversation model: tool-result linking, reasoning hygiene, Gemini
// schema reduction, the token estimate and the event-stream reader.
#include "router/wire/chat.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <random>
#include <set>

#include "common/json.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router::wire {
namespace bj = boost::json;

// Each call of the returned generator yields "call_" followed by 24 hex digits. Every digit takes
// the low four bits of one draw from a per-thread 64-bit Mersenne Twister, seeded once per thread
// from random_device, so threads share no generator state and need no lock.
IdSource randomIds() {
    return [] {
        thread_local std::mt19937_64 rng{std::random_device{}()};
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id = "call_";
        for (int i = 0; i < 24; ++i) id += kHex[rng() & 15];
        return id;
    };
}

namespace {

// Joins the part's own text with the text of each text-typed child, in order; children of other
// types add nothing.
std::string resultText(const Part& p) {
    std::string out = p.text;
    for (const auto& c : p.content) {
        if (c.type == PartType::text) out += c.text;
    }
    return out;
}

}  // namespace

// Makes one forward pass in message order, so a result finds its function name only if its call
// came earlier. A later call with the same id overwrites the earlier name. A linked result keeps a
// name it already has and is given one only when it has none. A result whose id was never seen as
// a call, including one placed before its call, is turned into a text part.
void linkToolResults(Request& req) {
    std::map<std::string, std::string, std::less<>> names;  // call id → function
    for (auto& m : req.messages) {
        for (auto& p : m.parts) {
            if (p.type == PartType::toolCall) {
                names[p.id] = p.name;
                continue;
            }
            if (p.type != PartType::toolResult) continue;
            auto it = names.find(p.id);
            if (it != names.end()) {
                if (p.name.empty()) p.name = it->second;
                continue;
            }
            // No call of that id: what the tool said still reaches the model, as text.
            Part t = Part::makeText("[tool result " + p.id + "] " + resultText(p));
            // Replacing the part in place keeps its position in the message, but its id and name
            // no longer travel as a tool result.
            p = std::move(t);
        }
    }
}

// Reasoning is removed only when it carries a signature and was signed by another family; unsigned
// reasoning stays whatever its origin. Messages left without parts are then dropped, and so is any
// message that arrived empty.
void dropForeignReasoning(Request& req, std::string_view family) {
    for (auto& m : req.messages) {
        std::erase_if(m.parts, [&](const Part& p) {
            if (p.type != PartType::reasoning) return false;
            if (p.signature.empty()) return false;
            return p.signedBy != family;
        });
        // A thought signature rides on Gemini function calls; another family ignores it.
        if (family != "gemini") {
            for (auto& p : m.parts) {
                // The comma operator clears both the signature and its signer together.
                if (p.type == PartType::toolCall && p.signedBy == "gemini") p.signature.clear(), p.signedBy.clear();
            }
        }
    }
    // Runs after every message has been filtered, so a message emptied by the erase above
    // disappears instead of reaching the upstream with no parts.
    std::erase_if(req.messages, [](const Message& m) { return m.parts.empty(); });
}

namespace {

// kSchemaDepth bounds nesting. kRefDepth counts $ref hops along one path, so a definition that
// refers to itself is expanded 8 times and then becomes an open object.
constexpr int kSchemaDepth = 24;
constexpr int kRefDepth = 8;
// Schema nodes written at most: references that fan out would otherwise multiply a small
// schema into a huge one.
constexpr int kSchemaNodes = 4000;
// Bytes of names and values written at most: a few nodes that each copy a long enum or
// default would otherwise make one small schema many megabytes once references repeat it.
constexpr std::size_t kSchemaBytes = 512 * 1024;

// About the bytes `v` takes written as JSON; counting stops once past `budget`.
std::size_t approximateSize(const bj::value& v, std::size_t budget) {
    // Uses an explicit stack instead of recursion, so deep input cannot exhaust the call stack.
    // Strings add 2 for quotes, containers add 2 for brackets, each key adds 4 for quotes, colon
    // and comma, and any other scalar adds 8. For example {"a":"xy"} gives 2 + (1+4) + (2+2) = 11.
    // Past the budget the result is only a lower bound.
    std::size_t size = 0;
    std::vector<const bj::value*> todo{&v};
    while (!todo.empty() && size <= budget) {
        const bj::value* x = todo.back();
        todo.pop_back();
        if (x->is_string()) size += x->get_string().size() + 2;
        else if (x->is_array()) {
            size += 2;
            for (const auto& e : x->get_array()) todo.push_back(&e);
        } else if (x->is_object()) {
            size += 2;
            for (const auto& kv : x->get_object()) size += kv.key().size() + 4, todo.push_back(&kv.value());
        } else {
            size += 8;
        }
    }
    return size;
}

// Holds the root schema's definition tables and running totals for one reduction. The totals are
// mutable so the const recursion can add to them, and a fresh reducer per schema keeps one
// schema's totals from counting against another.
struct SchemaReducer {
    const bj::object* defs = nullptr;         // $defs
    const bj::object* definitions = nullptr;  // definitions
    mutable int nodes = 0;
    mutable std::size_t bytes = 0;
    // Past either bound: what was written is cut, and the caller learns so.
    bool overflowed() const { return nodes > kSchemaNodes || bytes > kSchemaBytes; }
    // Adds the size of a value copied whole. Measuring stops at the overall byte cap, since
    // anything larger already overflows.
    void count(const bj::value& v) const { bytes += approximateSize(v, kSchemaBytes); }

    // Handles only local references under the two prefixes. The rest of the reference is looked up
    // as one key, so "#/$defs/a/b" looks for a key named "a/b". Anything else yields null, which
    // reduce turns into an open object.
    const bj::value* resolve(std::string_view ref) const {
        auto take = [&](std::string_view prefix, const bj::object* table) -> const bj::value* {
            if (table == nullptr || !ref.starts_with(prefix)) return nullptr;
            return table->if_contains(ref.substr(prefix.size()));
        };
        if (auto* v = take("#/$defs/", defs)) return v;
        return take("#/definitions/", definitions);
    }

    // Keys outside this set are dropped. "const" and a "type" that is an array or "null" are
    // handled before this check.
    static bool kept(std::string_view key) {
        static const std::set<std::string_view> kKeys = {
            "type",     "format",     "title",    "description",   "nullable",      "enum",      "maxItems",
            "minItems", "properties", "required", "minProperties", "maxProperties", "minLength", "maxLength",
            "pattern",  "example",    "anyOf",    "items",         "minimum",       "maximum",   "propertyOrdering",
            "default"};
        return kKeys.contains(key);
    }

    // A non-object, a node deeper than kSchemaDepth, or a node reached after either budget ran out
    // becomes an empty object. This cut marks overflow without stopping the walk. The node count
    // goes up only for objects within depth, because of short-circuit evaluation.
    bj::value reduce(const bj::value& in, int depth, int refs) const {
        if (!in.is_object() || depth > kSchemaDepth || ++nodes > kSchemaNodes || bytes > kSchemaBytes)
            return bj::object{};
        const auto& o = in.get_object();
        // A $ref takes precedence: every other sibling is ignored except description. A reference
        // that does not resolve, or one reached after kRefDepth hops, becomes {"type":"object"}.
        if (auto* ref = o.if_contains("$ref"); ref && ref->is_string()) {
            if (auto* target = resolve(ref->get_string()); target && refs < kRefDepth) {
                bj::value r = reduce(*target, depth + 1, refs + 1);
                // Sibling description wins over the target's own.
                if (auto* d = o.if_contains("description"); d && r.is_object()) r.get_object()["description"] = *d;
                return r;
            }
            return bj::object{{"type", "object"}};
        }
        // Gathers null from a type array, a type of "null", null anyOf alternatives and null enum
        // entries. All of them are written once, as nullable, at the end.
        bj::object out;
        bool nullable = false;
        for (const auto& kv : o) {
            const std::string_view key = kv.key();
            const bj::value& v = kv.value();
            // The first non-null string in the array wins and the rest are dropped. For example
            // ["null","integer","string"] gives type "integer" with nullable true. An array
            // holding only "null" writes no type.
            if (key == "type" && v.is_array()) {
                std::string single;
                for (const auto& t : v.get_array()) {
                    if (!t.is_string()) continue;
                    if (t.get_string() == "null") nullable = true;
                    else if (single.empty()) single = t.get_string();
                }
                if (!single.empty()) out["type"] = single;
                continue;
            }
            if (key == "type" && v.is_string() && v.get_string() == "null") {
                nullable = true;
                continue;
            }
            // A const becomes a one-value enum, and a non-string value is stored as its JSON text,
            // so const 5 gives enum ["5"]. The enum rule further down then forces the type to
            // string.
            if (key == "const") {
                count(v);
                out["enum"] = bj::array{v.is_string() ? v : bj::value(json::write(v))};
                continue;
            }
            if (!kept(key)) continue;
            // The key's bytes count even when the branch below writes nothing, as for a dropped
            // format.
            bytes += key.size() + 4;
            // Properties keep the caller's reference count, so a $ref in one property does not
            // shorten the hops left to its siblings.
            if (key == "properties" && v.is_object()) {
                bj::object props;
                for (const auto& p : v.get_object()) {
                    bytes += p.key().size() + 4;
                    props[p.key()] = reduce(p.value(), depth + 1, refs);
                }
                out["properties"] = std::move(props);
            } else if (key == "items") {
                // Only the first schema of a tuple-form items array is kept. An empty array is
                // passed through as itself and, not being an object, becomes an empty object.
                out["items"] = reduce(v.is_array() && !v.get_array().empty() ? v.get_array()[0] : v, depth + 1, refs);
            } else if (key == "anyOf" && v.is_array()) {
                bj::array alts;
                for (const auto& a : v.get_array()) {
                    if (a.is_object()) {
                        auto* t = a.get_object().if_contains("type");
                        if (t && t->is_string() && t->get_string() == "null") {
                            nullable = true;
                            continue;
                        }
                    }
                    alts.push_back(reduce(a, depth + 1, refs));
                }
                if (alts.size() == 1) {
                    for (const auto& kv2 : alts[0].get_object()) {
                        if (!out.contains(kv2.key())) out[kv2.key()] = kv2.value();
                    }
                } else if (!alts.empty()) {
                    out["anyOf"] = std::move(alts);
                }
            } else if (key == "enum" && v.is_array()) {
                count(v);
                bj::array vals;
                for (const auto& e : v.get_array()) {
                    if (e.is_null()) nullable = true;
                    else vals.push_back(e.is_string() ? e : bj::value(json::write(e)));
                }
                out["enum"] = std::move(vals);
            } else if (key == "format") {
                // Gemini refuses formats it does not know.
                if (v.is_string() && (v.get_string() == "enum" || v.get_string() == "date-time")) out["format"] = v;
            } else {
                // Any other whitelisted key, including nested values such as default or example,
                // is copied verbatim and charged in full to the byte budget.
                count(v);
                out[key] = v;
            }
        }
        // An enum always ends up with type string, for example {type:integer, enum:[1,2]} becomes
        // {type:string, enum:["1","2"]}.
        if (out.contains("enum") && !out.contains("type")) out["type"] = "string";
        if (auto* t = out.if_contains("type"); t && t->is_string() && t->get_string() != "string") {
            // Gemini takes enum values only as strings of a string type.
            if (out.contains("enum")) out["type"] = "string";
        }
        if (nullable) out["nullable"] = true;
        // Required names are kept only if they appear in the reduced properties. When none remain,
        // or required was not an array, the key is removed.
        if (auto* req = out.if_contains("required"); req) {
            bj::array names;
            const bj::object* props = nullptr;
            if (auto* p = out.if_contains("properties"); p && p->is_object()) props = &p->get_object();
            if (req->is_array()) {
                for (const auto& n : req->get_array()) {
                    if (n.is_string() && props != nullptr && props->contains(n.get_string())) names.push_back(n);
                }
            }
            if (names.empty()) out.erase("required");
            else out["required"] = std::move(names);
        }
        return out;
    }
};

}  // namespace

namespace {

// A schema that is not an object becomes an open object and never overflows. Definitions are taken
// from the root alone, and a $defs or definitions value that is not an object is treated as
// absent. The output holds whatever was written, with cut subtrees as empty objects.
bj::value reduced(const bj::value& schema, bool& overflowed) {
    overflowed = false;
    if (!schema.is_object()) return bj::object{{"type", "object"}};
    SchemaReducer r;
    const auto& o = schema.get_object();
    if (auto* d = o.if_contains("$defs")) r.defs = d->if_object();
    if (auto* d = o.if_contains("definitions")) r.definitions = d->if_object();
    bj::value out = r.reduce(schema, 0, 0);
    overflowed = r.overflowed();
    return out;
}

}  // namespace

// Drops the overflow flag and returns the reduced, possibly cut, schema either way.
// oversizedSchema runs the same reduction to detect the cut.
bj::value geminiSchema(const bj::value& schema) {
    bool overflowed = false;
    return reduced(schema, overflowed);
}

// Tools without parameters are skipped. Each schema gets its own budgets, and the first tool whose
// schema overflows yields the error.
std::optional<DecodeError> oversizedToolSchema(const Request& req) {
    bool overflowed = false;
    for (const auto& t : req.tools) {
        if (t.parameters.is_null()) continue;
        reduced(t.parameters, overflowed);
        if (overflowed) return DecodeError{"工具 " + t.name + " 的参数 schema 过大（展开后超过上限）"};
    }
    return std::nullopt;
}

// Only a json-schema response format is reduced; other kinds never report overflow.
std::optional<DecodeError> oversizedFormatSchema(const Request& req) {
    bool overflowed = false;
    if (req.responseFormat && req.responseFormat->kind == ResponseFormat::Kind::jsonSchema) {
        reduced(req.responseFormat->schema, overflowed);
        if (overflowed) return DecodeError{"response_format 的 schema 过大（展开后超过上限）"};
    }
    return std::nullopt;
}

// Tool schemas are checked before the response format, and the first error found is returned.
std::optional<DecodeError> oversizedSchema(const Request& req) {
    if (auto err = oversizedToolSchema(req)) return err;
    return oversizedFormatSchema(req);
}

// A negative budget gives an empty string. The thresholds are inclusive: 1024 gives low, 1025 and
// 8192 give medium, 8193 gives high.
std::string effortOfBudget(std::int64_t budget) {
    if (budget < 0) return {};
    if (budget == 0) return "none";
    if (budget <= 1024) return "low";
    if (budget <= 8192) return "medium";
    return "high";
}


// Adds fixed framing to what TextCount reports for all text: 3 for the request, 4 per message, 1
// per part, 800 per image and 8 per tool. Tool parameters count as their written JSON. For
// example, one message with two text parts and no tools adds framing of 3 + 4 + 2 = 9.
std::int64_t estimateTokens(const Request& req) {
    TextCount text;
    text.add(req.system);
    std::int64_t framing = 3;
    for (const auto& m : req.messages) {
        framing += 4;
        for (const auto& p : m.parts) {
            framing += 1;
            text.add(p.text);
            text.add(p.name);
            text.add(p.arguments);
            for (const auto& c : p.content) text.add(c.text);
            if (p.type == PartType::image) framing += 800;
        }
    }
    for (const auto& t : req.tools) {
        framing += 8;
        text.add(t.name);
        text.add(t.description);
        text.add(json::write(t.parameters));
    }
    return framing + text.tokens();
}

// Splits lines byte by byte across calls, treating CR, LF and CRLF each as one break. sawCR_
// persists between calls, so a CRLF split across two chunks still ends only one line. On false,
// events finished earlier in this call remain in out.
bool EventReader::feed(std::string_view bytes, std::vector<Event>& out) {
    for (char c : bytes) {
        if (sawCR_) {
            sawCR_ = false;
            if (c == '\n') continue;  // the second half of "\r\n"
        }
        if (c == '\r' || c == '\n') {
            // The line is handled before partial_ is cleared, because the view passed in points
            // into partial_.
            const bool fits = line(partial_, out);
            partial_.clear();
            sawCR_ = c == '\r';
            if (!fits) return false;
            continue;
        }
        partial_ += c;
        // Fails as soon as an unterminated line grows past maxLine_, without waiting for its end.
        if (partial_.size() > maxLine_) return false;
    }
    return true;
}

// Handles a last line that had no terminator, then a blank line to dispatch the pending event. If
// that last line overflowed, the pending event is discarded. Only the blank line dispatches, so
// out holds at most one event.
std::optional<EventReader::Event> EventReader::finish() {
    std::vector<Event> out;
    if (!partial_.empty() && !line(partial_, out)) current_ = {}, hasData_ = false;
    partial_.clear();
    line("", out);
    if (out.empty()) return std::nullopt;
    return std::move(out.front());
}

// A blank line dispatches the event only if data or a name was seen, then resets it. A line
// starting with ':' is ignored. A line without a colon is a field with an empty value. One leading
// space is stripped from the value, and fields other than data and event are ignored.
bool EventReader::line(std::string_view l, std::vector<Event>& out) {
    if (l.empty()) {
        if (hasData_ || !current_.name.empty()) out.push_back(std::move(current_));
        current_ = {};
        hasData_ = false;
        return true;
    }
    if (l.front() == ':') return true;  // comment
    auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // Many short data lines make one event as well: the event is what is bounded.
        if (current_.data.size() + value.size() + 1 > maxLine_) return false;
        if (hasData_) current_.data += '\n';
        current_.data.append(value);
        hasData_ = true;
    } else if (field == "event") {
        // A later event line replaces an earlier name within the same event.
        current_.name = std::string(value);
    }
    return true;
}

// Prefixes the key with where it was found; top-level keys stay bare.
std::string Unmodelled::name() const {
    switch (in) {
    case In::generationConfig: return "generationConfig." + key;
    case In::tools: return "tools." + key;
    case In::top: break;
    }
    return key;
}

// An empty name, one longer than 64 bytes, or one with a character outside letters, digits, '_',
// '-' and '.' becomes "other". Deduplication happens after that substitution, so many odd names
// count once. Distinct names past kMaxDroppedNames are only counted in more_.
void DroppedNames::add(std::string_view name) {
    constexpr std::size_t kMaxName = 64;
    const bool plain = !name.empty() && name.size() <= kMaxName && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
    std::string token = plain ? std::string(name) : std::string("other");
    if (!seen_.insert(token).second) return;
    if (names_.size() < kMaxDroppedNames) names_.push_back(std::move(token));
    else ++more_;
}

// Joins the kept names with ", " and appends ", +N more" for the overflow count. With nothing
// added the result is empty.
std::string DroppedNames::header() const {
    std::string out;
    for (const auto& name : names_) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    if (more_ > 0) out += ", +" + std::to_string(more_) + " more";
    return out;
}

// Unmodelled fields are reported only when the client and upstream formats differ. topK is
// reported when going to openai, and parallel tool calls when going to gemini, each spelled the
// way the client's format names it.
DroppedNames droppedFor(const Request& req, std::string_view upstreamFormat) {
    DroppedNames out;
    if (req.format != upstreamFormat) {
        for (const auto& u : req.unmodelled) out.add(u.name());
    }
    if (upstreamFormat == "openai" && req.topK) out.add(req.format == "gemini" ? "generationConfig.topK" : "top_k");
    if (upstreamFormat == "gemini" && req.parallelToolCalls) {
        out.add(req.format == "anthropic" ? "tool_choice.disable_parallel_tool_use" : "parallel_tool_calls");
    }
    return out;
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

// Once failed, further bytes are ignored. Events completed before an overlong one are still
// decoded before the error is added. The return value also turns false when takeEvent's size check
// fails.
bool StreamDecoder::feed(std::string_view bytes, Deltas& out) {
    if (failed_) return false;  // nothing after the error is read
    events_.clear();
    const bool fits = reader_.feed(bytes, events_);
    // Events completed before the one too long still count.
    for (const auto& e : events_) takeEvent(e, out);
    if (!fits) fail(out, "上游事件过长");
    return !failed_;
}

// Flushes the final event if it had no blank line. A high half still held then becomes U+FFFD in a
// delta of the same kind and index, followed by a boundary so the encoder emits it as its own
// event.
void StreamDecoder::end(Deltas& out) {
    if (auto e = reader_.finish()) takeEvent(*e, out);
    if (!half_.empty()) {
        // The stream ended on half a character.
        out.push_back(halfOf_);
        out.back().text = kReplacement;
        half_.clear();
        out.push_back(Delta{.kind = Delta::Kind::boundary});
    }
}

namespace {

// Kinds whose text is stream content and may carry split surrogates. Signatures are excluded here
// but still count toward the size limit in takeEvent.
bool carriesText(Delta::Kind k) {
    return k == Delta::Kind::text || k == Delta::Kind::reasoning || k == Delta::Kind::toolArgs;
}

// A UTF-16 surrogate as the codecs' stream readers keep it (json::parseKeepingHalves):
// ED A0..AF xx for a high (first) half, ED B0..BF xx for a low one.
bool highHalfAt(std::string_view s, std::size_t i) {
    // Checks only the lead byte and the second byte's high nibble; the third byte is taken as it
    // stands.
    return i + 3 <= s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           (static_cast<unsigned char>(s[i + 1]) & 0xF0) == 0xA0;
}
bool lowHalfAt(std::string_view s, std::size_t i) {
    return i + 3 <= s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
           (static_cast<unsigned char>(s[i + 1]) & 0xF0) == 0xB0;
}

// The character a high and a low half spell, as UTF-8.
std::string joined(std::string_view high, std::string_view low) {
    // unit turns a three-byte half back into its 16-bit unit. For example, ED A0 BD is 0xD83D and
    // ED B8 80 is 0xDE00. Then cp = 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98
    // 80.
    auto unit = [](std::string_view h) {
        return ((static_cast<unsigned>(h[0]) & 0x0F) << 12) | ((static_cast<unsigned>(h[1]) & 0x3F) << 6) |
               (static_cast<unsigned>(h[2]) & 0x3F);
    };
    const unsigned cp = 0x10000 + ((unit(high) - 0xD800) << 10) + (unit(low) - 0xDC00);
    std::string out;
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// Every surrogate half left in `s` (one without its other half) as one U+FFFD.
void replaceLoneHalves(std::string& s) {
    // The replacement is also three bytes, so positions after i stay valid and the search resumes
    // at i + 1.
    for (std::size_t i = s.find('\xED'); i != std::string::npos; i = s.find('\xED', i + 1)) {
        if (highHalfAt(s, i) || lowHalfAt(s, i)) s.replace(i, 3, kReplacement);
    }
}

}  // namespace

// half_ holds a trailing high half across deltas, events and calls. Deltas other than text, finish
// and error are skipped and leave it held. The next text delta of the same kind and index that
// starts with a low half completes it. Any other text, finish or error first receives the held
// half as U+FFFD in a delta inserted before it.
void StreamDecoder::joinHalves(Deltas& out, std::size_t first) {
    for (std::size_t i = first; i < out.size(); ++i) {
        Delta& d = out[i];
        const bool text = carriesText(d.kind);
        if (!text && d.kind != Delta::Kind::finish && d.kind != Delta::Kind::error) continue;
        if (!half_.empty()) {
            if (text && d.kind == halfOf_.kind && d.index == halfOf_.index && lowHalfAt(d.text, 0)) {
                d.text.replace(0, 3, joined(half_, d.text.substr(0, 3)));
            } else {
                // Another text came first: the held half was alone.
                Delta lone = halfOf_;
                lone.text = kReplacement;
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), std::move(lone));
                // Moves i onto the delta that was at this position before the insert.
                ++i;
            }
            half_.clear();
        }
        // Taken again because the insert may have reallocated the vector, leaving d dangling.
        Delta& cur = out[i];
        if (!text || cur.text.find('\xED') == std::string::npos) continue;
        const std::size_t n = cur.text.size();
        // Only a high half at the very end is held back, and it must be cut before
        // replaceLoneHalves would turn it into U+FFFD.
        if (n >= 3 && highHalfAt(cur.text, n - 3)) {
            half_ = cur.text.substr(n - 3);
            cur.text.resize(n - 3);
            halfOf_ = Delta{.kind = cur.kind, .index = cur.index};
        }
        replaceLoneHalves(cur.text);
        // A delta that held nothing but the high half is removed. At i == 0 the decrement wraps,
        // and the loop's increment brings it back to 0.
        if (cur.text.empty()) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
        }
    }
}

// take appends this event's deltas, which joinHalves then repairs. carried_ adds up text-bearing
// bytes over the whole stream. When it passes limit_, this event's deltas are discarded in favour
// of the error. A boundary always follows, so the encoder writes exactly one event per upstream
// event.
void StreamDecoder::takeEvent(const EventReader::Event& e, Deltas& out) {
    // Events read together with the one that failed are not read either, not even as empty
    // events, so a stream ends alike however its bytes were split.
    if (failed_) return;
    const std::size_t first = out.size();
    take(e, out);
    joinHalves(out, first);
    for (std::size_t i = first; i < out.size(); ++i) {
        const auto kind = out[i].kind;
        if (kind == Delta::Kind::text || kind == Delta::Kind::reasoning || kind == Delta::Kind::toolArgs ||
            kind == Delta::Kind::signature) {
            carried_ += out[i].text.size();
        }
    }
    if (carried_ > limit_) {
        // What this event gave is dropped: the answer ends with the error instead.
        out.resize(first);
        fail(out, "上游流式应答超过大小上限");
    }
    out.push_back(Delta{.kind = Delta::Kind::boundary});
}

// Only the first failure is recorded, so a stream carries at most one error delta.
void StreamDecoder::fail(Deltas& out, std::string message) {
    if (failed_) return;
    failed_ = true;
    out.push_back(Delta{.kind = Delta::Kind::error, .text = std::move(message)});
}

// Deltas between boundaries go to encodeEvent together, and any trailing deltas without a boundary
// are encoded as well. Two boundaries in a row pass an empty group.
std::string StreamEncoder::encode(const Deltas& deltas) {
    std::string out;
    Deltas event;
    for (const auto& d : deltas) {
        if (d.kind != Delta::Kind::boundary) {
            event.push_back(d);
            continue;
        }
        out += encodeEvent(event);
        event.clear();
    }
    if (!event.empty()) out += encodeEvent(event);
    return out;
}

// Turns a complete answer into the delta sequence a stream would give, without boundaries. Tool
// calls are numbered from 0 in order, and a Gemini signature comes before its call's start. Empty
// text and reasoning are skipped, but tool arguments are sent even when empty. Usage comes only
// when present, finish always comes last, and other part types are left out.
Deltas deltasOf(const Answer& a) {
    Deltas out;
    int calls = 0;
    for (const auto& p : a.parts) {
        switch (p.type) {
        case PartType::text:
            if (!p.text.empty()) out.push_back(Delta{.kind = Delta::Kind::text, .text = p.text});
            break;
        case PartType::reasoning:
            if (!p.text.empty()) out.push_back(Delta{.kind = Delta::Kind::reasoning, .text = p.text});
            if (p.signedBy == "gemini" && !p.signature.empty())
                out.push_back(Delta{.kind = Delta::Kind::signature, .text = p.signature});
            break;
        case PartType::toolCall:
            if (p.signedBy == "gemini" && !p.signature.empty())
                out.push_back(Delta{.kind = Delta::Kind::signature, .text = p.signature});
            out.push_back(Delta{.kind = Delta::Kind::toolStart, .index = calls, .id = p.id, .name = p.name});
            out.push_back(Delta{.kind = Delta::Kind::toolArgs, .text = p.arguments, .index = calls});
            ++calls;
            break;
        default: break;
        }
    }
    if (a.usage.present) out.push_back(Delta{.kind = Delta::Kind::usage, .usage = a.usage});
    out.push_back(Delta{.kind = Delta::Kind::finish, .finish = a.finish});
    return out;
}

// Each unlisted reason maps to "stop".
const char* openAIFinish(Finish f) {
    switch (f) {
    case Finish::length: return "length";
    case Finish::toolCalls: return "tool_calls";
    case Finish::contentFilter: return "content_filter";
    default: return "stop";
    }
}

const char* anthropicStop(Finish f) {
    switch (f) {
    case Finish::length: return "max_tokens";
    case Finish::toolCalls: return "tool_use";
    case Finish::contentFilter: return "refusal";
    default: return "end_turn";
    }
}

// There is no tool-calls entry here, so toolCalls maps to "STOP".
const char* geminiFinish(Finish f) {
    switch (f) {
    case Finish::length: return "MAX_TOKENS";
    case Finish::contentFilter: return "SAFETY";
    default: return "STOP";
    }
}

// The older "function_call" also maps to toolCalls, and unknown or empty strings map to stop.
Finish finishFromOpenAI(std::string_view s) {
    if (s == "length") return Finish::length;
    if (s == "tool_calls" || s == "function_call") return Finish::toolCalls;
    if (s == "content_filter") return Finish::contentFilter;
    return Finish::stop;
}

Finish finishFromAnthropic(std::string_view s) {
    if (s == "max_tokens") return Finish::length;
    if (s == "tool_use") return Finish::toolCalls;
    if (s == "refusal") return Finish::contentFilter;
    return Finish::stop;
}

// Any reason not listed, including an empty string, maps to stop.
Finish finishFromGemini(std::string_view s) {
    if (s == "MAX_TOKENS") return Finish::length;
    // Every reason Gemini gives for withholding content.
    static constexpr std::string_view kFiltered[] = {"SAFETY", "RECITATION",   "BLOCKLIST", "PROHIBITED_CONTENT",
                                                     "SPII",   "IMAGE_SAFETY", "LANGUAGE"};
    for (auto f : kFiltered) {
        if (s == f) return Finish::contentFilter;
    }
    return Finish::stop;
}

}  // namespace ombrix::router::wire
