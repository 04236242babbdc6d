// Public site decisions that need no store: listing order, related models, the request
// origin checks, the public JSON, and the visit-counting rules.
#include <gtest/gtest.h>

#include <regex>

#include "hub/site.hpp"
#include "hub/stats.hpp"

using namespace ombrix::hub;

namespace {
// Builds a card with only ID, Types, Context, Providers and Maker set. Every other field keeps its
// default, which is why card b in the JSON test comes out with an empty slug and name, null caps
// and featured false.
cardModel card(std::string id, std::vector<std::string> types, std::int64_t context, std::int64_t providers,
               std::string maker = "m") {
    cardModel c;
    c.ID = std::move(id);
    c.Types = std::move(types);
    c.Context = context;
    c.Providers = providers;
    c.Maker = std::move(maker);
    return c;
}

// Reduces cards to their IDs in order, so that one EXPECT_EQ can compare a whole ordering.
std::vector<std::string> ids(const std::vector<cardModel>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.ID);
    return out;
}
}  // namespace

// The expected order puts chat-typed cards first. Among those, higher context leads (vision-chat
// at 1000000), and equal context is broken by more providers (chat-b's 5 beats 2), with chat-a
// before chat-c after that. The embedding card follows despite having the largest context, and the
// card with unreadable types comes last.
TEST(Listing, OrderAndFeaturedMarks) {
    // Read order: context descending, then id (as the store returns them).
    std::vector<cardModel> cards = {
        card("embed-big", {"embedding"}, 8000000, 9), card("vision-chat", {"vision", "chat"}, 1000000, 1),
        card("chat-a", {"chat"}, 128000, 2),          card("chat-b", {"chat"}, 128000, 5),
        card("chat-c", {"chat"}, 128000, 2),          card("untyped", {}, 64000, 3),
    };
    // Resetting the optional Types to nullopt is how a card with unparseable types text is
    // represented.
    cards[5].Types.reset();  // unreadable types text
    orderListing(cards);
    EXPECT_EQ(ids(cards),
              (std::vector<std::string>{"vision-chat", "chat-b", "chat-a", "chat-c", "embed-big", "untyped"}));
    // All six cards are marked featured, since six is below the cap checked next.
    for (const auto& c : cards) EXPECT_TRUE(c.Featured) << c.ID;

    std::vector<cardModel> twelve;
    // Twelve chat cards with contexts 1000 down to 989 keep their m100..m111 order, so the
    // Featured mark falls on exactly the first ten.
    for (int i = 0; i < 12; ++i) twelve.push_back(card("m" + std::to_string(100 + i), {"chat"}, 1000 - i, 1));
    orderListing(twelve);
    for (std::size_t i = 0; i < twelve.size(); ++i) EXPECT_EQ(twelve[i].Featured, i < 10) << i;
}

