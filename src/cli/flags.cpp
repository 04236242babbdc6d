// Option parsing with the dash syntax and messages that the command line promises.
#include "cli/flags.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace ombrix::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint32_t kRuneError = 0xfffd;

// Decodes one UTF-8 sequence at s[i]; a byte that does not start a valid sequence
// decodes as U+FFFD with width 1 (overlong forms, surrogates and > U+10FFFF included).
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // A continuation byte has the top bits 10; an index past the end counts as missing, so a
    // sequence cut off at the string's end falls to U+FFFD.
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
    unsigned c = b(i);
    if (c < 0x80) return {c, 1};
    // Lead bytes 0xc0 and 0xc1 could only encode values below 0x80, so the two-byte range starts
    // at 0xc2.
    if (c >= 0xc2 && c <= 0xdf && cont(i + 1)) return {(c & 0x1f) << 6 | (b(i + 1) & 0x3f), 2};
    if (c >= 0xe0 && c <= 0xef && cont(i + 1) && cont(i + 2)) {
        std::uint32_t r = (c & 0x0f) << 12 | (b(i + 1) & 0x3f) << 6 | (b(i + 2) & 0x3f);
        // Example: E2 80 8B decodes to 0x200b and is kept; ED A0 80 gives 0xd800, a surrogate, and
        // E0 80 80 gives 0, an overlong form, so both are refused.
        if (r >= 0x800 && (r < 0xd800 || r > 0xdfff)) return {r, 3};
    }
    if (c >= 0xf0 && c <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        std::uint32_t r = (c & 0x07) << 18 | (b(i + 1) & 0x3f) << 12 | (b(i + 2) & 0x3f) << 6 | (b(i + 3) & 0x3f);
        // Lead bytes up to 0xf4 still allow values above U+10FFFF (F4 90 80 80 gives 0x110000), so
        // the value itself is checked too.
        if (r >= 0x10000 && r <= 0x10ffff) return {r, 4};
    }
    return {kRuneError, 1};
}

// Visible characters: letters, marks, numbers, punctuation, symbols and the ASCII blank.
// Without the full Unicode tables, the invisible classes are listed: controls, spaces and
// separators other than U+0020, format characters, private use and noncharacters.
// Unassigned code points count as visible.
bool isVisible(std::uint32_t r) {
    if (r < 0x80) return r >= 0x20 && r != 0x7f;
    if (r < 0xa0) return false;
    if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
    static constexpr std::pair<std::uint32_t, std::uint32_t> kInvisible[] = {
        {0x00a0, 0x00a0},   {0x00ad, 0x00ad},    {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
        {0x070f, 0x070f},   {0x0890, 0x0891},    {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},
        {0x2000, 0x200f},   {0x2028, 0x202f},    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
        {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
    };
    // A linear scan over 27 ranges; a code point inside any of them is invisible.
    return std::none_of(std::begin(kInvisible), std::end(kInvisible),
                        [r](const auto& range) { return r >= range.first && r <= range.second; });
}

// Writes the low `digits` nibbles of `v`, most significant first; higher bits are dropped.
// Example: v = 0x1b with 4 digits gives "001b".
void appendHexDigits(std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

bool isUnderscorePlacementValid(std::string_view s) {
    // Separators only between digits, or between a base prefix and a digit.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    bool hex = false;
    // The prefix counts as a digit, so "0x_ff" is accepted; the letters a to f count as digits
    // only after 0x.
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

Error parseError() { return makeError("parse error"); }
Error rangeError() { return makeError("value out of range"); }

// Unsigned magnitude in the base its prefix selects; an overflow is reported as soon as
// it happens, before any later bad character.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
    if (s.empty()) return parseError();
    const std::string_view whole = s;
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    std::uint64_t base = 10;
    // A leading 0 selects a base. 0b, 0o and 0x need at least one more character; otherwise the 0
    // alone makes the rest octal. So "0" is octal zero, and "0x" fails because 'x' is no octal
    // digit.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
        else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
    }
    // Any n at or above cutoff overflows when multiplied by base. Example for base 10: cutoff is
    // 1844674407370955162, and that times 10 exceeds UINT64_MAX (18446744073709551615).
    const std::uint64_t cutoff = UINT64_MAX / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        std::uint64_t d;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'z') d = static_cast<std::uint64_t>(lower(c) - 'a' + 10);
        else return parseError();
        if (d >= base) return parseError();
        if (n >= cutoff) return rangeError();
        n *= base;
        std::uint64_t next = n + d;
        if (next < n) return rangeError();
        n = next;
    }
    // Separators are skipped in the value and checked only at the end, against the text with its
    // prefix, so a bad character or an overflow is reported first.
    if (underscores && !isUnderscorePlacementValid(whole)) return parseError();
    return n;
}

// The word shown after the option name in the listing; flags get none, so "-open" stands alone.
std::string typeWord(OptionType t) {
    switch (t) {
    case OptionType::text: return "string";
    case OptionType::number: return "int";
    case OptionType::flag: return "";
    }
    return "";
}

// Defaults equal to the type's zero value stay out of the listing; the text is compared as
// written, so a number default of "00" would still be shown.
bool isZeroDefault(const Option& o) {
    switch (o.type) {
    case OptionType::text: return o.defaultValue.empty();
    case OptionType::number: return o.defaultValue == "0";
    case OptionType::flag: return o.defaultValue == "false";
    }
    return true;
}

