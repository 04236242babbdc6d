// Strict member readers for typed decodes of client and upstream bodies: a member that is
// absent or null reads as the empty value; any other wrong type makes the reader fail, and
// the caller treats the whole body as undecodable.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::json::strict {

// The member, or nullptr when it is absent or null.
inline const boost::json::value* present(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

inline bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
    out.clear();
    auto* v = present(o, key);
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

// Integers only: a fraction or exponent form, or a value beyond 64 bits, is not one.
inline bool readInt(const boost::json::object& o, std::string_view key, std::int64_t& out) {
    out = 0;
    auto* v = present(o, key);
    if (v == nullptr) return true;
    if (!v->is_int64()) return false;
    out = v->get_int64();
    return true;
}

inline bool readBool(const boost::json::object& o, std::string_view key, bool& out) {
    out = false;
    auto* v = present(o, key);
    if (v == nullptr) return true;
    if (!v->is_bool()) return false;
    out = v->get_bool();
    return true;
}

// The object itself, an empty one for null, nullptr for any other type.
inline const boost::json::object* asObject(const boost::json::value& v) {
    static const boost::json::object kEmpty;
    if (v.is_null()) return &kEmpty;
    return v.if_object();
}

// A member that must be an object when present: nullptr means "wrong type".
inline const boost::json::object* readObject(const boost::json::object& o, std::string_view key) {
    static const boost::json::object kEmpty;
    auto* v = present(o, key);
    if (v == nullptr) return &kEmpty;
    return v->if_object();
}

// A member that must be an array when present: nullptr means "wrong type".
inline const boost::json::array* readArray(const boost::json::object& o, std::string_view key) {
    static const boost::json::array kEmpty;
    auto* v = present(o, key);
    if (v == nullptr) return &kEmpty;
    return v->if_array();
}

}  // namespace ombrix::json::strict
