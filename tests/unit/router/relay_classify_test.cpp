// Whose fault an upstream answer is: status × body → next candidate or end, and how long the
// endpoint stays out; with the error bodies providers document.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "router/relay/classify.hpp"

namespace ombrix::router {
namespace {

// Expected verdicts pair what happens next with how long the endpoint is held. relay passes the
// answer on and endWithStatus finishes the request with the upstream's status. The three
// nextCandidate verdicts differ only in their hold.
constexpr Verdict kRelay{Next::relay, Hold::none};
constexpr Verdict kEnd{Next::endWithStatus, Hold::none};
constexpr Verdict kTransient{Next::nextCandidate, Hold::transient};
constexpr Verdict kKey{Next::nextCandidate, Hold::keyRejected};
constexpr Verdict kModel{Next::nextCandidate, Hold::modelWithdrawn};

// Status alone decides most rows. No answer, redirects (never followed), 429 and 5xx move on as
// transient. 401, 402 and 403 blame the key, and 404 and 410 blame the model even without a body.
// 400 and 422 move on only when the body matches a recognised limit, model or key message.
// Otherwise, even for text that is not JSON, they end, as 409 and 499 always do.
TEST(ClassifyAnswer, StatusAndBody) {
    struct Case {
        const char* name;
        std::optional<int> status;
        std::string body;
        Verdict want;
    };
    // The per-provider plain-fault rows show that invalid_request_error or INVALID_ARGUMENT alone
    // does not move on; the message must match a form. The array-wrapped row shows that an error
    // object inside a one-element list is still read.
    const Case cases[] = {
        {"no answer", std::nullopt, "", kTransient},
        {"200", 200, "", kRelay},
        {"204", 204, "", kRelay},
        {"301: relayed requests follow no redirect", 301, "", kTransient},
        {"307 toward the router's own admin API", 307, "", kTransient},
        {"429", 429,
         R"({"error":{"message":"Rate limit reached for model","type":"tokens","code":"rate_limit_exceeded"}})",
         kTransient},
        {"500", 500, "<html>Internal Server Error</html>", kTransient},
        {"529 Anthropic overloaded", 529,
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", kTransient},
        {"401 OpenAI invalid key", 401,
         R"({"error":{"message":"Incorrect API key provided: sk-abc. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
         kKey},
        {"401 Anthropic", 401,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", kKey},
        {"402 OpenRouter credits", 402,
         R"({"error":{"message":"Insufficient credits. Add more using https://openrouter.ai/credits","code":402}})",
         kKey},
        {"403 Gemini permission", 403,
         R"({"error":{"code":403,"message":"Method doesn't allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.","status":"PERMISSION_DENIED"}})",
         kKey},
        {"404 Gemini model gone", 404,
         R"({"error":{"code":404,"message":"models/gemini-pro is not found for API version v1beta, or is not supported for generateContent. Call ListModels to see the list of available models and their supported methods.","status":"NOT_FOUND"}})",
         kModel},
        {"404 without a body", 404, "", kModel},
        {"410", 410, "Gone", kModel},
        {"413 from a proxy in front", 413, "<html><body>413 Request Entity Too Large</body></html>", kTransient},
        {"400 context length (OpenAI)", 400,
         R"({"error":{"message":"This model's maximum context length is 4097 tokens. However, you requested 5000 tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
         kTransient},
        {"400 model not found (Groq)", 400,
         R"({"error":{"message":"The model `llama2-70b-4096` does not exist or you do not have access to it.","type":"invalid_request_error","code":"model_not_found"}})",
         kModel},
        {"400 Gemini invalid key", 400,
         R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
         kKey},
        {"400 Gemini array-wrapped token limit", 400,
         R"([{"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}}])",
         kTransient},
        {"400 plain request fault (OpenAI)", 400,
         R"({"error":{"message":"'messages' is a required property","type":"invalid_request_error","param":null,"code":null}})",
         kEnd},
        {"400 plain request fault (Gemini)", 400,
         R"({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}})",
         kEnd},
        {"400 plain request fault (Anthropic)", 400,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: roles must alternate between \"user\" and \"assistant\""}})",
         kEnd},
        {"400 not JSON", 400, "Bad Request", kEnd},
        {"422 validation without a limit", 422,
         R"({"detail":[{"loc":["body","messages"],"msg":"field required","type":"value_error.missing"}]})", kEnd},
        {"409", 409, R"({"error":{"message":"conflict"}})", kEnd},
        {"499", 499, "", kEnd},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets every row run after a failure, and the trace names the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyAnswer(c.status, c.body), c.want);
    }
}

