// Loose value coercions of the hub's editing API against plain references: toInt follows
// its stated rules for every JSON value kind, and toJsonArray always gives strict JSON that
// keeps the value (numbers as doubles) or the fallback.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hub/util.hpp"

using ombrix::fuzz::check;
namespace bj = boost::json;

namespace {

// Reference reading of an optional sign then ASCII digits; empty text, a lone sign or any other
// character gives nullopt. Digits add up in __int128, so e.g. "-9223372036854775808" fits after
// negation while "9223372036854775808" passes the loop but fails the int64 range test.
std::optional<std::int64_t> decimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping once the magnitude passes 2^63 lets the int64 minimum through and keeps long
        // digit runs from overflowing even __int128.
        if (v > (static_cast<__int128>(1) << 63)) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// toInt's stated rules: int64 as is; uint64 only up to the int64 maximum; a double truncated
// toward zero; a string through decimal; bool, null, array and object give the default.
std::int64_t expectedInt(const bj::value& v, std::int64_t def) {
    switch (v.kind()) {
    case bj::kind::int64: return v.get_int64();
    case bj::kind::uint64:
        return v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(v.get_uint64())
                   : def;
    case bj::kind::double_: {
        // Truncation toward zero, e.g. -2.9 gives -2; infinity, NaN or a result outside the int64
        // bounds gives the default.
        long double t = std::trunc(static_cast<long double>(v.get_double()));
        if (!std::isfinite(t) || t < -9223372036854775808.0L || t > 9223372036854775807.0L) return def;
        return static_cast<std::int64_t>(t);
    }
    case bj::kind::string: return decimal(v.get_string()).value_or(def);
    default: return def;
    }
}

// Both coercions run under one catch so any throw fails the run. Null must give a list of zero
// entries for an empty fallback and one otherwise; any other value must match
// writeNumbersAsDoubles byte for byte.
void checkValue(const bj::value& v, std::string_view fallback) {
    constexpr std::int64_t kDef = -4242;
    std::int64_t got = 0;
    std::string array;
    try {
        got = ombrix::hub::toInt(&v, kDef);
        array = ombrix::hub::toJsonArray(&v, fallback);
    } catch (...) {
        ombrix::fuzz::fail("coercion threw");
    }
    check(got == expectedInt(v, kDef), "toInt differs from its rules", ombrix::json::write(v));
    auto parsed = ombrix::fuzz::strictParse(array);
    check(parsed.has_value(), "toJsonArray gave text that is not strict JSON", array);
    if (v.is_null()) {
        check(parsed->is_array() && parsed->get_array().size() == (fallback.empty() ? 0u : 1u),
              "null did not give the fallback list", array);
    } else {
        check(array == ombrix::json::writeNumbersAsDoubles(v), "toJsonArray changed the value", array);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Optional "<fallback>\n" before the JSON.
    std::string_view fallback;
    // A fallback is taken only from a leading '#' line whose newline comes before byte 32, e.g.
    // "#abc\n[1]" gives fallback "abc" and JSON "[1]".
    if (auto nl = text.find('\n'); nl != std::string_view::npos && nl < 32 && !text.empty() && text[0] == '#') {
        fallback = text.substr(1, nl - 1);
        text.remove_prefix(nl + 1);
    }
    auto v = ombrix::json::parse(text);
    if (!v) return 0;
    check(ombrix::hub::toInt(nullptr, 7) == 7, "absent value did not give the default");
    const bj::value null;
    check(ombrix::hub::toJsonArray(nullptr, fallback) == ombrix::hub::toJsonArray(&null, fallback),
          "absent and null differ");
    checkValue(*v, fallback);
    // One level down is also checked, and looking up a member by key must give the same integer as
    // coercing its value directly.
    if (v->is_object()) {
        for (const auto& kv : v->get_object()) {
            checkValue(kv.value(), fallback);
            check(ombrix::hub::toInt(v->get_object(), kv.key(), 5) == ombrix::hub::toInt(&kv.value(), 5),
                  "member lookup differs");
        }
    } else if (v->is_array()) {
        for (const auto& e : v->get_array()) checkValue(e, fallback);
    }
    return 0;
}