TEST(Listing, RelatedModels) {
    std::vector<cardModel> listing;
    // Seven qwen cards, q0..q6, then a meta card inserted at index 2 gives q0 q1 other q2 q3 q4 q5
    // q6.
    for (int i = 0; i < 7; ++i) listing.push_back(card("q" + std::to_string(i), {"chat"}, 0, 1, "qwen"));
    listing.insert(listing.begin() + 2, card("other", {"chat"}, 0, 1, "meta"));

    // Related cards come from the same maker in listing order, skip the current id, and stop at
    // four. From q2 the result is q0 q1 q3 q4, so the skipped card's slot is filled by the next
    // one.
    EXPECT_EQ(ids(pickRelated(listing, "qwen", "q0")), (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
    EXPECT_EQ(ids(pickRelated(listing, "qwen", "q2")), (std::vector<std::string>{"q0", "q1", "q3", "q4"}));
    // A maker with no other cards yields an empty list.
    EXPECT_TRUE(pickRelated(listing, "meta", "other").empty());
    listing.resize(5);  // q0 q1 other q2 q3
    // With only three other qwen cards left, all three come back; fewer than four is not padded.
    EXPECT_EQ(ids(pickRelated(listing, "qwen", "q3")), (std::vector<std::string>{"q0", "q1", "q2"}));
}

// Only a JSON array of strings decodes to a value. An empty array gives an empty vector, which is
// distinct from nullopt. Empty text, null, a bare string, numbers and truncated JSON all give
// nullopt.
TEST(Listing, DecodeTextList) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::vector<std::string>> want;
    };
    const Case cases[] = {
        {"array", R"(["chat","embedding"])", std::vector<std::string>{"chat", "embedding"}},
        {"empty array", "[]", std::vector<std::string>{}},
        {"empty text", "", std::nullopt},
        {"null", "null", std::nullopt},
        {"a string", R"("chat")", std::nullopt},
        {"numbers", "[1,2]", std::nullopt},
        {"broken", "[\"chat\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeTextList(c.text), c.want);
    }
}

TEST(PublicJson, StatsAndModels) {
    siteStats s{.Models = 3,
                .Providers = 2,
                .Endpoints = 4,
                .MonthTokens = 43200,
                .Version = 202506140001,
                .PublishedAt = 1749900000,
                .HumanTokens = "4.3W"};
    // Keys follow the struct's field order, and the twelve-digit Version stays an integer in the
    // output.
    EXPECT_EQ(statsJSON(s), R"({"models":3,"providers":2,"endpoints":4,"month_tokens":43200,"version":202506140001,)"
                            R"("published_at":1749900000,"human_tokens":"4.3W"})");
    // An empty model list serializes as null rather than []. humanTokens(0) yields "—".
    EXPECT_EQ(modelsJSON({}, siteStats{.HumanTokens = humanTokens(0)}),
              R"({"models":null,"stats":{"models":0,"providers":0,"endpoints":0,"month_tokens":0,"version":0,)"
              R"("published_at":0,"human_tokens":"—"}})");

    cardModel a = card("a<b", {"chat"}, 131072, 2);
    a.Slug = "a-b";
    a.Name = "A";
    // Caps set to an empty vector writes [], whereas b's unset Caps and reset Types write null.
    a.Caps = std::vector<std::string>{};
    a.ProviderIDs = {"groq", "google"};
    a.Featured = true;
    cardModel b = card("b", {}, 0, 1);
    b.Types.reset();
    b.ProviderIDs = {"x"};
    const std::string json = modelsJSON({a, b}, s);
    // Only the models part is compared, cut at the start of the stats key.
    EXPECT_EQ(json.substr(0, json.find(",\"stats\"")),
              R"({"models":[{"id":"a\u003cb","slug":"a-b","name":"A","maker":"m","types":["chat"],"caps":[],)"
              R"("context":131072,"providers":2,"provider_ids":["groq","google"],"featured":true},)"
              R"({"id":"b","slug":"","name":"","maker":"m","types":null,"caps":null,"context":0,"providers":1,)"
              R"("provider_ids":["x"],"featured":false}])");
}

// The accepted hosts are dotted names whose labels are non-empty and do not start or end with a
// hyphen, with an optional port from 1 to 65535. A bracketed address must parse as an IP and close
// before an optional port. Spaces, shell characters, userinfo, paths, quotes and a trailing dot
// are all rejected.
TEST(RequestOrigin, HostHeaderForms) {
    struct Case {
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"example.com", true},
        {"hub.example.com:8443", true},
        {"localhost", true},
        {"127.0.0.1:8400", true},
        {"[::1]:8400", true},
        {"[2001:db8::1]", true},
        {"xn--fsq.example", true},
        {"a-b.c", true},
        {"", false},
        {"example.com:", false},
        {"example.com:0", false},
        {"example.com:65536", false},
        {"example.com:80:80", false},
        {"exa mple.com", false},
        {"-bad.com", false},
        {"bad-.com", false},
        {"a..b", false},
        {"example.com.", false},
        {"user@example.com", false},
        {"example.com/path", false},
        {"$(id).example.com", false},
        {"example.com;rm -rf", false},
        {"\"quoted\"", false},
        {"[::1", false},
        {"[not-ip]:80", false},
        {"[::1]x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(validHostHeader(c.host), c.ok);
    }

    // A case-insensitive exact "https" gives https. Any other value, including a comma list that
    // begins with https, falls back to http.
    EXPECT_EQ(forwardedScheme("https"), "https");
    EXPECT_EQ(forwardedScheme("HTTPS"), "https");
    EXPECT_EQ(forwardedScheme("http"), "http");
    EXPECT_EQ(forwardedScheme(""), "http");
    EXPECT_EQ(forwardedScheme("javascript"), "http");
    EXPECT_EQ(forwardedScheme("https, http"), "http");
}

// Only an upper-case GET counts, and it counts the path with the base removed. The cases exclude
// /admin and /catalog as plain prefixes, while /assets is excluded only with its slash and
// /download counts but /downloads/ does not. A path outside the base is kept as given.
TEST(VisitCounting, WhichRequestsCount) {
    struct Case {
        const char* name;
        const char* method;
        const char* base;
        const char* path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"home", "GET", "", "/", "/"},
        {"model page", "GET", "", "/model/qwen", "/model/qwen"},
        {"download page", "GET", "", "/download", "/download"},
        {"HEAD", "HEAD", "", "/", std::nullopt},
        {"POST", "POST", "", "/admin/api/login", std::nullopt},
        {"lower-case get", "get", "", "/", std::nullopt},
        {"asset", "GET", "", "/assets/app.css", std::nullopt},
        {"api", "GET", "", "/api/models", std::nullopt},
        {"admin page", "GET", "", "/admin/", std::nullopt},
        {"plain prefix /admin", "GET", "", "/administrator", std::nullopt},
        {"downloads", "GET", "", "/downloads/install.sh", std::nullopt},
        {"catalog prefix", "GET", "", "/catalogue", std::nullopt},
        {"favicon", "GET", "", "/favicon.ico", std::nullopt},
        {"healthz", "GET", "", "/healthz", std::nullopt},
        {"assets without slash counts", "GET", "", "/assets", "/assets"},
        {"base removed", "GET", "/ombrix", "/ombrix/faq", "/faq"},
        {"base root with slash", "GET", "/ombrix", "/ombrix/", "/"},
        {"base root", "GET", "/ombrix", "/ombrix", "/"},
        {"base, excluded below it", "GET", "/ombrix", "/ombrix/api/stats", std::nullopt},
        {"other path under a base", "GET", "/ombrix", "/faq", "/faq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countedPath(c.method, c.base, c.path), c.want);
    }

    const std::string longPath = "/model/" + std::string(200, 'x');
    // Long paths are cut to their first 128 bytes.
    EXPECT_EQ(*countedPath("GET", "", longPath), longPath.substr(0, 128));
    // A cut never splits a character: "é" is two bytes and would straddle byte 128.
    const std::string accented = "/" + std::string(126, 'a') + "\xc3\xa9" + "tail";
    // The string "/" plus 126 'a's is 127 bytes, so "é" occupies bytes 127 and 128. Cutting at 128
    // would keep half of it, so the result backs off to 127 bytes.
    EXPECT_EQ(*countedPath("GET", "", accented), accented.substr(0, 127));
}

// The expected result is host[:port] from an absolute or protocol-relative URL, with userinfo
// dropped. Relative paths, empty text, mailto and a host containing a space all give "".
TEST(VisitCounting, RefererHost) {
    struct Case {
        const char* referer;
        const char* want;
    };
    const Case cases[] = {
        {"https://www.example.com/some/page?q=1", "www.example.com"},
        {"http://127.0.0.1:8400/models", "127.0.0.1:8400"},
        {"https://user:pw@host.example:444/x", "host.example:444"},
        {"http://[::1]:8080/", "[::1]:8080"},
        {"//cdn.example/x", "cdn.example"},
        {"/models", ""},
        {"models", ""},
        {"", ""},
        {"mailto:a@b.c", ""},
        {"http://bad host/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.referer);
        EXPECT_EQ(refHost(c.referer), c.want);
    }
}

TEST(VisitCounting, VisitorCookie) {
    const std::string id = newVisitorId();
    // A visitor id is 32 lowercase hex characters, and two calls give different ids.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_NE(newVisitorId(), id);
    // Max-Age 31536000 is 365 days in seconds.
    EXPECT_EQ(visitorCookie(id), "ox_uid=" + id + "; Path=/; Max-Age=31536000; HttpOnly");

    EXPECT_EQ(decodeCookieValue("abc"), "abc");
    // Cookie values are percent-decoded, and "+" becomes a space. An invalid or truncated escape
    // makes the whole value empty.
    EXPECT_EQ(decodeCookieValue("a%20b+c"), "a b c");
    EXPECT_EQ(decodeCookieValue("bad%zz"), "");
    EXPECT_EQ(decodeCookieValue("cut%2"), "");
    EXPECT_EQ(decodeCookieValue(""), "");
}

TEST(VisitCounting, LocalDays) {
    // 2024-03-01 12:00 local: one day back crosses a leap day, 29 back into January.
    std::tm tm{};
    // tm_year counts from 1900, so 124 is 2024. tm_mon is zero-based, so 2 is March.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    // The value -1 lets mktime work out daylight saving itself. Noon keeps a one-hour shift from
    // moving the date.
    tm.tm_isdst = -1;
    const std::int64_t t = static_cast<std::int64_t>(mktime(&tm));
    EXPECT_EQ(localDay(t), "2024-03-01");
    EXPECT_EQ(localDay(t, -1), "2024-02-29");
    EXPECT_EQ(localDay(t, -6), "2024-02-24");
    EXPECT_EQ(localDay(t, -29), "2024-02-01");
    // Going back from 1 March: 29 days reaches 1 Feb, 60 days reaches 1 Jan, and 90 days reaches 2
    // Dec 2023.
    EXPECT_EQ(localDay(t, -90), "2023-12-02");
}

// At every level the keys are written in byte order: day/pv/uv, pv/ref, path/pv, and month_pv
// before refs before today_pv. Fields left unset come out as 0.
TEST(Traffic, ReplyKeysInByteOrder) {
    TrafficStats t;
    t.todayPv = 3;
    t.days = {{"2025-06-13", 0, 0}, {"2025-06-14", 3, 2}};
    t.top = {{"/", 2}, {"/faq", 1}};
    t.refs = {{"example.com", 1}};
    EXPECT_EQ(
        trafficJSON(t),
        R"({"ok":true,"stats":{"days":[{"day":"2025-06-13","pv":0,"uv":0},{"day":"2025-06-14","pv":3,"uv":2}],)"
        R"("month_pv":0,"refs":[{"pv":1,"ref":"example.com"}],"today_pv":3,"today_uv":0,)"
        R"("top":[{"path":"/","pv":2},{"path":"/faq","pv":1}],"total_pv":0,"week_pv":0,"week_uv":0,"yesterday_pv":0}})");
}
