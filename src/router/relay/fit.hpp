// Which candidates can serve a request at all: the capabilities a request uses (tool
// definitions or results, images, audio) against those its model's catalog entry lists,
// and the request's size (estimated input plus requested output) against the model's
// context window. The router applies this to the candidates it picks itself (the auto
// chain, an alias's model); a model the client names is tried as named.
//
// Pure functions over plain data; any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/relay/select.hpp"
#include "router/wire/chat.hpp"

namespace ombrix::router {

// The capabilities named in a catalog entry's stored list: JSON list text
// (["tools","vision"]) or comma text ("tools, vision"); unknown names are ignored.
unsigned capabilitiesOf(std::string_view stored);
// Every capability word of a stored list, in its order, for showing to clients: the strings
// of a JSON list, or the words of comma text. Absent for an empty text or JSON null (the
// catalog has no list for the model).
std::optional<std::vector<std::string>> capabilityNames(std::string_view stored);

// What a request needs of a model.
struct Needs {
    unsigned capabilities = 0;
    std::int64_t inputTokens = 0;   // the count_tokens estimate
    std::int64_t outputTokens = 0;  // what the client asked for at most (0: nothing said)
    friend bool operator==(const Needs&, const Needs&) = default;
};
Needs needsOf(const wire::Request& req);
// An OpenAI chat body as parsed, read without decoding a conversation: tools, functions or
// tool messages, image_url and input_audio parts, audio output, and an estimate of the
// tokens of its texts in the manner of wire::estimateTokens.
Needs needsOf(const boost::json::object& chat);

// True when the candidate's model has every capability needed and a context window
// (0: unknown, which fits) that holds the input and the output the relay will ask of it
// (the request's, held at the model's output limit).
bool fits(const Upstream& up, const Needs& needs);

// The refusal when no candidate that could be sent to fits: names what was needed.
std::string unfitMessage(const Needs& needs);

// A candidate that a request can be sent to: one with a key, or a kind that needs none.
bool sendable(const Upstream& up);

}  // namespace ombrix::router
