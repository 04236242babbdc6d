// Lenient member readers and small helpers shared by the codecs.
#pragma once

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/wire/chat.hpp"

namespace ombrix::router::wire {

namespace bj = boost::json;

// A text member; empty when absent or of another type.
inline std::string str(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return (v && v->is_string()) ? std::string(v->get_string()) : std::string();
}

inline bool boolean(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_bool() && v->get_bool();
}

inline std::optional<double> number(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

inline std::int64_t integer(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return (v && v->is_int64()) ? v->get_int64() : 0;
}

// An object member; nullptr when absent or of another type.
inline const bj::object* member(const bj::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v ? v->if_object() : nullptr;
}

inline std::int64_t total(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Usage figures as the windows and counters take them: an upstream that reports a negative
// or absurd count (or one past what any bill could hold) is read within 0 ... 10^12.
inline constexpr std::int64_t kMaxTokenCount = 1'000'000'000'000;
inline std::int64_t tokenCount(std::int64_t n) { return n < 0 ? 0 : n > kMaxTokenCount ? kMaxTokenCount : n; }
inline Usage clamped(Usage u) {
    u.input = tokenCount(u.input);
    u.output = tokenCount(u.output);
    u.cachedInput = tokenCount(u.cachedInput);
    u.reasoningOutput = tokenCount(u.reasoningOutput);
    return u;
}

// The most JSON values a request body may hold. Parsed, a value takes about 50 bytes, so
// a 32 MiB body of "{}," or "0," (eleven or sixteen million values) would cost 500 to
// 800 MB before any check on what it says; with this bound a parse stays under about
// 60 MB beyond the body itself. Real requests hold far fewer values than bytes of text.
inline constexpr std::size_t kMaxValues = 1u << 20;

// True when `body` holds more than kMaxValues JSON values (counted as the separators and
// openings outside strings), so the caller refuses it without parsing. A body shorter than
// the bound cannot hold more and is not scanned.
inline bool tooManyValues(std::string_view body) {
    if (body.size() <= kMaxValues) return false;
    std::size_t values = 1;
    bool inString = false, escape = false;
    for (char c : body) {
        if (inString) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == ',' || c == '[' || c == '{') {
            if (++values > kMaxValues) return true;
        }
    }
    return false;
}
inline const std::string kTooManyValues = "请求体中的 JSON 值过多（上限 " + std::to_string(kMaxValues) + " 个）";

// The most messages, parts and blocks one request may hold. Each becomes a part of the
// conversation model (some hundred bytes), so a body of millions of empty parts would
// otherwise cost gigabytes; no real conversation comes near this.
inline constexpr std::size_t kMaxParts = 100'000;

// Counts the entries of the conversation lists of a request body (the list under `key`,
// the lists inside its entries under the names conversations use, and theirs in turn);
// a refusal once they pass kMaxParts. Linear in what it counts, and it stops there.
inline std::optional<DecodeError> tooManyParts(const bj::object& top, std::string_view key) {
    static constexpr std::string_view kLists[] = {"parts", "content", "output"};
    std::size_t count = 0;
    auto walk = [&count](auto& self, const bj::value* v, int depth) -> bool {
        if (v == nullptr || !v->is_array()) return true;
        const auto& list = v->get_array();
        count += list.size();
        if (count > kMaxParts) return false;
        if (depth == 0) return true;
        for (const auto& e : list) {
            auto* o = e.if_object();
            if (o == nullptr) continue;
            for (auto name : kLists) {
                if (!self(self, o->if_contains(name), depth - 1)) return false;
            }
        }
        return true;
    };
    if (walk(walk, top.if_contains(key), 3)) return std::nullopt;
    return DecodeError{"请求中的消息和内容块过多（上限 " + std::to_string(kMaxParts) + " 个）"};
}

// The members of `o` that are not in `read`, recorded by name only (see Unmodelled): the
// value of a member no upstream of the client's own format will take. Members of a nested
// settings object are named with its path ("text.verbosity").
inline void namesOfUnread(const bj::object& o, std::span<const std::string_view> read, Request& r,
                          std::string_view path = {}) {
    for (const auto& m : o) {
        if (std::find(read.begin(), read.end(), m.key()) != read.end()) continue;
        std::string name = path.empty() ? std::string() : std::string(path) + ".";
        name += m.key();
        r.unmodelled.push_back({Unmodelled::In::top, std::move(name), nullptr});
    }
}

// An image part from a data URL ("data:image/png;base64,...") or an http(s) address.
inline Part imageFromURL(std::string_view url) {
    Part p;
    p.type = PartType::image;
    if (url.starts_with("data:")) {
        auto semi = url.find(';');
        auto comma = url.find(',');
        if (semi != std::string_view::npos && comma != std::string_view::npos && semi < comma) {
            p.mediaType = std::string(url.substr(5, semi - 5));
            p.data = std::string(url.substr(comma + 1));
            return p;
        }
    }
    p.url = std::string(url);
    return p;
}

// The media type of OpenAI's input_audio format ("wav", "mp3", ...).
inline std::string audioMediaType(std::string_view format) {
    if (format == "mp3") return "audio/mpeg";
    return "audio/" + std::string(format);
}

// The input_audio format of an audio media type; empty for audio OpenAI takes no format for.
inline std::string audioFormat(std::string_view mediaType) {
    for (std::string_view wav : {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}) {
        if (mediaType == wav) return "wav";
    }
    if (mediaType == "audio/mpeg" || mediaType == "audio/mp3") return "mp3";
    return {};
}

// The data URL of an inline image, or its address.
inline std::string imageURL(const Part& p) {
    if (!p.url.empty()) return p.url;
    return "data:" + p.mediaType + ";base64," + p.data;
}

// Arguments text as a JSON object; text that is not one is kept under "input".
inline bj::object argumentsObject(std::string_view args) {
    std::error_code ec;
    auto v = bj::parse(args, ec);
    if (!ec && v.is_object()) return std::move(v.get_object());
    if (args.empty()) return {};
    return bj::object{{"input", args}};
}

// Watches the arguments of a streamed tool call, fragment by fragment, for the brace that
// closes the JSON object they spell: nothing after it can belong to the call, so the call is
// whole there even when the upstream has not said so yet. Text that does not start as an
// object is never taken for whole.
class ObjectEnd {
public:
    void feed(std::string_view fragment) {
        for (char c : fragment) {
            if (whole_ || stray_) return;
            step(c);
        }
    }
    bool whole() const { return whole_; }

private:
    void step(char c) {
        if (inString_) {
            if (escape_) escape_ = false;
            else if (c == '\\') escape_ = true;
            else if (c == '"') inString_ = false;
            return;
        }
        if (depth_ == 0) {
            if (c == '{') ++depth_;
            else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') stray_ = true;
            return;
        }
        if (c == '"') inString_ = true;
        else if (c == '{' || c == '[') ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0) whole_ = true;
    }

    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    bool whole_ = false;
    bool stray_ = false;
};

}  // namespace ombrix::router::wire
