// Percent-decoding of URL paths, queries, form bodies and cookie values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::net {

// The decoded text, or nothing when an escape is cut short or holds a non-hex digit.
std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusAsSpace);

// The decoded text, where a '%' that starts no valid escape stands for itself: request
// targets arrive as the client wrote them, and a stray '%' must not lose the request.
std::string percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace ombrix::net