// Every recognised form, with its example as the provider sends it: the endpoint's fault,
// with the row's hold; the same message under a status that ends a request on its own
// words (409) still ends it, so the forms only widen 400, 413 and 422.
TEST(ClassifyAnswer, EveryRecognisedFormMovesOn) {
    // Without this check an empty list would let the loop pass without testing anything.
    ASSERT_FALSE(recognisedForms().empty());
    for (const auto& f : recognisedForms()) {
        SCOPED_TRACE(std::string(f.code) + std::string(f.phrase));
        // The hold comes from the form's own entry, so one loop covers transient, key and model
        // forms alike.
        EXPECT_EQ(classifyAnswer(f.exampleStatus, f.example), (Verdict{Next::nextCandidate, f.hold}));
        EXPECT_EQ(classifyAnswer(409, f.example), kEnd);
        const UpstreamError said = readUpstreamError(f.example);
        EXPECT_FALSE(said.message.empty());
        // A '{' here means the whole JSON body came back instead of the extracted message text.
        EXPECT_EQ(said.message.find('{'), std::string::npos) << "the message, not the body: " << said.message;
    }
}

// Absent fields come back empty, and so does a null code. A numeric code becomes its decimal text,
// so 404 gives "404". A non-JSON body becomes its own text, trimmed of surrounding spaces and line
// ends.
TEST(ReadUpstreamError, MessageAndCodes) {
    struct Case {
        const char* name;
        std::string body;
        std::string message, code, type, status;
    };
    const Case cases[] = {
        {"OpenAI",
         R"({"error":{"message":"m1","type":"invalid_request_error","param":null,"code":"context_length_exceeded"}})",
         "m1", "context_length_exceeded", "invalid_request_error", ""},
        {"Anthropic", R"({"type":"error","error":{"type":"not_found_error","message":"model: x"}})", "model: x", "",
         "not_found_error", ""},
        {"Gemini", R"({"error":{"code":404,"message":"gone","status":"NOT_FOUND"}})", "gone", "404", "", "NOT_FOUND"},
        {"Mistral, top level", R"({"object":"error","message":"too large","type":"invalid_request_error","code":null})",
         "too large", "", "invalid_request_error", ""},
        {"error as text", R"({"error":"model not loaded"})", "model not loaded", "", "", ""},
        {"FastAPI detail", R"({"detail":"Not authenticated"})", "Not authenticated", "", "", ""},
        {"not JSON: the text, trimmed", "\n <html>502 Bad Gateway</html>\r\n", "<html>502 Bad Gateway</html>", "", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpstreamError e = readUpstreamError(c.body);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.status, c.status);
    }
    // Bounded, and never cut inside a UTF-8 sequence.
    std::string huge;
    // Each é is two bytes in UTF-8, so this is 6000 bytes. The result is cut to at most
    // kUpstreamMessageLimit bytes, then the three-byte ellipsis is appended.
    for (int i = 0; i < 3000; ++i) huge += "é";
    const UpstreamError e = readUpstreamError(huge);
    EXPECT_LE(e.message.size(), kUpstreamMessageLimit + 3);
    EXPECT_EQ(e.message.substr(e.message.size() - 3), "…");
    EXPECT_EQ(e.message.substr(0, 2), "é");
    // Only whole two-byte characters stay before the ellipsis, so that part has an even byte
    // count; a cut inside a character would leave it odd.
    EXPECT_EQ((e.message.size() - 3) % 2, 0u);
}

// Every break kind gets the same verdict, so only the moment matters. Before the first byte the
// first flag is set, after it the second. The hold is always transient, never a key or model hold.
TEST(ClassifyBreak, BeforeAndAfterTheFirstByte) {
    for (Break b : {Break::notAnAnswer, Break::errorEvent, Break::empty, Break::endedBeforeContent,
                    Break::endedWithoutFinish, Break::cut, Break::lineTooLong, Break::tooLarge}) {
        // Break has no printable name, so the trace shows its number.
        SCOPED_TRACE(static_cast<int>(b));
        EXPECT_EQ(classifyBreak(b, false), (BreakVerdict{true, false, Hold::transient}));
        EXPECT_EQ(classifyBreak(b, true), (BreakVerdict{false, true, Hold::transient}));
    }
}

// Only the two long holds carry a reason and a length: one hour for a rejected key, 6 × 3600 =
// 21600 s for a withdrawn model. Transient gives an empty reason and 0 seconds.
TEST(HoldReason, LongHoldsSayWhy) {
    EXPECT_EQ(holdReason(Hold::keyRejected), "key_rejected");
    EXPECT_EQ(holdSeconds(Hold::keyRejected), 3600);
    EXPECT_EQ(holdReason(Hold::modelWithdrawn), "model_withdrawn");
    EXPECT_EQ(holdSeconds(Hold::modelWithdrawn), 6 * 3600);
    EXPECT_EQ(holdReason(Hold::transient), "");
    EXPECT_EQ(holdSeconds(Hold::transient), 0);
}

}  // namespace
}  // namespace ombrix::router
