// The OpenAI Responses API codec, client side only: a stateless request (the whole
// conversation in `input`) decoded into the conversation model, and the answer encoded as a
// `response` object or as the Responses event stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "router/wire/chat.hpp"
#include "router/wire/codecs.hpp"

namespace ombrix::router::wire::responses {

struct Decoded {
    Request request;
    // Tool types offered that no upstream can run (web_search, file_search, ...), each once,
    // in the order offered; they are left out of the request. Their header() is the
    // X-Ombrix-Dropped-Tools header.
    DroppedNames droppedTools;
};

// A refused request, in the parts of the Responses error shape.
struct RequestError {
    std::string message;
    std::string param;  // empty: null
    std::string code;   // empty: null
};

using DecodeResult = std::variant<Decoded, RequestError>;
// The JSON text of an output item the router returned earlier, by its id; nullopt when it
// is not (or no longer) known.
using ItemLookup = std::function<std::optional<std::string>(std::string_view id)>;
// An `item_reference` in `input` is expanded to the item `lookup` gives; an id it does not
// know (or any reference without a lookup) is refused naming the id.
DecodeResult decodeRequest(std::string_view body, const ItemLookup& lookup = {});

// {"error":{"message","type","param","code"}}; empty param and code are written as null.
std::string errorBody(std::string_view message, std::string_view type, std::string_view param = {},
                      std::string_view code = {});

// What names one answer: its id ("resp_" and a random part), the model it reports, its
// creation time, and where the ids of its output items come from.
struct AnswerInfo {
    std::string id;
    std::string model;
    std::int64_t createdAt = 0;
    IdSource itemIds;  // gives the random part; items prefix "msg_", "fc_", "rs_"
    // Told each output item of a completed answer (its id and JSON text), so a later request
    // can refer to it; may be empty.
    std::function<void(std::string id, std::string item)> keep;
};
// AnswerInfo with fresh random ids.
AnswerInfo freshInfo(std::string model, std::int64_t createdAt);

std::string encodeAnswer(const Answer& a, const AnswerInfo& info);

// The event stream of one answer: response.created and response.in_progress first, each
// output item announced (response.output_item.added) with its own output_index before its
// deltas, items closed in output order, then response.completed (or response.incomplete
// for an answer cut at the token limit or by a filter). `fail` ends a broken stream with
// response.failed.
std::unique_ptr<StreamEncoder> streamEncoder(AnswerInfo info);

}  // namespace ombrix::router::wire::responses
