/*
 * Tests the Responses protocol codec against the shared conversation model. Client request bodies
 * are decoded into a Request, then re-encoded for openai-kind and gemini-kind upstreams and
 * compared field by field after parsing. Refusals must carry a param path and a code, and the JSON
 * error body has a fixed shape. Finished answers are encoded one shot, and a stream encoder turns
 * Delta batches into server-sent events. The stream tests read those events back through
 * EventReader, check their grammar, and reduce each one to a "type@output_index" shape so whole
 * event orders can be compared as string lists.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "router/wire/codecs.hpp"
#include "router/wire/responses.hpp"

namespace ombrix::router::wire::responses {
namespace {

namespace bj = boost::json;

// Returns the decoded Request. A RequestError is reported as a non-fatal failure showing its
// message and param, and an empty Request comes back so the caller's own assertions still run and
// fail visibly.
Request decoded(const std::string& body) {
    auto r = decodeRequest(body);
    if (auto* err = std::get_if<RequestError>(&r)) ADD_FAILURE() << err->message << " (" << err->param << ")";
    auto* d = std::get_if<Decoded>(&r);
    return d ? d->request : Request{};
}

// Encodes for upstream model "up" with the given output cap and parses the result back, so tests
// compare JSON values rather than byte layouts; the 4096 case below shows the cap replacing a
// larger requested max_output_tokens.
bj::object openAIBody(const Request& r, std::int64_t maxOutput = 0) {
    return bj::parse(openai::encodeRequest(r, {"up", maxOutput})).as_object();
}
// Same as openAIBody, for a gemini-kind upstream.
bj::object geminiBody(const Request& r, std::int64_t maxOutput = 0) {
    return bj::parse(gemini::encodeRequest(r, {"up", maxOutput})).as_object();
}

// A conversation holding every input item kind, as Codex sends one on its second turn.
const char* kConversation = R"({
  "model":"m","instructions":"Be brief.","store":true,"include":["reasoning.encrypted_content"],
  "prompt_cache_key":"k","metadata":{"a":"b"},"user":"u","truncation":"auto","service_tier":"auto",
  "input":[
    {"type":"message","role":"developer","content":[{"type":"input_text","text":"Use the shell."}]},
    {"role":"system","content":"Stay on task."},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"look at "},
       {"type":"input_image","image_url":"data:image/png;base64,AAAA"},
       {"type":"input_image","image_url":"https://example.com/a.jpg"}]},
    {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Need a listing."}],"encrypted_content":"opaque"},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Listing now."}]},
    {"type":"function_call","id":"fc_1","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
    {"type":"function_call","id":"fc_2","call_id":"c2","name":"shell","arguments":"{\"cmd\":\"pwd\"}"},
    {"type":"function_call_output","call_id":"c1","output":"a.txt"},
    {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"/w"}]},
    {"type":"message","role":"user","content":"thanks"}
  ]})";

// The ten input items collapse into three messages of alternating role, and the same Request then
// yields six openai messages and three gemini contents.
TEST(ResponsesDecode, EveryInputItemKindReachesBothUpstreamKinds) {
    Request r = decoded(kConversation);
    // Instructions come first, then the developer and system items in input order, joined by blank
    // lines; none of them stays in the message list.
    EXPECT_EQ(r.system, "Be brief.\n\nUse the shell.\n\nStay on task.");
    // Consecutive items of one role merge: the reasoning, assistant text and both function calls
    // form one assistant message, and both outputs share a message with the closing user text.
    ASSERT_EQ(r.messages.size(), 3u);
    const auto& user = r.messages[0];
    EXPECT_EQ(user.role, "user");
    ASSERT_EQ(user.parts.size(), 3u);
    EXPECT_EQ(user.parts[1].type, PartType::image);
    EXPECT_EQ(user.parts[1].mediaType, "image/png");
    // A data URL is split into its media type and base64 payload, while the https image keeps its
    // URL untouched.
    EXPECT_EQ(user.parts[1].data, "AAAA");
    EXPECT_EQ(user.parts[2].url, "https://example.com/a.jpg");
    const auto& assistant = r.messages[1];
    EXPECT_EQ(assistant.role, "assistant");
    ASSERT_EQ(assistant.parts.size(), 4u);
    EXPECT_EQ(assistant.parts[0].type, PartType::reasoning);
    EXPECT_EQ(assistant.parts[0].text, "Need a listing.");
    EXPECT_TRUE(assistant.parts[0].signature.empty());  // encrypted content stays behind
    EXPECT_EQ(assistant.parts[2].id, "c1");
    EXPECT_EQ(assistant.parts[3].arguments, R"({"cmd":"pwd"})");
    const auto& results = r.messages[2];
    // The first result takes its name from call c1, matched through call_id, since a
    // function_call_output carries no name of its own.
    ASSERT_EQ(results.parts.size(), 3u);
    EXPECT_EQ(results.parts[0].name, "shell");  // tied to its call
    EXPECT_EQ(results.parts[1].content.at(0).text, "/w");
    EXPECT_EQ(results.parts[2].text, "thanks");

    auto o = openAIBody(r);
    auto msgs = o.at("messages").as_array();
    // System first, then user and assistant, one tool message per result, and the trailing user
    // text split into its own message: six in all from three model messages.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs[0].at("role"), "system");
    EXPECT_EQ(msgs[1].at("content").at(2).at("image_url").at("url"), "https://example.com/a.jpg");
    EXPECT_EQ(msgs[2].at("tool_calls").as_array().size(), 2u);
    EXPECT_EQ(msgs[2].at("content"), "Listing now.");
    EXPECT_EQ(msgs[3].at("tool_call_id"), "c1");
    // An output given as a list of input_text parts is sent as plain content text.
    EXPECT_EQ(msgs[4].at("content"), "/w");
    EXPECT_EQ(msgs[5].at("content"), "thanks");
    // Request fields that have no counterpart upstream must not leak into the openai body.
    for (const char* dropped :
         {"store", "include", "prompt_cache_key", "metadata", "user", "truncation", "service_tier"}) {
        EXPECT_FALSE(o.contains(dropped)) << dropped;
    }

    auto g = geminiBody(r);
    auto contents = g.at("contents").as_array();
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[1].at("role"), "model");
    // The arguments string is parsed, because a Gemini functionCall carries args as a JSON object,
    // not as text.
    EXPECT_EQ(contents[1].at("parts").at(1).at("functionCall").at("args"), bj::parse(R"({"cmd":"ls"})"));
    EXPECT_EQ(contents[2].at("parts").at(0).at("functionResponse").at("response").at("output"), "a.txt");
    EXPECT_EQ(g.at("systemInstruction").at("parts").at(0).at("text"), "Be brief.\n\nUse the shell.\n\nStay on task.");
}

// A bare string input becomes one user message with one text part; sampling settings and the
// stream flag carry through.
TEST(ResponsesDecode, StringInputIsOneUserMessage) {
    Request r = decoded(
        R"({"model":"auto","input":"hi","stream":true,"max_output_tokens":9000,"temperature":0.5,"top_p":0.9})");
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].parts[0].text, "hi");
    EXPECT_TRUE(r.stream);
    // The request asks 9000 tokens and the upstream cap is 4096, so the smaller value is sent to
    // both kinds.
    auto o = openAIBody(r, 4096);
    EXPECT_EQ(o.at("max_tokens"), 4096);  // held at the model's limit
    EXPECT_EQ(o.at("temperature"), 0.5);
    EXPECT_EQ(o.at("top_p"), 0.9);
    EXPECT_EQ(geminiBody(r, 4096).at("generationConfig").at("maxOutputTokens"), 4096);
}

// Only function tools reach the upstream; hosted types are collected as dropped names,
// deduplicated in first-seen order, so the second web_search is listed once.
TEST(ResponsesDecode, FunctionToolsPassAndHostedToolsAreDropped) {
    auto result = decodeRequest(R"({"model":"m","input":"x","parallel_tool_calls":false,
      "tool_choice":{"type":"function","name":"shell"},
      "tools":[{"type":"web_search"},{"type":"function","name":"shell","description":"run","strict":true,
                 "parameters":{"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"],"additionalProperties":false}},
               {"type":"file_search","vector_store_ids":["v"]},{"type":"code_interpreter"},{"type":"web_search"},
               {"type":"computer_use_preview"},{"type":"image_generation"},{"type":"mcp","server_label":"s"}]})");
    // std::get throws if the body was refused, which ends the test with an error instead of a
    // silent pass.
    auto& d = std::get<Decoded>(result);
    EXPECT_EQ(d.droppedTools.names(), (std::vector<std::string>{"web_search", "file_search", "code_interpreter",
                                                                "computer_use_preview", "image_generation", "mcp"}));
    // Dropped tools are named in a response header: odd type names cannot shape it.
    auto odd = std::get<Decoded>(
        decodeRequest(R"({"model":"m","input":"x","tools":[{"type":"x\r\nSet-Cookie: a=b"},{"type":"local_shell"}]})"));
    // A type name containing CR LF is reported as "other", so no header line can be injected;
    // ordinary names such as local_shell are kept.
    EXPECT_EQ(odd.droppedTools.names(), (std::vector<std::string>{"other", "local_shell"}));
    // Of eight tools, only the single function tool survives into the request.
    ASSERT_EQ(d.request.tools.size(), 1u);
    auto o = openAIBody(d.request);
    auto fn = o.at("tools").at(0).at("function");
    EXPECT_EQ(fn.at("name"), "shell");
    EXPECT_EQ(fn.at("description"), "run");
    EXPECT_EQ(fn.at("strict"), true);
    EXPECT_EQ(o.at("parallel_tool_calls"), false);
    EXPECT_EQ(o.at("tool_choice").at("function").at("name"), "shell");
    auto g = geminiBody(d.request);
    EXPECT_EQ(g.at("tools").at(0).at("functionDeclarations").at(0).at("name"), "shell");
}

// Each row adds one text or reasoning setting and states what each upstream kind must receive; an
// empty string means the field must be absent.
TEST(ResponsesDecode, TextFormatAndReasoningEffortForEachKind) {
    struct Case {
        const char* name;
        const char* extra;
        const char* openaiFormat;  // response_format sent to an openai-kind upstream; "" none
        const char* geminiConfig;  // generationConfig sent to a gemini-kind upstream; "" none
        const char* openaiEffort;
    };
    // For json_schema, openai moves name and strict inside json_schema, while gemini gets
    // responseSchema without additionalProperties. Effort becomes reasoning_effort for openai and
    // a thinkingBudget for gemini: low 1024, high 24576, none 0.
    const Case cases[] = {
        {"plain text", R"("text":{"format":{"type":"text"}})", "", "", ""},
        {"json object", R"("text":{"format":{"type":"json_object"}})", R"({"type":"json_object"})",
         R"({"responseMimeType":"application/json"})", ""},
        {"json schema",
         R"("text":{"format":{"type":"json_schema","name":"city","strict":true,"schema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"],"additionalProperties":false}}})",
         R"({"type":"json_schema","json_schema":{"name":"city","schema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"],"additionalProperties":false},"strict":true}})",
         R"({"responseMimeType":"application/json","responseSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}})",
         ""},
        {"low effort", R"("reasoning":{"effort":"low","summary":"auto"})", "",
         R"({"thinkingConfig":{"thinkingBudget":1024}})", "low"},
        {"high effort", R"("reasoning":{"effort":"high"})", "", R"({"thinkingConfig":{"thinkingBudget":24576}})",
         "high"},
        {"no thinking", R"("reasoning":{"effort":"none"})", "", R"({"thinkingConfig":{"thinkingBudget":0}})", "none"},
    };
    // A plain text format and a bare body must add nothing, which is why absence is asserted
    // rather than skipped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = decoded(std::string(R"({"model":"m","input":"x",)") + c.extra + "}");
        auto o = openAIBody(r);
        if (*c.openaiFormat) EXPECT_EQ(o.at("response_format"), bj::parse(c.openaiFormat));
        else EXPECT_FALSE(o.contains("response_format"));
        if (*c.openaiEffort) EXPECT_EQ(o.at("reasoning_effort"), c.openaiEffort);
        else EXPECT_FALSE(o.contains("reasoning_effort"));
        auto g = geminiBody(r);
        if (*c.geminiConfig) EXPECT_EQ(g.at("generationConfig"), bj::parse(c.geminiConfig));
        else EXPECT_FALSE(g.contains("generationConfig"));
    }
}

// Every refusal names where the fault lies and a code: parse failures carry an empty param, and
// other params follow request paths such as input[0].content[0].type.
TEST(ResponsesDecode, BadInputIsRefusedWithParamAndCode) {
    struct Case {
        const char* name;
        const char* body;
        const char* param;
        const char* code;
    };
    // The "nothing to answer" row is refused because the developer item moves into the system text
    // and the empty user content leaves no message; the two call_id rows require each output to
    // follow a call with the same id.
    const Case cases[] = {
        {"not JSON", "{nope", "", "invalid_json"},
        {"not an object", "[1]", "", "invalid_json"},
        {"no model", R"({"input":"x"})", "model", "missing_required_parameter"},
        {"no input", R"({"model":"m"})", "input", "missing_required_parameter"},
        {"input a number", R"({"model":"m","input":3})", "input", "invalid_type"},
        {"nothing to answer",
         R"({"model":"m","input":[{"role":"developer","content":"x"},{"role":"user","content":[]}]})", "input",
         "invalid_value"},
        {"item not an object", R"({"model":"m","input":["x"]})", "input[0]", "invalid_value"},
        {"unknown item type", R"({"model":"m","input":[{"type":"teleport"}]})", "input[0].type", "invalid_value"},
        {"unknown role", R"({"model":"m","input":[{"role":"tool","content":"x"}]})", "input[0].role", "invalid_value"},
        {"unknown content part", R"({"model":"m","input":[{"role":"user","content":[{"type":"input_video"}]}]})",
         "input[0].content[0].type", "invalid_value"},
        {"output for no call",
         R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call_output","call_id":"b","output":"x"}]})",
         "input[1].call_id", "invalid_value"},
        {"output before its call",
         R"({"model":"m","input":[{"type":"function_call_output","call_id":"a","output":"x"},{"type":"function_call","call_id":"a","name":"f"}]})",
         "input[0].call_id", "invalid_value"},
        {"reference to an unknown item", R"({"model":"m","input":[{"type":"item_reference","id":"msg_1"}]})",
         "input[0].id", "unsupported_value"},
        {"previous response", R"({"model":"m","input":"x","previous_response_id":"resp_1"})", "previous_response_id",
         "unsupported_parameter"},
        {"conversation", R"({"model":"m","input":"x","conversation":"conv_1"})", "conversation",
         "unsupported_parameter"},
        {"function tool without name", R"({"model":"m","input":"x","tools":[{"type":"function"}]})", "tools[0].name",
         "missing_required_parameter"},
        {"schema output without schema",
         R"({"model":"m","input":"x","text":{"format":{"type":"json_schema","name":"n"}}})", "text.format.schema",
         "missing_required_parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decodeRequest(c.body);
        auto* err = std::get_if<RequestError>(&r);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->param, c.param);
        EXPECT_EQ(err->code, c.code);
        EXPECT_FALSE(err->message.empty());
    }
    // The refusal for previous_response_id must say in its message that conversation state is not
    // kept, not merely name the parameter.
    auto stateless = std::get<RequestError>(decodeRequest(R"({"model":"m","input":"x","previous_response_id":"r"})"));
    EXPECT_NE(stateless.message.find("不保存对话状态"), std::string::npos);
    // Items an answer returned can be named again: they come back from the lookup.
    std::map<std::string, std::string> kept;
    // The keep callback receives each output item's id and serialized item as the answer is
    // encoded; here it fills a map that later stands as the item store.
    AnswerInfo info = freshInfo("m", 0);
    info.keep = [&kept](std::string id, std::string item) { kept[id] = item; };
    Answer a;
    Part call;
    call.type = PartType::toolCall, call.id = "call_1", call.name = "shell", call.arguments = R"({"cmd":"ls"})";
    a.parts = {Part::makeText("looking"), call};
    encodeAnswer(a, info);
    // One text part and one call give two kept items, a message and a function call.
    ASSERT_EQ(kept.size(), 2u);
    std::string fcId;
    // The function call's id is the only one with the fc_ prefix; its number comes from the info's
    // id generator, so it is looked up rather than hard-coded.
    for (const auto& [id, item] : kept)
        if (id.starts_with("fc_")) fcId = id;
    // The lookup hands back the stored item for a known id and nullopt otherwise, which is what
    // decodeRequest consults for item_reference.
    ItemLookup lookup = [&kept](std::string_view id) -> std::optional<std::string> {
        auto it = kept.find(std::string(id));
        return it == kept.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The reference resolves to the stored call with call_id call_1, so the output that follows
    // has an earlier call and is accepted instead of refused as an output for no call.
    auto next =
        decodeRequest(R"({"model":"m","input":[{"role":"user","content":"go"},{"type":"item_reference","id":")" + fcId +
                          R"("},{"type":"function_call_output","call_id":"call_1","output":"a.txt"}]})",
                      lookup);
    ASSERT_TRUE(std::holds_alternative<Decoded>(next));
    const auto& msgs = std::get<Decoded>(next).request.messages;
    // Three messages: the user's "go", the assistant message rebuilt from the kept call, and the
    // user message holding its result.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[1].parts.at(0).type, PartType::toolCall);
    EXPECT_EQ(msgs[1].parts.at(0).arguments, R"({"cmd":"ls"})");
    EXPECT_EQ(msgs[2].parts.at(0).type, PartType::toolResult);
    // An id the lookup does not know is refused, and the message names that id.
    auto unknown = decodeRequest(R"({"model":"m","input":[{"type":"item_reference","id":"fc_nope"}]})", lookup);
    ASSERT_TRUE(std::holds_alternative<RequestError>(unknown));
    EXPECT_NE(std::get<RequestError>(unknown).message.find("fc_nope"), std::string::npos);
    // A null previous_response_id is no reference.
    EXPECT_TRUE(
        std::holds_alternative<Decoded>(decodeRequest(R"({"model":"m","input":"x","previous_response_id":null})")));
}

// The error body always carries all four keys; param and code become JSON null when not given.
TEST(ResponsesErrors, ShapeHasNullsForMissingParts) {
    EXPECT_EQ(
        bj::parse(errorBody("bad", "invalid_request_error", "input", "invalid_value")),
        bj::parse(
            R"({"error":{"message":"bad","type":"invalid_request_error","param":"input","code":"invalid_value"}})"));
    EXPECT_EQ(bj::parse(errorBody("bad", "invalid_request_error")),
              bj::parse(R"({"error":{"message":"bad","type":"invalid_request_error","param":null,"code":null}})"));
}

// Answer info with a fixed id, model and creation time. Each call makes its own counter, held by
// shared_ptr so copies of the generator share it, so item numbering restarts at 1 for every
// encoder.
AnswerInfo fixedInfo() {
    auto n = std::make_shared<int>(0);
    return AnswerInfo{"resp_t", "up-model", 1700000123, [n] { return std::to_string(++*n); }};
}

// Builders for the parts an answer can hold; the call builder sets id, name and raw argument text.
Part textPart(std::string t) { return Part::makeText(std::move(t)); }
Part reasoningPart(std::string t) {
    Part p;
    p.type = PartType::reasoning;
    p.text = std::move(t);
    return p;
}
Part callPart(std::string id, std::string name, std::string args) {
    Part p;
    p.type = PartType::toolCall;
    p.id = std::move(id);
    p.name = std::move(name);
    p.arguments = std::move(args);
    return p;
}

// A one-shot answer lists its items in part order, and the usage and finish values decide status
// and incomplete_details.
TEST(ResponsesAnswer, ItemsInOrderWithUsageAndStatus) {
    Answer a;
    a.parts = {reasoningPart("think"), textPart("Hel"), textPart("lo"), callPart("c1", "shell", R"({"cmd":"ls"})"),
               callPart("c2", "read", "{}")};
    a.finish = Finish::toolCalls;
    // Usage fields in order: present, input 10, output 5, cached 4, reasoning 2; total_tokens
    // below is 10 + 5 = 15.
    a.usage = {true, 10, 5, 4, 2};
    auto r = bj::parse(encodeAnswer(a, fixedInfo())).as_object();
    EXPECT_EQ(r.at("id"), "resp_t");
    EXPECT_EQ(r.at("object"), "response");
    EXPECT_EQ(r.at("created_at"), 1700000123);
    EXPECT_EQ(r.at("status"), "completed");
    EXPECT_EQ(r.at("model"), "up-model");
    EXPECT_TRUE(r.at("incomplete_details").is_null());
    EXPECT_EQ(r.at("output_text"), "Hello");
    // The text parts "Hel" and "lo" merge into one message item "Hello". Ids join a kind prefix to
    // the shared counter, so the four items are rs_1, msg_2, fc_3 and fc_4.
    EXPECT_EQ(r.at("output"), bj::parse(R"([
      {"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
      {"id":"msg_2","type":"message","status":"completed","role":"assistant",
       "content":[{"type":"output_text","text":"Hello","annotations":[],"logprobs":[]}]},
      {"id":"fc_3","type":"function_call","status":"completed","arguments":"{\"cmd\":\"ls\"}","call_id":"c1","name":"shell"},
      {"id":"fc_4","type":"function_call","status":"completed","arguments":"{}","call_id":"c2","name":"read"}])"));
    EXPECT_EQ(r.at("usage"),
              bj::parse(R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,
      "output_tokens_details":{"reasoning_tokens":2},"total_tokens":15})"));

    struct Case {
        Finish finish;
        const char* status;
        const char* reason;
    };
    // Length and content filter end the answer incomplete with a reason, while stop completes it
    // with null details.
    for (const Case& c :
         {Case{Finish::length, "incomplete", "max_output_tokens"},
          Case{Finish::contentFilter, "incomplete", "content_filter"}, Case{Finish::stop, "completed", ""}}) {
        SCOPED_TRACE(c.status + std::string(" ") + c.reason);
        Answer cut;
        cut.parts = {textPart("par")};
        cut.finish = c.finish;
        auto v = bj::parse(encodeAnswer(cut, fixedInfo())).as_object();
        EXPECT_EQ(v.at("status"), c.status);
        if (*c.reason) EXPECT_EQ(v.at("incomplete_details").at("reason"), c.reason);
        else EXPECT_TRUE(v.at("incomplete_details").is_null());
    }
}

// The events a stream encoder writes, parsed, with the grammar checked on the way: each
// event named as its type, sequence numbers 0, 1, 2, ...
std::vector<bj::object> parseEvents(const std::string& sse) {
    // Reads every event in one feed; feed returning false means the text broke the event grammar.
    std::vector<bj::object> out;
    EventReader reader;
    std::vector<EventReader::Event> evs;
    EXPECT_TRUE(reader.feed(sse, evs));
    for (const auto& e : evs) {
        auto v = bj::parse(e.data).as_object();
        EXPECT_EQ(v.at("type").as_string(), e.name);
        // Sequence numbers must count 0, 1, 2, ... across the whole stream with no gaps or
        // repeats.
        EXPECT_EQ(v.at("sequence_number").as_int64(), static_cast<std::int64_t>(out.size()));
        out.push_back(std::move(v));
    }
    return out;
}

// "type" or "type@output_index" for each event.
std::vector<std::string> shape(const std::vector<bj::object>& events) {
    // Events without an output_index, such as response.created, keep their bare type.
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string s(e.at("type").as_string());
        if (auto* i = e.if_contains("output_index")) s += "@" + std::to_string(i->as_int64());
        out.push_back(std::move(s));
    }
    return out;
}

// Builders for upstream deltas; tool deltas carry the upstream's call index, which the encoder
// maps to an output item.
Delta text(std::string t) { return Delta{.kind = Delta::Kind::text, .text = std::move(t)}; }
Delta reasoning(std::string t) { return Delta{.kind = Delta::Kind::reasoning, .text = std::move(t)}; }
Delta start(int i, std::string id, std::string name) {
    return Delta{.kind = Delta::Kind::toolStart, .index = i, .id = std::move(id), .name = std::move(name)};
}
Delta args(int i, std::string t) { return Delta{.kind = Delta::Kind::toolArgs, .text = std::move(t), .index = i}; }
Delta finish(Finish f) { return Delta{.kind = Delta::Kind::finish, .finish = f}; }
Delta usage(std::int64_t in, std::int64_t out) { return Delta{.kind = Delta::Kind::usage, .usage = {true, in, out}}; }
Delta boundary() { return Delta{.kind = Delta::Kind::boundary}; }

// Each row feeds one batch of deltas and then either ends or fails the stream; the expected shapes
// always begin with created and in_progress.
TEST(ResponsesStream, EventOrderAndIndices) {
    struct Case {
        const char* name;
        Deltas deltas;
        const char* breakWith;  // nullptr: the upstream ends normally
        std::vector<std::string> want;
    };
    const std::vector<std::string> opening = {"response.created", "response.in_progress"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = opening;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    // In the two-call row, both items open before any argument arrives, and their done events
    // close in index order once the finish delta comes. A reasoning item closes fully before the
    // text item opens at the next index. In the break row, the open call gets no done events and
    // response.failed follows directly.
    const Case cases[] = {
        {"text only",
         {text("Hel"), boundary(), text("lo"), boundary(), finish(Finish::stop), usage(3, 2), boundary()},
         nullptr,
         with({"response.output_item.added@0", "response.content_part.added@0", "response.output_text.delta@0",
               "response.output_text.delta@0", "response.output_text.done@0", "response.content_part.done@0",
               "response.output_item.done@0", "response.completed"})},
        {"one call",
         {start(0, "c1", "shell"), args(0, R"({"cmd":)"), boundary(), args(0, R"("ls"})"), boundary(),
          finish(Finish::toolCalls), boundary()},
         nullptr,
         with({"response.output_item.added@0", "response.function_call_arguments.delta@0",
               "response.function_call_arguments.delta@0", "response.function_call_arguments.done@0",
               "response.output_item.done@0", "response.completed"})},
        {"two parallel calls, arguments interleaved",
         {start(0, "c1", "shell"), start(1, "c2", "read"), boundary(), args(1, R"({"p":"a"})"), boundary(),
          args(0, R"({"cmd":"ls"})"), finish(Finish::toolCalls), boundary()},
         nullptr,
         with({"response.output_item.added@0", "response.output_item.added@1",
               "response.function_call_arguments.delta@1", "response.function_call_arguments.delta@0",
               "response.function_call_arguments.done@0", "response.output_item.done@0",
               "response.function_call_arguments.done@1", "response.output_item.done@1", "response.completed"})},
        {"reasoning then text",
         {reasoning("hmm"), boundary(), reasoning(" ok"), boundary(), text("Yes"), finish(Finish::stop), boundary()},
         nullptr,
         with({"response.output_item.added@0", "response.reasoning_summary_part.added@0",
               "response.reasoning_summary_text.delta@0", "response.reasoning_summary_text.delta@0",
               "response.reasoning_summary_text.done@0", "response.reasoning_summary_part.done@0",
               "response.output_item.done@0", "response.output_item.added@1", "response.content_part.added@1",
               "response.output_text.delta@1", "response.output_text.done@1", "response.content_part.done@1",
               "response.output_item.done@1", "response.completed"})},
        {"cut at the token limit",
         {text("par"), finish(Finish::length), boundary()},
         nullptr,
         with({"response.output_item.added@0", "response.content_part.added@0", "response.output_text.delta@0",
               "response.output_text.done@0", "response.content_part.done@0", "response.output_item.done@0",
               "response.incomplete"})},
        {"break midway",
         {text("par"), boundary(), start(0, "c1", "shell"), args(0, "{"), boundary()},
         "upstream gone",
         with({"response.output_item.added@0", "response.content_part.added@0", "response.output_text.delta@0",
               "response.output_text.done@0", "response.content_part.done@0", "response.output_item.done@0",
               "response.output_item.added@1", "response.function_call_arguments.delta@1", "response.failed"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = streamEncoder(fixedInfo());
        std::string out = encoder->encode(c.deltas);
        // The closing event is written once: a second end() yields an empty string, whether the
        // stream ended or failed.
        out += c.breakWith ? encoder->fail(c.breakWith) : encoder->end();
        EXPECT_EQ(encoder->end(), "");  // nothing after the last event
        auto events = parseEvents(out);
        EXPECT_EQ(shape(events), c.want);
        ASSERT_FALSE(events.empty());
        // The last event carries the full response object; on failure its status is failed and the
        // error message is the text passed to fail().
        const auto& last = events.back().at("response").as_object();
        EXPECT_EQ(last.at("id"), "resp_t");
        if (c.breakWith) {
            EXPECT_EQ(last.at("status"), "failed");
            EXPECT_EQ(last.at("error").at("message"), c.breakWith);
        }
    }
}

// Items carry the ids the encoder assigned and the argument text gathered from fragments, even
// when the two calls' fragments interleave.
TEST(ResponsesStream, ItemsCarryWhatTheDeltasSaid) {
    auto encoder = streamEncoder(fixedInfo());
    std::string out = encoder->encode({start(0, "c1", "shell"), start(1, "c2", "read"), args(1, R"({"p":)"),
                                       args(0, R"({"cmd":"ls"})"), args(1, R"("a"})"), usage(7, 3),
                                       finish(Finish::toolCalls), boundary()});
    out += encoder->end();
    auto events = parseEvents(out);
    // Announced in progress, with its own id and the upstream's call id.
    EXPECT_EQ(events[2].at("item"), bj::parse(R"({"id":"fc_1","type":"function_call","status":"in_progress",
        "arguments":"","call_id":"c1","name":"shell"})"));
    EXPECT_EQ(events[3].at("item").at("id"), "fc_2");
    std::map<std::string, std::string> doneArgs;
    for (const auto& e : events) {
        if (e.at("type") == "response.function_call_arguments.done") {
            doneArgs[std::string(e.at("item_id").as_string())] = e.at("arguments").as_string();
        }
    }
    // The fragments of call c2 arrive split around those of c1 and are still joined per call,
    // giving {"p":"a"}.
    EXPECT_EQ(doneArgs, (std::map<std::string, std::string>{{"fc_1", R"({"cmd":"ls"})"}, {"fc_2", R"({"p":"a"})"}}));
    const auto& completed = events.back().at("response");
    EXPECT_EQ(completed.at("status"), "completed");
    EXPECT_EQ(completed.at("output").as_array().size(), 2u);
    EXPECT_EQ(completed.at("output").at(1).at("arguments"), R"({"p":"a"})");
    // Total tokens are input plus output, 7 + 3 = 10.
    EXPECT_EQ(completed.at("usage").at("total_tokens"), 10);
    // The opening events carry the response in progress, without usage.
    EXPECT_EQ(events[0].at("response").at("status"), "in_progress");
    EXPECT_TRUE(events[0].at("response").at("usage").is_null());
}

// Upstream streams of both kinds, fed in pieces of every size, give the same client events.
TEST(ResponsesStream, UpstreamStreamsInAnySplit) {
    const std::string openaiStream =
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi \\u00e9\"}}]}\n\n"
        "data: "
        "{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":"
        "\"shell\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
        "data: "
        "{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]},"
        "\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n\n"
        "data: [DONE]\n\n";
    std::string whole;
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(step);
        auto decoder = openai::streamDecoder();
        auto encoder = streamEncoder(fixedInfo());
        std::string out;
        Deltas ds;
        const std::size_t n = step == 0 ? openaiStream.size() : step;
        for (std::size_t i = 0; i < openaiStream.size(); i += n) {
            // The delta list is cleared before each feed so that each batch goes to the encoder
            // exactly once.
            ds.clear();
            decoder->feed(std::string_view(openaiStream).substr(i, n), ds);
            out += encoder->encode(ds);
        }
        ds.clear();
        // end() flushes whatever the decoder still holds, and those deltas are encoded before the
        // closing event.
        decoder->end(ds);
        out += encoder->encode(ds) + encoder->end();
        if (whole.empty()) whole = out;
        EXPECT_EQ(out, whole);
    }
    auto events = parseEvents(whole);
    const auto& done = events.back().at("response");
    EXPECT_EQ(done.at("output").at(0).at("summary").at(0).at("text"), "hm");
    EXPECT_EQ(done.at("output").at(1).at("content").at(0).at("text"), "Hi \xc3\xa9");
    // The argument fragments {"a" and :1} from two upstream events are joined into one arguments
    // string.
    EXPECT_EQ(done.at("output").at(2).at("arguments"), R"({"a":1})");
    EXPECT_EQ(done.at("usage").at("input_tokens"), 4);
    EXPECT_EQ(done.at("output_text"), "Hi \xc3\xa9");  // what some SDK releases read
}

}  // namespace
}  // namespace ombrix::router::wire::responses
