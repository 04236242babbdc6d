#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace ombrix::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xf];
    out += kHex[(cp >> 8) & 0xf];
    out += kHex[(cp >> 4) & 0xf];
    out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) return 1;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms.
    if (c >= 0xc2 && c <= 0xdf) {
        return (n >= 2 && (b(i + 1) & 0xc0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xe0 && c <= 0xef) {
        if (n < 3) return 0;
        unsigned c1 = b(i + 1);
        if ((c1 & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80) return 0;
        if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
        if (c == 0xed && c1 >= 0xa0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        if (n < 4) return 0;
        unsigned c1 = b(i + 1);
        if ((c1 & 0xc0) != 0x80 || (b(i + 2) & 0xc0) != 0x80 || (b(i + 3) & 0xc0) != 0x80) return 0;
        if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xf4 && c1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // Lone continuation bytes 0x80 to 0xbf and lead bytes 0xf5 to 0xff end here as invalid.
    return 0;
}

struct Member {
    std::string_view key;
    const boost::json::value* value;
};
// Most objects have few members: their list lives on the stack.
using MemberList = boost::container::small_vector<Member, 16>;

void writeValue(std::string& out, const boost::json::value& v, bool sortKeys);

void writeMembers(std::string& out, MemberList& members, bool sortKeys) {
    if (sortKeys) {
        // Keys compare with string_view ordering. Both sorts are stable, so equal keys keep their
        // input order.
        auto byKey = [](const Member& a, const Member& b) { return a.key < b.key; };
        if (members.size() <= 16) {
            // Insertion sort: stable, and unlike std::stable_sort it takes no buffer from the heap.
            for (std::size_t i = 1; i < members.size(); ++i) {
                for (std::size_t j = i; j > 0 && byKey(members[j], members[j - 1]); --j)
                    std::swap(members[j], members[j - 1]);
            }
        } else {
            std::stable_sort(members.begin(), members.end(), byKey);
        }
    }
    out += '{';
    bool first = true;
    for (const auto& m : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, m.key);
        out += ':';
        writeValue(out, *m.value, sortKeys);
    }
    out += '}';
}

// Recursion depth follows the value's nesting. Values parsed in this file are limited to 256
// levels by parseWith.
void writeValue(std::string& out, const boost::json::value& v, bool sortKeys) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    // Integers keep every digit in both forms: a client's seed or id past 2^53 must reach
    // the upstream as it was sent, not rounded to the nearest double.
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: appendDouble(out, v.get_double()); return;
    case boost::json::kind::string: appendString(out, v.get_string()); return;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            writeValue(out, e, sortKeys);
        }
        out += ']';
        return;
    }
    case boost::json::kind::object: {
        MemberList members;
        // Keys and values are borrowed from v by pointer, so the list must not outlive it.
        for (const auto& kv : v.get_object()) members.push_back({kv.key(), &kv.value()});
        writeMembers(out, members, sortKeys);
        return;
    }
    }
}

}  // namespace

namespace {
// ASCII that is copied as it is: printable and not one of the characters escaped above.
constexpr auto kPlain = [] {
    // Bytes 0x20 to 0x7f start as plain, then the five characters with their own escapes are
    // cleared. Controls and every byte from 0x80 up stay false and take the slower path below.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
    return t;
}();
}  // namespace

void appendString(std::string& out, std::string_view s) {
    // This reserve is only a lower bound, since each escape grows the output past it.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Text is mostly plain: copy runs of it at once rather than byte by byte.
        std::size_t end = i;
        while (end < s.size() && kPlain[static_cast<unsigned char>(s[end])]) ++end;
        if (end > i) {
            out.append(s.data() + i, end - i);
            i = end;
            // A run that reaches the end leaves nothing to escape.
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20) appendU(out, c);
                else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Len(s, i);
        if (n == 0) {
            appendU(out, 0xfffd);
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            // These two are escaped because they end lines inside JavaScript string literals.
            appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendString(out, s);
    return out;
}

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {  // not representable in JSON; never produced by parsing
        out += "null";
        return;
    }
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    // Zero takes the plain branch: 0.0 formats as "0e+00", giving digits "0" and point 1, so "0";
    // -0.0 gives "-0".
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // "1e-07" -> "1e-7": exponent without a leading zero.
        auto e = s.find('e');
        // Only a two-digit exponent with a leading zero is shortened: "1e-07" becomes "1e-7",
        // while "1e+21" and "1e-100" stay as they are.
        if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
            s.erase(e + 2, 1);
        }
        out += s;
        return;
    }
    // Shortest digits come from the scientific form; lay them out without an exponent.
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = !sci.empty() && sci[0] == '-';
    if (neg) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    // For 1234.5, "1.2345e+03" gives digits 12345 and point 4, so "1234.5". For 0.00012, "1.2e-04"
    // gives point -3, so "0.00012". For 1e20, point is 21, so 1 followed by 20 zeros.
    int point = exp + 1;  // digits before the decimal point
    std::string s;
    if (point <= 0) {
        s = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        s = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        s = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    if (neg) out += '-';
    out += s;
}

