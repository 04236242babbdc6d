// The protocol-neutral conversation that every client surface and upstream kind meets in:
// a request, an answer, and the deltas of a streamed answer. The codecs of the three wire
// formats (OpenAI chat, Anthropic Messages, Gemini generateContent) decode into and encode
// from these types; see wire/codecs.hpp.
//
// Pure data and pure functions: no store, no network, any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ombrix::router::wire {

enum class PartType { text, image, toolCall, toolResult, reasoning };

struct Part {
    PartType type = PartType::text;
    std::string text;  // text; reasoning text; a tool result's text
    // image: inline data (base64) with its media type, or an http(s) address. Audio travels
    // as this part too, told apart by its media type (isAudio).
    std::string mediaType;
    std::string data;
    std::string url;
    // tool call and tool result
    std::string id;             // the call's id, which its result names
    std::string name;           // the function
    std::string arguments;      // a call's arguments as JSON object text
    bool isError = false;       // a result that reports a failure
    std::vector<Part> content;  // a result given as blocks (text and images)
    // reasoning: the signature that proves it (Anthropic) or a Gemini thought signature,
    // and the model family that signed it
    std::string signature;
    std::string signedBy;  // "anthropic", "gemini" or empty

    static Part makeText(std::string t) {
        Part p;
        p.text = std::move(t);
        return p;
    }
};

// Media whose type is audio/*: what a model needs the audio capability for, not vision.
inline bool isAudio(const Part& p) { return p.type == PartType::image && p.mediaType.starts_with("audio/"); }

// "user" or "assistant"; tool results travel in user messages.
struct Message {
    std::string role;
    std::vector<Part> parts;
};

struct Tool {
    std::string name;
    std::string description;
    boost::json::value parameters;  // JSON schema; null when none was given
    bool strict = false;            // the client asks the upstream to hold calls to the schema
};

struct ToolChoice {
    enum class Mode { automatic, none, required, named } mode = Mode::automatic;
    std::string name;  // for `named`
};

struct ResponseFormat {
    enum class Kind { jsonObject, jsonSchema } kind = Kind::jsonObject;
    std::string name;           // jsonSchema: the schema's name
    boost::json::value schema;  // jsonSchema: the schema
    bool strict = false;
};

// A member of the client's body that no field of Request holds: where it was, its name
// there and its value (null where the client's format is never an upstream's, since the
// value can then only be named, not carried).
struct Unmodelled {
    enum class In { top, generationConfig, tools } in = In::top;
    std::string key;           // the member's name; for a tool, the kind of tool ("googleSearch")
    boost::json::value value;  // a tool: the whole tool object
    // The name a client knows it by: "safetySettings", "generationConfig.candidateCount",
    // "tools.googleSearch".
    std::string name() const;
};

struct Request {
    std::string model;
    std::string system;
    std::vector<Message> messages;
    std::vector<Tool> tools;
    std::optional<ToolChoice> toolChoice;
    std::optional<double> temperature;
    std::optional<double> topP;
    std::vector<std::string> stop;
    std::optional<std::int64_t> maxTokens;
    bool stream = false;
    // Structured output: JSON of any shape, or JSON that a schema describes.
    std::optional<ResponseFormat> responseFormat;
    // How hard a reasoning model should think ("minimal", "low", "medium", "high", ...);
    // empty when the client did not say.
    std::string reasoningEffort;
    std::optional<bool> parallelToolCalls;
    // Sampling members some formats have: a seed for repeatable sampling, and top-k.
    std::optional<std::int64_t> seed;
    std::optional<std::int64_t> topK;
    // The wire format the client spoke ("openai", "anthropic", "gemini", "responses");
    // empty for a conversation made in code. An upstream that speaks the same format gets
    // `unmodelled` as it came; any other leaves it out (droppedFor names it).
    std::string format;
    std::vector<Unmodelled> unmodelled;
    // A plain chat: system text, messages of text and images, max tokens, sampling settings
    // and nothing more. Its messages then keep the role the client gave, and each holds its
    // text (parts joined, possibly empty) followed by its images; the encoders write the
    // plain-chat form, which earlier releases sent byte for byte and upstreams rely on.
    bool plain = false;
};

enum class Finish { none, stop, length, toolCalls, contentFilter };

struct Usage {
    bool present = false;
    std::int64_t input = 0;
    std::int64_t output = 0;
    // Details, where the upstream gives them: input read from its cache, output spent thinking.
    std::int64_t cachedInput = 0;
    std::int64_t reasoningOutput = 0;
};

struct Answer {
    std::vector<Part> parts;  // text, reasoning and tool calls in the order given
    Finish finish = Finish::stop;
    Usage usage;
};

// One step of a streamed answer. Tool calls are numbered by `index` in the order they
// start; their arguments arrive as fragments of JSON text.
struct Delta {
    // `boundary` ends the deltas of one upstream event.
    enum class Kind {
        text,
        reasoning,
        signature,
        toolStart,
        toolArgs,
        finish,
        usage,
        error,
        boundary
    } kind = Kind::text;
    std::string text{};  // text, reasoning, signature, argument fragment, or error message
    int index = 0;       // tool call
    std::string id{};    // toolStart
    std::string name{};  // toolStart
    Finish finish = Finish::none;
    Usage usage{};
};
using Deltas = std::vector<Delta>;

