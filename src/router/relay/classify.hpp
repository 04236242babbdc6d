// Whose fault an upstream answer is: the endpoint's (the request moves on to the next
// candidate and the endpoint is marked) or the request's own (the request ends with the
// upstream's status and reason), and how long a fault keeps the endpoint out.
//
// Pure functions over a status and the first bytes of a refused answer's body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::router {

// What the failover loop does with an upstream answer.
enum class Next { relay, nextCandidate, endWithStatus };

// How an endpoint at fault is held out of the candidate lists.
enum class Hold {
    none,            // not at fault
    transient,       // the failure streak and its cool-down
    keyRejected,     // the key is refused (revoked, out of credit, region): until the key changes, or an hour
    modelWithdrawn,  // the model is gone at the provider: until the next catalog applies, or six hours
};

inline constexpr std::int64_t kKeyRejectedSeconds = 3600;
inline constexpr std::int64_t kModelWithdrawnSeconds = 6 * 3600;
// The longest upstream message kept for a client's error or the admin page.
inline constexpr std::size_t kUpstreamMessageLimit = 2048;

struct Verdict {
    Next next = Next::relay;
    Hold hold = Hold::none;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// What a refused answer's body says: its message (bounded, for people) and the codes it
// names (OpenAI `code`/`type`, Anthropic `error.type`, Gemini `status`).
struct UpstreamError {
    std::string message;
    std::string code;    // the first code-like member found; "" when none
    std::string type;    // OpenAI `type` or Anthropic `error.type`; "" when none
    std::string status;  // Gemini `status`; "" when none

    // The most specific name the upstream gave its error: code, else type, else status.
    const std::string& name() const { return !code.empty() ? code : !type.empty() ? type : status; }
};
UpstreamError readUpstreamError(std::string_view body);

// Every upstream answer: `status` is nullopt when none arrived; `body` is the start of a
// refused answer's body (unread for statuses below 300).
Verdict classifyAnswer(std::optional<int> status, std::string_view body);

// A body form that names the endpoint's limits or a capability its model lacks, in the
// words real providers use. `code` matches a code, type or status exactly (any case);
// `phrase` matches inside the message (any case). Each row holds a body it recognises.
struct RecognisedForm {
    std::string_view code;
    std::string_view phrase;
    Hold hold;
    int exampleStatus;
    std::string_view example;
};
std::span<const RecognisedForm> recognisedForms();

// Ways an answer behind a 2xx turns out not to be one.
enum class Break {
    notAnAnswer,         // a whole body with no choices or candidates, or not JSON
    errorEvent,          // a stream whose event is an error
    empty,               // a stream that ends without an event
    endedBeforeContent,  // a stream that ends (or is cut) before any content
    endedWithoutFinish,  // a stream that ends cleanly without its protocol's finish
    cut,                 // the connection broke mid-stream
    lineTooLong,         // a line longer than the relay holds
    tooLarge,            // a whole answer larger than the writer may hold
};
struct BreakVerdict {
    bool failover = false;    // nothing reached the client: the next candidate answers
    bool errorEvent = false;  // the client's reply ends with its protocol's error event
    Hold hold = Hold::none;   // every break marks the endpoint
    friend bool operator==(const BreakVerdict&, const BreakVerdict&) = default;
};
BreakVerdict classifyBreak(Break b, bool clientHasBytes);

// The reason stored with a quarantine, and the seconds it lasts at most.
std::string_view holdReason(Hold h);
std::int64_t holdSeconds(Hold h);

}  // namespace ombrix::router