// A value right after key() takes no comma, because afterKey_ is cleared here instead. Otherwise
// every element but the first in the innermost open container gets a comma before it.
void Writer::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::beginObject() {
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}
// The closing calls skip separate and need a matching begin call, since pop_back on an empty
// first_ is undefined.
Writer& Writer::endObject() {
    out_ += '}';
    first_.pop_back();
    return *this;
}
Writer& Writer::beginArray() {
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
Writer& Writer::endArray() {
    out_ += ']';
    first_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view k) {
    separate();
    appendString(out_, k);
    out_ += ':';
    // The next separate consumes this flag, so the value that follows sits straight after the
    // colon.
    afterKey_ = true;
    return *this;
}
Writer& Writer::value(std::string_view s) {
    separate();
    appendString(out_, s);
    return *this;
}
Writer& Writer::value(std::int64_t n) {
    separate();
    out_ += std::to_string(n);
    return *this;
}
Writer& Writer::value(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}
Writer& Writer::value(double d) {
    separate();
    appendDouble(out_, d);
    return *this;
}
Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}
Writer& Writer::value(const std::optional<std::vector<std::string>>& list) {
    // A nullopt list writes null, while an empty vector writes [].
    if (!list) return null();
    return value(*list);
}
Writer& Writer::value(const std::vector<std::string>& list) {
    beginArray();
    for (const auto& s : list) value(std::string_view{s});
    return endArray();
}
Writer& Writer::raw(std::string_view json) {
    // Raw text counts as one element when commas are placed, and its content is not checked.
    separate();
    out_.append(json);
    return *this;
}
Writer& Writer::value(const boost::json::value& v, bool sortKeys) {
    separate();
    writeValue(out_, v, sortKeys);
    return *this;
}

std::string write(const boost::json::value& v) {
    std::string out;
    writeValue(out, v, true);
    return out;
}

// Writes exactly as write does: sorted keys and integers with every digit.
std::string writeNumbersAsDoubles(const boost::json::value& v) {
    std::string out;
    writeValue(out, v, true);
    return out;
}

// A member of o whose key is in replace is written with the replacement's value. Replacement keys
// that o lacks are added afterwards, and the sort then places them. With o {"a":1,"b":2} and
// replace b→3, c→4 the result is {"a":1,"b":3,"c":4}. Replacement values are borrowed and must
// live until this returns.
std::string writeNumbersAsDoubles(const boost::json::object& o, std::span<const Replacement> replace) {
    MemberList members;
    for (const auto& kv : o) {
        const auto r = std::find_if(replace.begin(), replace.end(),
                                    [&](const Replacement& x) { return x.key == kv.key(); });
        members.push_back({kv.key(), r == replace.end() ? &kv.value() : r->value});
    }
    for (const auto& r : replace) {
        if (!o.contains(r.key)) members.push_back({r.key, r.value});
    }
    std::string out;
    out.reserve(256);
    writeMembers(out, members, true);
    return out;
}

std::optional<boost::json::value> parse(std::string_view text) { return parse(text, {}); }

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at text[i] (the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hexValue(text[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// The text with every lone surrogate escape replaced by \ufffd, or by the three bytes that
// would encode the half (`keep`); nullopt when it has none. Upstreams that cut a character
// between two events send such halves.
std::optional<std::string> withoutLoneSurrogates(std::string_view text, bool keep) {
    std::string out;
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const int unit = escapedUnit(text, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            ++i;  // any other escape, "\\" included, is two characters at least
            continue;
        }
        // Only a high half (D800 to DBFF) can start a pair, and only when a low-half escape
        // follows at once.
        const int next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            // Adding 11, plus the loop's increment, steps past both 6-character escapes.
            i += 11;  // a whole pair
            continue;
        }
        out.append(text.substr(copied, i - copied));
        if (keep) {
            // The unit gets the 3-byte pattern of a code point: D83D gives ED A0 BD.
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += "\\ufffd";
        }
        // copied moves past the 6-character escape. Adding 5, plus the loop's increment, lands on
        // the character after it.
        copied = i + 6;
        i += 5;
        changed = true;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::optional<boost::json::value> parseWith(std::string_view text, boost::json::storage_ptr sp, bool keepHalves) {
    boost::system::error_code ec;
    boost::json::parse_options opt;
    // Caps nesting, which also bounds how deep writeValue recurses on these values.
    opt.max_depth = 256;
    opt.allow_invalid_utf8 = true;  // broken bytes are kept and written back as \ufffd
    auto v = boost::json::parse(text, ec, sp, opt);
    if (!ec) return v;
    // Only a text that failed is looked at again, so valid text costs nothing more.
    if (text.find("\\u") == std::string_view::npos) return std::nullopt;
    auto repaired = withoutLoneSurrogates(text, keepHalves);
    if (!repaired) return std::nullopt;
    ec = {};
    // The retry draws from the same storage; sp is moved because nothing uses it afterwards.
    v = boost::json::parse(*repaired, ec, std::move(sp), opt);
    if (ec) return std::nullopt;
    return v;
}

}  // namespace

std::optional<boost::json::value> parse(std::string_view text, boost::json::storage_ptr sp) {
    return parseWith(text, std::move(sp), false);
}

std::optional<boost::json::value> parseKeepingHalves(std::string_view text) { return parseWith(text, {}, true); }

std::optional<boost::json::object> parseObject(std::string_view text) {
    auto v = parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    // The object is moved out of the parsed value rather than copied.
    return std::move(v->as_object());
}

std::string getString(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    // A missing member and a member of another type both give an empty string.
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

bool getBool(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    // Missing, non-bool and false all give false.
    return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

std::int64_t getInt(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    const auto& v = it->value();
    // Boost.JSON stores integers that fit int64 as int64, so only larger ones arrive as uint64,
    // and they fall through to 0.
    if (v.is_int64()) return v.get_int64();
    // Converting a double outside the target's range is undefined, and a uint64 past
    // INT64_MAX would turn negative: both read as out of range.
    if (v.is_double()) {
        const double d = v.get_double();
        // 0x1p63 is 2^63, exact in a double. Values in [-2^63, 2^63) fit int64 and truncate toward
        // zero: 2.9 gives 2 and -2.9 gives -2. NaN fails both tests and gives 0.
        if (d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
    }
    return 0;
}

}  // namespace ombrix::json
