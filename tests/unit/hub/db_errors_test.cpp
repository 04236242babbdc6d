// Store errors: the text people read, and the code that callers act on instead of that text.
#include <gtest/gtest.h>

#include "hub/db_statement.hpp"

using namespace ombrix;
using namespace ombrix::hub;

// Each server error number must map to its code and to text of the form "Error N (state):
// message".
TEST(StoreErrors, ServerNumbersBecomeCodes) {
    struct Case {
        const char* name;
        unsigned number;
        Errc want;
    };
    const Case cases[] = {
        {"a second row with one key", 1062, Errc::duplicateKey},
        {"a deadlock, or a lost certification on a cluster", 1213, Errc::deadlock},
        {"text that is not valid for the column", 1366, Errc::valueRefused},
        {"a value too long", 1406, Errc::valueRefused},
        {"a number out of range", 1264, Errc::valueRefused},
        {"a date that is no date", 1292, Errc::valueRefused},
        {"a lock wait timeout is none of them", 1205, Errc::failed},
        {"a syntax error is none of them", 1064, Errc::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case passes the same SQLSTATE, so the code must come from the number alone.
        const Error e = detail::clientError(c.number, "23000", "refused");
        EXPECT_TRUE(e.is(c.want)) << e.code.message();
        EXPECT_EQ(e.text, "Error " + std::to_string(c.number) + " (23000): refused");
    }
}

TEST(StoreErrors, ClientErrorsSpeakForThemselves) {
    // For 2013 the text is the message alone, without the number and state prefix, and the code is
    // `failed`.
    const Error e = detail::clientError(2013, "HY000", "Lost connection to server during query");
    EXPECT_TRUE(e.is(Errc::failed));
    EXPECT_EQ(e.text, "Lost connection to server during query");
}

TEST(StoreErrors, WrappingKeepsTheCode) {
    // Start-up retries a collision however deep the store's error sits in the message.
    const Error e = wrap("管理员初始化失败: %w", detail::clientError(1062, "23000", "Duplicate entry"));
    EXPECT_TRUE(e.is(Errc::duplicateKey));
    EXPECT_EQ(e.text, "管理员初始化失败: Error 1062 (23000): Duplicate entry");
}
