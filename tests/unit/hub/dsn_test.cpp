// Connection strings: the -dsn forms the hub accepts and what they mean for the client.
#include <gtest/gtest.h>

#include "hub/db.hpp"

using namespace ombrix::hub;

// The cases name only the settings that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

TEST(ParseDsn, AcceptedForms) {
    struct Case {
        const char* name;
        const char* dsn;
        DsnConfig want;
    };
    // "port left out" and "charset list" expect the default port and charset, so a missing port
    // gives the default and only the first listed charset is read. "other charset" gets latin1,
    // and parseTime=false leaves it off; %2D in the database name decodes to '-'.
    const Case cases[] = {
        {"the default",
         "root@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4&parseTime=true",
         {.user = "root", .database = "ombrix", .parseTime = true}},
        {"user and password",
         "hub:pw@tcp(db.local:3307)/cat",
         {.user = "hub", .password = "pw", .host = "db.local", .port = 3307, .database = "cat"}},
        {"password holding @ : and (",
         "u:p@ss:w(rd@tcp(10.0.0.5:3306)/x",
         {.user = "u", .password = "p@ss:w(rd", .host = "10.0.0.5", .database = "x"}},
        {"no user part, no network", "/ombrix", {.database = "ombrix"}},
        {"port left out", "root@tcp(dbhost)/ombrix", {.user = "root", .host = "dbhost", .database = "ombrix"}},
        {"IPv6 loopback", "root@tcp([::1]:3310)/o", {.user = "root", .host = "::1", .port = 3310, .database = "o"}},
        {"unix socket",
         "root@unix(/run/mysqld/mysqld.sock)/ombrix",
         {.user = "root", .net = "unix", .socket = "/run/mysqld/mysqld.sock", .database = "ombrix"}},
        {"unknown parameters are ignored",
         "root@tcp(h:1)/d?loc=Local&timeout=5s&parseTime=1",
         {.user = "root", .host = "h", .port = 1, .database = "d", .parseTime = true}},
        {"charset list: the first one is asked for",
         "root@tcp(h:1)/d?charset=utf8mb4,utf8",
         {.user = "root", .host = "h", .port = 1, .database = "d"}},
        {"other charset, parseTime off",
         "root@tcp(h:1)/d?charset=latin1&parseTime=false",
         {.user = "root", .host = "h", .port = 1, .database = "d", .charset = "latin1"}},
        {"escaped database name",
         "root@tcp(h:1)/my%2Ddb",
         {.user = "root", .host = "h", .port = 1, .database = "my-db"}},
        {"empty text gives every default", "", {}},
    };
    // SCOPED_TRACE tags any failure with the case name. ASSERT_TRUE prints the parser's error text
    // and stops this case before got is dereferenced on a failed parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseDsn(c.dsn);
        ASSERT_TRUE(got) << got.error().text;
        // Each field is compared on its own, so a failing case names the exact member that
        // differs.
        EXPECT_EQ(got->user, c.want.user);
        EXPECT_EQ(got->password, c.want.password);
        EXPECT_EQ(got->net, c.want.net);
        EXPECT_EQ(got->host, c.want.host);
        EXPECT_EQ(got->port, c.want.port);
        EXPECT_EQ(got->socket, c.want.socket);
        EXPECT_EQ(got->database, c.want.database);
        EXPECT_EQ(got->charset, c.want.charset);
        EXPECT_EQ(got->parseTime, c.want.parseTime);
    }
}

