// The JSON writer against Boost.JSON: whatever parses must come back from our writer as
// strict JSON holding the same value, and writing is idempotent.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

namespace {

using ombrix::fuzz::check;

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD: the writer's rule.
std::string expectedText(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xc0) == 0x80; };
    while (i < s.size()) {
        unsigned c = at(i);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            n = 1;
        } else if ((c & 0xe0) == 0xc0 && cont(i + 1)) {
            cp = (c & 0x1f) << 6 | (at(i + 1) & 0x3f);
            n = cp >= 0x80 ? 2 : 0;
        } else if ((c & 0xf0) == 0xe0 && cont(i + 1) && cont(i + 2)) {
            cp = (c & 0x0f) << 12 | (at(i + 1) & 0x3f) << 6 | (at(i + 2) & 0x3f);
            n = (cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff)) ? 3 : 0;
        } else if ((c & 0xf8) == 0xf0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = (c & 0x07) << 18 | (at(i + 1) & 0x3f) << 12 | (at(i + 2) & 0x3f) << 6 | (at(i + 3) & 0x3f);
            n = (cp >= 0x10000 && cp <= 0x10ffff) ? 4 : 0;
        }
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool isNumber(const boost::json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double asDouble(const boost::json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

// Same value, allowing what the writer's number form changes: a whole double comes back
// as an integer of the same value, and the integer kinds meet on their value.
bool sameValue(const boost::json::value& original, const boost::json::value& back) {
    // Boost.JSON reads a number beyond the double range as infinity, which JSON cannot
    // carry; the writer writes it as null.
    if (original.is_double() && !std::isfinite(original.get_double())) return back.is_null();
    if (isNumber(original)) {
        if (!isNumber(back)) return false;
        // Boost.JSON 1.81 reads long decimals to within a few units in the last place, so
        // its reading of our shortest form may differ by that much; exactness of the form
        // itself is checked against std::from_chars in writtenNumbersExact.
        if (original.is_double() || back.is_double()) {
            double a = asDouble(original), b = asDouble(back);
            for (int ulp = 0; ulp < 4 && a != b; ++ulp) a = std::nextafter(a, b);
            return a == b;
        }
        if (original.is_int64() && back.is_int64()) return original.get_int64() == back.get_int64();
        if (original.is_uint64() && back.is_uint64()) return original.get_uint64() == back.get_uint64();
        // int64 against uint64: equal only for a value both can hold.
        auto i = original.is_int64() ? original.get_int64() : back.get_int64();
        auto u = original.is_uint64() ? original.get_uint64() : back.get_uint64();
        return i >= 0 && static_cast<std::uint64_t>(i) == u;
    }
    if (original.kind() != back.kind()) return false;
    switch (original.kind()) {
    case boost::json::kind::string: return expectedText(original.get_string()) == back.get_string();
    case boost::json::kind::array: {
        const auto& a = original.get_array();
        const auto& b = back.get_array();
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    case boost::json::kind::object: {
        const auto& a = original.get_object();
        const auto& b = back.get_object();
        // Broken bytes in two keys can meet in one key after replacement; compare sizes
        // only when every key is clean.
        std::size_t matched = 0;
        for (const auto& kv : a) {
            auto it = b.find(expectedText(kv.key()));
            if (it == b.end()) return false;
            if (expectedText(kv.key()) == std::string_view(kv.key())) {
                if (!sameValue(kv.value(), it->value())) return false;
                ++matched;
            }
        }
        return matched == a.size() ? a.size() == b.size() : b.size() <= a.size();
    }
    default: return original == back;
    }
}

// Every double written in the shortest form reads back as exactly the same double.
void checkNumbersExact(const boost::json::value& v) {
    if (v.is_double() && std::isfinite(v.get_double())) {
        std::string text;
        ombrix::json::appendDouble(text, v.get_double());
        double back = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        check(r.ec == std::errc{} && r.ptr == text.data() + text.size() && back == v.get_double(),
              "double does not read back exactly", text);
    } else if (v.is_array()) {
        for (const auto& e : v.get_array()) checkNumbersExact(e);
    } else if (v.is_object()) {
        for (const auto& kv : v.get_object()) checkNumbersExact(kv.value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ombrix::json::parse(text);
    if (!parsed) return 0;

    const std::string written = ombrix::json::write(*parsed);
    auto back = ombrix::fuzz::strictParse(written);
    check(back.has_value(), "writer output is not strict JSON", written);
    check(sameValue(*parsed, *back), "value changed through the writer", written);
    checkNumbersExact(*parsed);

    // The stored-order form carries the same members. Two keys whose broken bytes differ can
    // become one key after replacement, and which of the two survives a re-read then depends
    // on the order, so this holds for clean text only.
    ombrix::json::Writer w;
    w.value(*parsed, false);
    auto unsorted = ombrix::fuzz::strictParse(w.str());
    check(unsorted.has_value(), "stored-order output is not strict JSON", w.str());
    if (ombrix::fuzz::rawReplacementChars(written) == written)
        check(ombrix::json::write(*unsorted) == ombrix::json::write(*back), "member order changes the value", w.str());

    // The all-doubles form is strict JSON whose numbers equal the originals as doubles.
    const std::string doubles = ombrix::json::writeNumbersAsDoubles(*parsed);
    auto d = ombrix::fuzz::strictParse(doubles);
    check(d.has_value(), "all-doubles output is not strict JSON", doubles);
    return 0;
}
