// Small text helpers shared by the HTTP layer and both roles.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrix::text {

// Equal when the two differ at most in the case of ASCII letters (header names, JSON keys
// read without regard to case). Bytes outside A-Z/a-z must match exactly, so the result
// never depends on the process's locale.
constexpr bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The longest prefix of `s` of at most `maxBytes` bytes that does not end inside a UTF-8
// sequence: a cut never leaves half a character behind. Bytes that are no UTF-8 at all
// are cut like any others.
constexpr std::string_view cutUtf8(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    std::size_t end = maxBytes;
    // A continuation byte (10xxxxxx) at the cut belongs to a character begun before it;
    // a UTF-8 character has at most three of them.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) --end;
    if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = maxBytes;  // not UTF-8 there: a plain cut
    return s.substr(0, end);
}

}  // namespace ombrix::text
