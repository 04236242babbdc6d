/*
 * Checks the date reader against glibc `strptime` and the seconds count against known epoch
 * values. `OwnReadingMatchesStrptime` runs each text and format through both readers and compares
 * where each stopped, the six date and time fields, and the seconds that `utcSeconds` and `timegm`
 * derive. `UtcSecondsOfKnownDates` reads with `readTime` and checks the seconds against fixed
 * numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/calendar.hpp"

namespace ombrix::calendar {
namespace {

// The three HTTP date layouts: `%a`/`%A` take a weekday name, `%y` a two-digit year, and `%e` a
// day that may be space-padded, as in "Nov  6".
constexpr const char* kImfFixdate = "%a, %d %b %Y %H:%M:%S GMT";
constexpr const char* kRfc850 = "%A, %d-%b-%y %H:%M:%S GMT";
constexpr const char* kAsctime = "%a %b %e %H:%M:%S %Y";

// Windows builds read dates with readTimeOwn; here it must read exactly as glibc does: the
// same stopping point, the same fields, the same seconds, for good and bad input alike.
TEST(Calendar, OwnReadingMatchesStrptime) {
    struct Case {
        const char* text;
        const char* form;
    };
    // Cases cover letter case, full names where short ones are asked for, second 60, out-of-range
    // fields, trailing text, missing spaces, years 68 and 69 on either side of the POSIX `%y`
    // century split, tabs and newlines as spaces, a literal `%%`, and empty text.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kImfFixdate},
        {"sun, 06 NOV 1994 08:49:37 GMT", kImfFixdate},
        {"Sunday, 06 November 1994 08:49:37 GMT", kImfFixdate},
        {"Thu, 29 Feb 2024 23:59:60 GMT", kImfFixdate},
        {"Fri, 31 Dec 9999 23:59:59 GMT", kImfFixdate},
        {"Thu, 01 Jan 1970 00:00:00 GMT", kImfFixdate},
        {"Mon,  6 Jan 2025 1:2:3 GMT", kImfFixdate},
        {"Mon, 6 Jan 2025 01:02:03 GMT trailing", kImfFixdate},
        {"Mon,6 Jan 2025 01:02:03 GMT", kImfFixdate},
        {"Mon, 45 Jan 2025 01:02:03 GMT", kImfFixdate},
        {"Mon, 00 Jan 2025 01:02:03 GMT", kImfFixdate},
        {"Mon, 06 Jan 2025 24:00:00 GMT", kImfFixdate},
        {"Mon, 06 Jan 2025 01:60:00 GMT", kImfFixdate},
        {"Mon, 06 Jan 2025 01:02:03 UTC", kImfFixdate},
        {"Mon, 06 Jan 2025 01:02:03 gmt", kImfFixdate},
        {"Mon, 06 Jam 2025 01:02:03 GMT", kImfFixdate},
        {"Mo, 06 Jan 2025 01:02:03 GMT", kImfFixdate},
        {"Mon, 06 Jan 12345 01:02:03 GMT", kImfFixdate},
        {"Mon, 06 Jan 2025 01:02", kImfFixdate},
        {"", kImfFixdate},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kRfc850},
        {"Sunday, 06-Nov-68 08:49:37 GMT", kRfc850},
        {"Sunday, 06-Nov-69 08:49:37 GMT", kRfc850},
        {"Sun, 06-Nov-94 08:49:37 GMT", kRfc850},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", kRfc850},
        {"Sun Nov  6 08:49:37 1994", kAsctime},
        {"Sun Nov 6 08:49:37 1994", kAsctime},
        {"Sun Nov 16 08:49:37 1994", kAsctime},
        {"Sun\tNov\n6 08:49:37 1994", kAsctime},
        {"Sun Nov  6 08:49:37", kAsctime},
        {"100%", "%d%%"},
        {"10 x", "%d %j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + c.form);
        // Zeroed so fields a format never sets, such as the year under "%d%%", compare equal on
        // both sides.
        std::tm want{}, got{};
        const char* wantEnd = ::strptime(c.text, c.form, &want);
        const char* gotEnd = readTimeOwn(c.text, c.form, &got);
        // `ASSERT` returns from the whole test on a mismatch, so no later line subtracts a null
        // pointer.
        ASSERT_EQ(gotEnd == nullptr, wantEnd == nullptr);
        if (!wantEnd) continue;
        // Offsets show how much was consumed; for example, the "trailing" case must stop at the
        // space before "trailing" in both readers.
        EXPECT_EQ(gotEnd - c.text, wantEnd - c.text);
        EXPECT_EQ(got.tm_year, want.tm_year);
        EXPECT_EQ(got.tm_mon, want.tm_mon);
        EXPECT_EQ(got.tm_mday, want.tm_mday);
        EXPECT_EQ(got.tm_hour, want.tm_hour);
        EXPECT_EQ(got.tm_min, want.tm_min);
        EXPECT_EQ(got.tm_sec, want.tm_sec);
        // Last on purpose, because `timegm` normalises `want` in place; second 60 then counts as
        // the first second of the next minute.
        EXPECT_EQ(utcSeconds(&got), ::timegm(&want));
    }
}

TEST(Calendar, UtcSecondsOfKnownDates) {
    struct Case {
        const char* text;
        std::time_t want;
    };
    // 784111777 is 9075 days plus 31777 seconds after the epoch; 1835438400 is 21243 days and 12
    // hours, landing on the leap day.
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
        {"Wed, 31 Dec 2025 23:59:60 GMT", 1767225600},  // a leap second runs into the next day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::tm tm{};
        // Stops the test if reading fails, so `utcSeconds` never gets a half-filled `tm`.
        ASSERT_NE(readTime(c.text, kImfFixdate, &tm), nullptr);
        EXPECT_EQ(utcSeconds(&tm), c.want);
    }
}

}  // namespace
}  // namespace ombrix::calendar
