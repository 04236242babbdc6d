// The one JSON writer for every reply, stored JSON text and canonical catalog byte,
// plus small reading helpers over Boost.JSON.
//
// Escaping everywhere: '"' and '\\' escaped; \b \f \n \r \t; other controls as \u00xx;
// '<' '>' '&' as \u003c \u003e \u0026; U+2028/U+2029 escaped; bytes that are not valid
// UTF-8 as \ufffd; everything else as raw UTF-8.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::json {

void appendString(std::string& out, std::string_view s);
std::string quote(std::string_view s);
// Shortest round-trip form; exponent only outside 1e-6 <= |x| < 1e21 ("1e+21", "1e-7").
void appendDouble(std::string& out, double d);

// Streaming writer; the caller decides member order (record order or sorted map order).
class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view k);
    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view{s}); }
    Writer& value(const std::string& s) { return value(std::string_view{s}); }
    Writer& value(std::int64_t n);
    Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
    Writer& value(bool b);
    Writer& value(double d);
    Writer& null();
    // A list of texts; nullopt is written as null, an empty list as [].
    Writer& value(const std::optional<std::vector<std::string>>& list);
    Writer& value(const std::vector<std::string>& list);
    // Already serialised JSON, inserted unchanged.
    Writer& raw(std::string_view json);
    // A parsed value; objects in sorted member order (`sortKeys`) or as stored.
    Writer& value(const boost::json::value& v, bool sortKeys = true);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

// Serialises a parsed value with sorted object members (map order).
std::string write(const boost::json::value& v);
// A client's JSON written back for an upstream: as `write` does, integers in plain decimal
// with every digit (9007199254740993 stays 9007199254740993) and doubles in shortest
// round-trip form (1e21 -> 1e+21, 0.5 -> 0.5). The name is the one its callers have
// always used; no number is turned into a double any more.
std::string writeNumbersAsDoubles(const boost::json::value& v);
// The same for an object with some top-level members given instead (and added where it has
// none of that name), without copying the object first.
struct Replacement {
    std::string_view key;
    const boost::json::value* value;
};
std::string writeNumbersAsDoubles(const boost::json::object& o, std::span<const Replacement> replace);

// Parses text; nullopt when it is not valid JSON.
std::optional<boost::json::value> parse(std::string_view text);
// The same with the value's memory from `sp` (a monotonic buffer on the stack, say, for a
// value read and dropped in one place).
std::optional<boost::json::value> parse(std::string_view text, boost::json::storage_ptr sp);
// As parse, but a lone surrogate escape ("\ud83d" without its other half) is kept as the
// three bytes that would encode it, which are not valid UTF-8 (the writer writes them as
// \ufffd): a stream reader can then join the halves of a character that an upstream cut
// between two events. parse gives U+FFFD for each half.
std::optional<boost::json::value> parseKeepingHalves(std::string_view text);
// Parses text that must be an object; nullopt otherwise.
std::optional<boost::json::object> parseObject(std::string_view text);

// Member readers that treat a missing member or one of the wrong type as the empty value.
// getInt truncates a fraction and reads a number outside the signed 64-bit range as 0.
std::string getString(const boost::json::object& o, std::string_view key);
bool getBool(const boost::json::object& o, std::string_view key);
std::int64_t getInt(const boost::json::object& o, std::string_view key);

}  // namespace ombrix::json