// The deltas that stream one complete answer.
Deltas deltasOf(const Answer& a);

// Names of what a request leaves out, for a response header: each name once and
// header-safe (a name that is not a plain word, or is longer than 64 characters, reads
// "other", so no client text shapes the header), the first kMaxDroppedNames named and the
// distinct others counted. Short whatever the request held.
class DroppedNames {
public:
    static constexpr std::size_t kMaxDroppedNames = 16;
    void add(std::string_view name);
    bool empty() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }
    std::size_t more() const { return more_; }
    // The names joined by ", ", then "+N more" for the others; empty when none.
    std::string header() const;

private:
    std::vector<std::string> names_;
    std::size_t more_ = 0;
    std::unordered_set<std::string> seen_;  // every distinct name added
};

// What an upstream of `upstreamFormat` ("openai" or "gemini") cannot be given of this
// request and is left out of it: the unmodelled members when it speaks another format than
// the client, and settings it has no member for (top-k for OpenAI chat, parallel tool calls
// for Gemini), by the names the client used.
DroppedNames droppedFor(const Request& req, std::string_view upstreamFormat);

// Where a decode refuses a request, what to tell the client.
struct DecodeError {
    std::string message;
};

// Fresh ids for tool calls that came without one; tests give a counter.
using IdSource = std::function<std::string()>;
IdSource randomIds();

// Gives every tool result the function name of the call with the same id, and turns
// results that follow no call into text, so no upstream sees an orphan.
void linkToolResults(Request& req);

// Drops reasoning that another model family signed (an upstream other than the signer's
// refuses it, and reasoning is optional to send back). `family` is "anthropic" or "gemini";
// for any other family every signed part is dropped.
void dropForeignReasoning(Request& req, std::string_view family);

// A JSON schema reduced to what Gemini accepts: only the members its Schema type knows,
// local `$ref`s inlined from `$defs`/`definitions`, `const` as a one-value enum, a union
// with "null" as `nullable`, and `required` names that are not properties dropped. Deep
// schemas are cut at a fixed depth.
boost::json::value geminiSchema(const boost::json::value& schema);
// A refusal naming the first tool (or the response format) whose schema, reduced as above,
// passes the bounds on nodes or bytes that the reduction holds to; nullopt when all fit.
// The two halves apart, for a surface that names the member at fault.
std::optional<DecodeError> oversizedSchema(const Request& req);
std::optional<DecodeError> oversizedToolSchema(const Request& req);
std::optional<DecodeError> oversizedFormatSchema(const Request& req);

// The reasoning effort a thinking budget in tokens comes closest to (Anthropic's
// budget_tokens, Gemini's thinkingBudget); "none" for 0, empty for a negative budget
// (Gemini's "as the model likes").
std::string effortOfBudget(std::int64_t budget);

// Text tokens as the estimate counts them: about four ASCII characters per token for
// English, code and JSON; other scripts run about one token per character.
struct TextCount {
    std::int64_t ascii = 0;
    std::int64_t other = 0;
    void add(std::string_view s) {
        for (unsigned char c : s) {
            if (c < 0x80) ++ascii;
            else if (c >= 0xC0) ++other;  // the lead byte of one character
        }
    }
    std::int64_t tokens() const { return (ascii + 3) / 4 + other; }
};

// A rough token count: about four ASCII characters per token (English, code, JSON), one
// per character of other scripts, plus a few tokens per message and tool. An estimate, not
// what any model's tokenizer gives.
std::int64_t estimateTokens(const Request& req);

// Splits an event stream into events: "data:" lines joined by "\n", the "event:" name,
// and the empty line that ends each event. Lines may arrive in any split.
class EventReader {
public:
    struct Event {
        std::string name;
        std::string data;
    };
    // `maxEvent` bounds a line and the data one event gathers over its lines alike.
    explicit EventReader(std::size_t maxEvent = kDefaultEventLimit) : maxLine_(maxEvent) {}
    static constexpr std::size_t kDefaultEventLimit = 32u << 20;
    void limit(std::size_t maxEvent) { maxLine_ = maxEvent; }
    // Complete events are appended to `out`; false once a line or an event's data is longer
    // than allowed.
    bool feed(std::string_view bytes, std::vector<Event>& out);
    // The event that the stream's end completes, if any.
    std::optional<Event> finish();

private:
    bool line(std::string_view l, std::vector<Event>& out);
    std::size_t maxLine_;
    std::string partial_;
    Event current_;
    bool hasData_ = false;
    bool sawCR_ = false;
};

// Finish reasons of each wire format.
const char* openAIFinish(Finish f);
const char* anthropicStop(Finish f);
const char* geminiFinish(Finish f);
Finish finishFromOpenAI(std::string_view s);
Finish finishFromAnthropic(std::string_view s);
Finish finishFromGemini(std::string_view s);

}  // namespace ombrix::router::wire
