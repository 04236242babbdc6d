// Checks shared by the fuzz targets: a failed invariant prints what broke and aborts, which
// libFuzzer records as a crash and the replay test reports as a failure.
#pragma once

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ombrix::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// Parses JSON the strict way: broken UTF-8 is refused, so anything that passes is what a
// client's own parser accepts.
inline std::optional<boost::json::value> strictParse(std::string_view text) {
    boost::system::error_code ec;
    boost::json::parse_options opt;
    opt.max_depth = 1024;
    auto v = boost::json::parse(text, ec, {}, opt);
    if (ec) return std::nullopt;
    return v;
}

// The writer escapes a broken byte as \ufffd but writes a real U+FFFD raw, so text written
// from a value that held broken bytes becomes raw U+FFFD once written again.
inline std::string rawReplacementChars(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text.substr(i + 1, 5) == "ufffd") {
                out += "\xef\xbf\xbd";
                i += 5;
            } else {
                out += text.substr(i, 2);
                ++i;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// True when `text` is exactly what our writer produces for its own value in map order:
// valid JSON, members sorted, numbers and strings in the writer's one form.
inline bool writtenByOurWriter(std::string_view text) {
    auto v = strictParse(text);
    return v && json::write(*v) == rawReplacementChars(text);
}

}  // namespace ombrix::fuzz