// Every case carries the same password in its user part. Each refusal must match the wanted
// message exactly and must not contain that password anywhere.
TEST(ParseDsn, MalformedTextIsRefusedWithoutShowingThePassword) {
    struct Case {
        const char* name;
        const char* dsn;
        const char* want;
    };
    // A port of 70000 does not fit in a 16-bit port and gives the same message as a port that is
    // not a number at all.
    const Case cases[] = {
        {"no slash", "root:Sekr1t@tcp(127.0.0.1:3306)", "invalid DSN: missing the slash separating the database name"},
        {"unclosed address", "root:Sekr1t@tcp(127.0.0.1:3306/ombrix",
         "invalid DSN: network address not terminated (missing closing brace)"},
        {"port is no number", "root:Sekr1t@tcp(127.0.0.1:x)/ombrix", "invalid DSN: bad port in network address"},
        {"port out of range", "root:Sekr1t@tcp(127.0.0.1:70000)/ombrix", "invalid DSN: bad port in network address"},
        {"unknown network", "root:Sekr1t@udp(127.0.0.1:3306)/ombrix", "invalid DSN: unknown network udp"},
        {"bad parseTime", "root:Sekr1t@tcp(h:1)/d?parseTime=yes", "invalid DSN: invalid bool value: yes"},
        {"bad escape", "root:Sekr1t@tcp(h:1)/d?charset=%zz", "invalid DSN: bad escape in parameter charset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseDsn(c.dsn);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.want);
        // find returns npos only when the password text is absent from the whole message.
        EXPECT_EQ(got.error().text.find("Sekr1t"), std::string::npos);
    }
}

// Only the text between the user's colon and the '@' before the network is masked. The rest of the
// string, including the query, is kept byte for byte.
TEST(RedactDsn, HidesOnlyThePassword) {
    EXPECT_EQ(redactDsn("root:Sekr1t@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4"),
              "root:***@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4");
    // The password here holds an '@', and the whole of it is masked, so the mask runs to the '@'
    // that comes just before the network part.
    EXPECT_EQ(redactDsn("u:p@ss@tcp(h)/d"), "u:***@tcp(h)/d");
    // With no colon in the user part there is no password, and the string comes back unchanged.
    EXPECT_EQ(redactDsn("root@tcp(127.0.0.1:3306)/ombrix"), "root@tcp(127.0.0.1:3306)/ombrix");
    EXPECT_EQ(redactDsn("not a dsn"), "not a dsn");
    // A string that misses the database part still keeps its password out of messages.
    EXPECT_EQ(redactDsn("root:Sekr1t@tcp(127.0.0.1:3306)"), "root:***@tcp(127.0.0.1:3306)");
    // The address here is garbled and never closed, yet the password is still masked, so redaction
    // does not depend on the DSN being valid.
    EXPECT_EQ(redactDsn("u:Sekr1t@tcp(p(h:0d"), "u:***@tcp(p(h:0d");
}

// A Row holds optional text cells. A null cell reads as "" and as 0. int64 of "3.75" gives 3 while
// real gives 3.75, "abc" gives 0, and index 99, past the last cell, counts as null.
TEST(Row, CellsReadAsTextNumbersOrNull) {
    Row r({std::string("42"), std::nullopt, std::string("-7"), std::string("3.75"), std::string("abc")});
    EXPECT_EQ(r.int64(0), 42);
    EXPECT_TRUE(r.isNull(1));
    EXPECT_EQ(r.text(1), "");
    EXPECT_EQ(r.int64(1), 0);
    EXPECT_EQ(r.int64(2), -7);
    EXPECT_EQ(r.int64(3), 3);
    EXPECT_DOUBLE_EQ(r.real(3), 3.75);
    EXPECT_EQ(r.int64(4), 0);
    EXPECT_TRUE(r.isNull(99));
}

// splitDsnList splits on runs of spaces and tabs and drops leading and trailing blanks, so
// blank-only input gives an empty list.
TEST(DsnList, FallbacksAreSeparatedByBlanks) {
    struct Case {
        const char* name;
        const char* list;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"blanks only", "  \t ", {}},
        {"one", "root@tcp(127.0.0.1:3307)/ombrix", {"root@tcp(127.0.0.1:3307)/ombrix"}},
        {"several, extra blanks",
         "  a@tcp(h1:1)/d   b:p@tcp(h2:2)/d\tc@unix(/s)/d ",
         {"a@tcp(h1:1)/d", "b:p@tcp(h2:2)/d", "c@unix(/s)/d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitDsnList(c.list), c.want);
    }
}
