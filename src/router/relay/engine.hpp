// The relay engine: walks the candidates of a model, sends the request to each in turn,
// fails over on overload or breakage, and hands the first good answer to a response writer.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/client.hpp"
#include "net/exchange.hpp"
#include "router/relay/select.hpp"
#include "router/relay/classify.hpp"
#include "router/state/router_state.hpp"
#include "router/wire/chat.hpp"

namespace ombrix::router {

// What a response writer reports: whether the answer was relayed to its end, and the
// token counts it saw in the answer's usage (0 when it carried none).
struct WriteOutcome {
    bool ok = false;
    // The answer was larger than the writer may hold whole. Set only before anything was
    // written to the client: the relay counts the candidate as failed and tries the next.
    bool tooLarge = false;
    std::int64_t tokensIn = 0;
    std::int64_t tokensOut = 0;
    // Nothing reached the client and the answer turned out unusable (an error event or an
    // empty stream behind a 200): the next candidate may answer instead.
    bool retry = false;
    // The upstream broke after the client had bytes (a cut connection, a malformed or
    // error event, a line too long, an end without the protocol's finish): the client's
    // reply ends with its protocol's error, and the endpoint counts as failed like one
    // that broke before answering.
    bool broken = false;
    // With `retry` or `broken`: what was wrong, for the log and the client's error.
    std::string why{};
};

// Writes the whole reply for an upstream answer. Called at most once per relay. A plain
// function pointer: the writers keep no state, and nothing non-trivial rides through co_await.
// `maxWhole`: the largest answer body the writer may read whole (see readWhole).
using ResponseWriter = net::awaitable<WriteOutcome> (*)(net::Exchange&, net::Response&, const Upstream&,
                                                        std::size_t maxWhole);

struct RelayResult {
    Upstream up;  // the candidate that answered or refused; empty when none
    int status = 0;
    std::optional<std::string> error;  // none on success
    std::int64_t retryAfter = 0;       // > 0: seconds for the answer's Retry-After
    // The refusing upstream's own code (OpenAI `code`/`type`, Anthropic `error.type`,
    // Gemini `status`) for the client's error; "" when it named none.
    std::string upstreamCode{};
    // No endpoint serves the model at all (nothing was tried).
    bool unrouted = false;
    // What the relay counted, for RouterState::settle() (with the log row where one is kept).
    Settlement settlement{};
};

// The reading of an OpenAI-style whole answer that the relay does anyway: whether it is
// an answer (an object with a `choices` list), and its usage.
struct AnswerScan {
    bool answer = false;
    std::optional<std::pair<std::int64_t, std::int64_t>> usage;
};
AnswerScan scanOpenAIAnswer(std::string_view json);

// The upstream request for a candidate; fails only when the address cannot be parsed.
Result<net::ClientRequest> buildUpstreamRequest(std::string_view chatBody, bool stream, const Upstream& up);
// The same with the body already parsed (nullopt when it is not a JSON object). With a
// conversation, the upstream body is encoded from it and the chat body is not read. A
// conversation this upstream's kind cannot be given (see wire::openai::unsendable) fails
// with Errc::badRequest. `dropped`, when given, is set to the X-Ombrix-Dropped header: what
// of the request this upstream cannot be given and is left out (empty for nothing).
Result<net::ClientRequest> buildUpstreamRequest(std::string_view chatBody,
                                                const std::optional<boost::json::object>& parsed, bool stream,
                                                const Upstream& up, const wire::Request* conversation = nullptr,
                                                std::string* dropped = nullptr);

// Response writers.
net::awaitable<WriteOutcome> writeJSONAnswer(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                             std::size_t maxWhole);
net::awaitable<WriteOutcome> writeEventStream(net::Exchange& ex, net::Response& answer, const Upstream& up,
                                              std::size_t maxWhole);

// The whole answer body for a writer that converts it, when it is at most `limit` bytes.
// nullopt when reading failed, or when the body is larger (then `out.tooLarge` is set).
net::awaitable<std::optional<std::string>> readWhole(net::Response& answer, std::size_t limit, WriteOutcome& out);

// Splits a byte stream into lines: "\n" ends a line, a "\r" before it is dropped, and a
// final line without an end counts. A line longer than `maxLine` is an error.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLine = 1024 * 1024) : maxLine_(maxLine) {}
    // Adds bytes and hands each complete line to `onLine` as a view that is valid during the
    // call (a line that arrived whole is not copied). False once a line is too long.
    template <class OnLine>
    bool each(std::string_view data, OnLine&& onLine);
    // The last line without an end, if any.
    std::optional<std::string> finish();

private:
    std::size_t maxLine_;
    std::string partial_;
};

template <class OnLine>
bool LineSplitter::each(std::string_view data, OnLine&& onLine) {
    while (!data.empty()) {
        auto nl = data.find('\n');
        if (nl == std::string_view::npos) {
            partial_.append(data);
            // A "\r" at the end may be the first half of "\r\n", which does not count.
            return partial_.size() <= maxLine_ || (partial_.size() == maxLine_ + 1 && partial_.back() == '\r');
        }
        std::string_view line = data.substr(0, nl);
        data.remove_prefix(nl + 1);
        if (!partial_.empty()) {
            partial_.append(line);
            line = partial_;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > maxLine_) return false;
        onLine(line);
        partial_.clear();
    }
    return true;
}

// Usage of an OpenAI-style answer or chunk ({"usage": {"prompt_tokens", "completion_tokens"}})
// or a Gemini answer ({"usageMetadata": {"promptTokenCount", "candidatesTokenCount"}}, its
// thoughtsTokenCount counted as output, as the Gemini codec reads it).
std::optional<std::pair<std::int64_t, std::int64_t>> usageOf(std::string_view json);

}  // namespace ombrix::router
