// Calendar text and UTC conversion behind one interface, so that callers read the same on
// Linux (glibc's strptime and timegm) and Windows (our reading and _mkgmtime).
#include "common/calendar.hpp"

#include <cstring>

namespace ombrix::calendar {

namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool startsFolded(const char* text, const char* word, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[i], b = word[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;  // also stops at the end of text, since no name holds '\0'
    }
    return true;
}

// A full name or its first three letters, as glibc tries them: the full name first.
template <std::size_t N>
const char* readName(const char* p, const char* const (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t full = std::strlen(names[i]);
        if (startsFolded(p, names[i], full)) {
            index = static_cast<int>(i);
            return p + full;
        }
        if (startsFolded(p, names[i], 3)) {
            index = static_cast<int>(i);
            return p + 3;
        }
    }
    return nullptr;
}

// glibc's get_number: spaces skipped, then at least one digit, and more only while the value
// could still stay within `to`; the result must lie in [from, to].
const char* readNumber(const char* p, int from, int to, int digits, int& value) {
    while (isSpace(*p)) ++p;
    if (*p < '0' || *p > '9') return nullptr;
    value = 0;
    do {
        value = value * 10 + (*p++ - '0');
    } while (--digits > 0 && value * 10 <= to && *p >= '0' && *p <= '9');
    if (value < from || value > to) return nullptr;
    return p;
}

}  // namespace

const char* readTimeOwn(const char* text, const char* form, std::tm* tm) {
    const char* p = text;
    int v = 0;
    while (*form != '\0') {
        if (isSpace(*form)) {
            while (isSpace(*p)) ++p;
            ++form;
            continue;
        }
        if (*form != '%') {
            if (*p != *form) return nullptr;
            ++p;
            ++form;
            continue;
        }
        ++form;
        switch (*form++) {
        case '%':
            if (*p != '%') return nullptr;
            ++p;
            break;
        case 'a':
        case 'A':
            if (!(p = readName(p, kDays, v))) return nullptr;
            tm->tm_wday = v;
            break;
        case 'b':
        case 'B':
        case 'h':
            if (!(p = readName(p, kMonths, v))) return nullptr;
            tm->tm_mon = v;
            break;
        case 'd':
        case 'e':
            if (!(p = readNumber(p, 1, 31, 2, v))) return nullptr;
            tm->tm_mday = v;
            break;
        case 'H':
            if (!(p = readNumber(p, 0, 23, 2, v))) return nullptr;
            tm->tm_hour = v;
            break;
        case 'M':
            if (!(p = readNumber(p, 0, 59, 2, v))) return nullptr;
            tm->tm_min = v;
            break;
        case 'S':
            if (!(p = readNumber(p, 0, 61, 2, v))) return nullptr;
            tm->tm_sec = v;
            break;
        case 'y':
            if (!(p = readNumber(p, 0, 99, 2, v))) return nullptr;
            tm->tm_year = v >= 69 ? v : v + 100;  // 1969-2068, as POSIX says
            break;
        case 'Y':
            if (!(p = readNumber(p, 0, 9999, 4, v))) return nullptr;
            tm->tm_year = v - 1900;
            break;
        default: return nullptr;
        }
    }
    return p;
}

const char* readTime(const char* text, const char* form, std::tm* tm) {
#ifdef _WIN32
    return readTimeOwn(text, form, tm);
#else
    return ::strptime(text, form, tm);
#endif
}

std::time_t utcSeconds(std::tm* tm) {
#ifdef _WIN32
    return ::_mkgmtime(tm);
#else
    return ::timegm(tm);
#endif
}

}  // namespace ombrix::calendar
