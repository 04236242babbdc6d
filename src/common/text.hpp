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

}  // namespace ombrix::text
