// Option sets: the dash syntax, the exact error lines and the option listing that users of
// both roles see. Pure functions over argument vectors; nothing here prints or exits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ombrix::cli {

enum class OptionType { text, number, flag };

struct Option {
    std::string name;
    OptionType type = OptionType::text;
    std::string defaultValue;  // as it would be typed; stored through `set` before parsing
    std::string help;
    bool secret = false;  // the listing never shows its default
    // Stores a value; returns the reason when the value is refused ("parse error", ...).
    std::function<std::optional<std::string>(std::string_view)> set;
};

struct OptionSet {
    std::string name;  // "router", "hub": shown as "Usage of <name>:"
    std::vector<Option> options;
};

enum class ParseStatus { ok, help, error };

// Where an option's value sits in the argument list: the argument's index and the byte at
// which the value starts (after the "=" of "-name=value", 0 for a value of its own).
struct ArgSpan {
    std::size_t index = 0;
    std::size_t offset = 0;
    bool operator==(const ArgSpan&) const = default;
};

struct ParseOutcome {
    ParseStatus status = ParseStatus::ok;
    std::string diagnostics;  // for standard error: the error line and/or the listing
    // With ParseStatus::ok: every value given to a secret option, in argument order, so the
    // caller can blank it out of the process's visible command line.
    std::vector<ArgSpan> secretValues{};
};

// Applies every default, then the options in `args` (the arguments after the role word).
// Parsing stops at the first non-option or after a lone "--"; what follows is ignored.
ParseOutcome parseOptions(const OptionSet& set, std::span<const std::string> args);

// "Usage of <name>:" and one entry per option in byte order of the names.
std::string optionListing(const OptionSet& set);

// Whole numbers with optional sign, 0x/0o/0b or leading-0 octal prefixes and digit
// separators; errors read "parse error" or "value out of range".
Result<std::int64_t> parseWholeNumber(std::string_view s);
// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False; otherwise "parse error".
Result<bool> parseFlagValue(std::string_view s);

// Double-quoted text for messages: \" \\ \a \b \f \n \r \t \v, other controls and broken
// UTF-8 bytes as \xNN, invisible characters as \uNNNN or \UNNNNNNNN, the rest unchanged.
std::string quoteText(std::string_view s);

}  // namespace ombrix::cli