const Option* findOption(const OptionSet& set, std::string_view name) {
    for (const auto& o : set.options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

ParseOutcome failure(const OptionSet& set, std::string line) {
    return {ParseStatus::error, line + "\n" + optionListing(set)};
}

}  // namespace

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [r, width] = decodeRune(s, i);
        // Only a broken byte decodes as U+FFFD with width 1; a real U+FFFD in the input has width
        // 3 and is copied through. Each broken byte is escaped on its own, so the bytes ff fe
        // become \xff\xfe.
        if (width == 1 && r == kRuneError) {
            out += "\\x";
            appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isVisible(r)) {
            out.append(s.substr(i, width));
        } else {
            switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < 0x20 || r == 0x7f) {
                    out += "\\x";
                    appendHexDigits(out, r, 2);
                } else if (r < 0x10000) {
                    out += "\\u";
                    appendHexDigits(out, r, 4);
                } else {
                    out += "\\U";
                    appendHexDigits(out, r, 8);
                }
            }
        }
        i += width;
    }
    out += '"';
    return out;
}

Result<std::int64_t> parseWholeNumber(std::string_view s) {
    // Empty text or a sign alone is a parse error; the sign is removed here, so parseMagnitude
    // never sees it.
    if (s.empty()) return parseError();
    bool negative = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    auto magnitude = parseMagnitude(s);
    if (!magnitude) return magnitude.error();
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    // Positive values stop at 2^63 − 1 and negative ones at −2^63, so "-0x8000000000000000" is
    // accepted while "0x8000000000000000" is out of range.
    if (!negative && *magnitude >= kLimit) return rangeError();
    if (negative && *magnitude > kLimit) return rangeError();
    if (negative) return static_cast<std::int64_t>(0 - *magnitude);  // two's complement covers INT64_MIN
    return static_cast<std::int64_t>(*magnitude);
}

Result<bool> parseFlagValue(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
    if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
    return parseError();
}

std::string optionListing(const OptionSet& set) {
    std::vector<const Option*> sorted;
    for (const auto& o : set.options) sorted.push_back(&o);
    std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

    std::string out = fmt::format("Usage of {}:\n", set.name);
    for (const Option* o : sorted) {
        std::string line = "  -" + o->name;
        if (auto word = typeWord(o->type); !word.empty()) line += " " + word;
        // A one-letter flag keeps its help on the same line.
        if (line.size() <= 4) line += "\t";
        else line += "\n    \t";
        for (char c : o->help) {
            if (c == '\n') line += "\n    \t";
            else line += c;
        }
        // Secret options never show a default, even a non-empty one; text defaults are quoted, so
        // ":8400" appears as (default ":8400").
        if (!o->secret && !isZeroDefault(*o)) {
            if (o->type == OptionType::text) line += fmt::format(" (default {})", quoteText(o->defaultValue));
            else line += fmt::format(" (default {})", o->defaultValue);
        }
        out += line;
        out += '\n';
    }
    return out;
}

ParseOutcome parseOptions(const OptionSet& set, std::span<const std::string> args) {
    // Every default is stored before any argument, so an option missing from `args` still leaves
    // its record filled; a value given later overwrites it.
    for (const auto& o : set.options) {
        // Defaults are fixed when the program is built; one that is refused is a defect.
        if (auto refused = o.set(o.defaultValue)) {
            throw std::logic_error(fmt::format("default of -{}: {}", o.name, *refused));
        }
    }

    std::vector<ArgSpan> secrets;
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string& arg = args[next];
        // A lone "-" or any argument that does not start with '-' ends parsing; it and everything
        // after it are ignored, and the status stays ok.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(set, "bad flag syntax: " + arg);
        }
        ++next;

        std::optional<std::string_view> value;
        ArgSpan where{next - 1, 0};
        // The search starts at 1 because name[0] is already known not to be '='. Example:
        // "--hub=x" gives name "hub", value "x" and offset 2 + 3 + 1 = 6.
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            where.offset = dashes + eq + 1;
        }

        const Option* option = findOption(set, name);
        if (!option) {
            // "help" and "h" are answered only when the set defines no option of that name, since
            // the lookup comes first.
            if (name == "help" || name == "h") return {ParseStatus::help, optionListing(set)};
            return failure(set, fmt::format("flag provided but not defined: -{}", name));
        }

        if (option->type == OptionType::flag) {
            // A flag's value only ever comes after "=": the next argument is not its value.
            std::string_view text = value.value_or("true");
            if (auto refused = option->set(text)) {
                return failure(set,
                               fmt::format("invalid boolean value {} for -{}: {}", quoteText(text), name, *refused));
            }
            continue;
        }

        // A separate value is taken whatever it looks like, so "-addr -db" stores "-db" as the
        // address; the span then points at that argument with offset 0.
        if (!value && next < args.size()) {
            where = ArgSpan{next, 0};
            value = args[next++];
        }
        if (!value) return failure(set, fmt::format("flag needs an argument: -{}", name));
        // A refused value stops parsing with an error, but the values stored by earlier options
        // stay in their records.
        if (auto refused = option->set(*value)) {
            return failure(set, fmt::format("invalid value {} for flag -{}: {}", quoteText(*value), name, *refused));
        }
        if (option->secret) secrets.push_back(where);
    }
    return {ParseStatus::ok, "", std::move(secrets)};
}

}  // namespace ombrix::cli
