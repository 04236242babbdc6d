// Small hub helpers shared by the handlers: administrator password hashes, loose JSON
// value coercion for the editing API, and the common success-or-error reply.
#pragma once

#include <array>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/exchange.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- passwords

inline constexpr int kPasswordPasses = 60000;
inline constexpr std::size_t kSaltBytes = 16;

// digest = salt; 60000 times: digest = SHA-256(digest ‖ password).
std::array<unsigned char, 32> passwordDigest(std::span<const unsigned char> salt, std::string_view password);

// A fresh 16-byte salt from the OS random source; the stored form is
// hex(salt) "$" hex(digest): 97 lower-case characters.
Result<std::string> hashPassword(std::string_view password);

// True when `stored` (hex salt "$" hex digest) matches the password. A text without "$"
// or with a salt that is not hex matches nothing. The digests are compared in time that
// does not depend on where they differ.
bool checkPassword(std::string_view stored, std::string_view password);

// ---------------------------------------------------------------- loose JSON values

// An integer from a decoded JSON member (`v` null when the member is absent):
// absent or null -> def; number -> cut towards zero (def when out of range);
// text -> optional sign and decimal digits, else def; anything else -> def.
std::int64_t toInt(const boost::json::value* v, std::int64_t def);
std::int64_t toInt(const boost::json::object& o, std::string_view key, std::int64_t def);

// Text for a JSON-array column: the value's JSON encoding whatever its type; for an
// absent or null value a one-element array of `fallback`, or [] without one.
std::string toJsonArray(const boost::json::value* v, std::string_view fallback = {});
std::string toJsonArray(const boost::json::object& o, std::string_view key, std::string_view fallback = {});

// ---------------------------------------------------------------- links

// An address that may become a link on a page: "http://" or "https://" (any letter case)
// and a host, with no blank or control character anywhere. Anything else ("javascript:",
// "data:", "//host", " http://...") is text, never a link.
bool isWebLink(std::string_view url);

// ---------------------------------------------------------------- replies

// 200 {"ok":true} on success; 500 {"error": message} on failure.
net::awaitable<void> jsonOK(net::Exchange& ex, Result<void> r);
// {"error": message} with the given status.
std::string errorBody(std::string_view message);

}  // namespace ombrix::hub
