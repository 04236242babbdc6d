// Password hashes, loose JSON coercion and the common reply of the hub.
#include "hub/util.hpp"

#include "common/text.hpp"

#include <sodium.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "common/crypto.hpp"
#include "common/json.hpp"

namespace ombrix::hub {

// Each pass rehashes the password after the running 32-byte value. Checking one guess therefore
// costs kPasswordPasses SHA-256 runs. With kPasswordPasses at 1 the loop would not run, and the
// result would be a single SHA-256 of salt and password.
std::array<unsigned char, 32> passwordDigest(std::span<const unsigned char> salt, std::string_view password) {
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_state st;
    // The first pass hashes the salt (of whatever length); every later one the previous digest.
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, salt.data(), salt.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_hash_sha256_final(&st, digest.data());
    for (int i = 1; i < kPasswordPasses; ++i) {
        crypto_hash_sha256_init(&st);
        crypto_hash_sha256_update(&st, digest.data(), digest.size());
        crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
        crypto_hash_sha256_final(&st, digest.data());
    }
    // The hash state holds data derived from the password, so it is zeroed before the function
    // returns.
    sodium_memzero(&st, sizeof st);
    return digest;
}

// A failure of the random source arrives as an exception from crypto::randomBytes and is turned
// into an error result here, so callers never see a throw.
Result<std::string> hashPassword(std::string_view password) {
    std::vector<unsigned char> salt;
    try {
        salt = crypto::randomBytes(kSaltBytes);
    } catch (const std::exception& e) {
        return makeError(e.what());
    }
    auto digest = passwordDigest(salt, password);
    return crypto::toHex(salt.data(), salt.size()) + "$" + crypto::toHex(digest.data(), digest.size());
}

// Only the first '$' splits the text. Everything after it, including any further '$', is compared
// against the hex of the freshly computed digest.
bool checkPassword(std::string_view stored, std::string_view password) {
    auto dollar = stored.find('$');
    if (dollar == std::string_view::npos) return false;
    // No salt length is checked here, so the salt is whatever the hex before the '$' decodes to.
    auto salt = crypto::fromHex(stored.substr(0, dollar));
    if (!salt) return false;
    auto digest = passwordDigest(*salt, password);
    std::string got = crypto::toHex(digest.data(), digest.size());
    return crypto::constantTimeEqual(got, stored.substr(dollar + 1));
}

namespace {

// Accepts at most one leading sign, then ASCII digits only. Blanks, a lone sign and an empty text
// give nullopt.
std::optional<std::int64_t> parseSignedDecimal(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so that the most negative value parses too.
    std::int64_t v = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // The next step v*10-d must stay at or above kMin, and the integer division here rounds up
        // for these negative values. For the last digit of "-9223372036854775808", v is
        // -922337203685477580, d is 8 and the bound is also -922337203685477580. The step is
        // allowed and lands exactly on kMin.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (neg) return v;
    // A positive text equal to kMin's magnitude, "9223372036854775808", has no int64 counterpart.
    if (v == kMin) return std::nullopt;
    return -v;
}

// The pointer points into `o` and is null when the key is absent, which toInt and toJsonArray read
// as "absent".
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

}  // namespace

// JSON true and false fall to the default case and give def.
std::int64_t toInt(const boost::json::value* v, std::int64_t def) {
    if (!v) return def;
    switch (v->kind()) {
    case boost::json::kind::int64: return v->get_int64();
    case boost::json::kind::uint64: {
        auto u = v->get_uint64();
        // For example, 18446744073709551615 gives def rather than a wrapped negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return def;
        return static_cast<std::int64_t>(u);
    }
    case boost::json::kind::double_: {
        double d = std::trunc(v->get_double());
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return def;
        return static_cast<std::int64_t>(d);
    }
    // Texts such as " 42", "4.2" or "1e3" are not plain signed decimals and give def.
    case boost::json::kind::string: return parseSignedDecimal(v->get_string()).value_or(def);
    default: return def;
    }
}

std::int64_t toInt(const boost::json::object& o, std::string_view key, std::int64_t def) {
    return toInt(member(o, key), def);
}

// A present value is written as it is, even when it is not an array. The text "x" becomes "x" in
// quotes, not ["x"].
std::string toJsonArray(const boost::json::value* v, std::string_view fallback) {
    if (v && !v->is_null()) return json::writeNumbersAsDoubles(*v);
    json::Writer w;
    w.beginArray();
    // An empty fallback cannot be put into the array, because empty means "no fallback" and gives
    // [].
    if (!fallback.empty()) w.value(fallback);
    w.endArray();
    return w.take();
}

std::string toJsonArray(const boost::json::object& o, std::string_view key, std::string_view fallback) {
    return toJsonArray(member(o, key), fallback);
}

std::string errorBody(std::string_view message) {
    json::Writer w;
    w.beginObject().key("error").value(message).endObject();
    return w.take();
}

// The failure's text becomes the string of the "error" member, and the request is answered exactly
// once either way.
net::awaitable<void> jsonOK(net::Exchange& ex, Result<void> r) {
    if (!r) {
        co_await ex.replyJSON(500, errorBody(r.error().text));
        co_return;
    }
    co_await ex.replyJSON(200, R"({"ok":true})");
}

}  // namespace ombrix::hub

namespace ombrix::hub {

bool isWebLink(std::string_view url) {
    std::size_t scheme = 0;
    auto startsFold = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && text::equalFold(url.substr(0, prefix.size()), prefix);
    };
    if (startsFold("https://")) scheme = 8;
    else if (startsFold("http://")) scheme = 7;
    else return false;
    if (url.size() == scheme) return false;
    const char first = url[scheme];
    if (first == '/' || first == '\\' || first == '?' || first == '#') return false;  // no host
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 text in host or path is allowed.
        if (b <= 0x20 || b == 0x7f) return false;
    }
    return true;
}

}  // namespace ombrix::hub
