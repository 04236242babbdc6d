/*
 * Tests the command-line front end. decide takes the arguments after the program name and returns
 * a Printout to show, or a StartRouter or StartHub holding parsed options. Only the first word
 * picks the role; options after it are parsed left to right until a non-option or "--". Errors and
 * per-role help go to err together with the full option listing, while top-level usage goes to
 * out. hideArguments then overwrites password values in main's argv at the spans decide recorded.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include "common/build_config.hpp"

namespace ombrix::cli {
namespace {

std::string routerListing() {
    // The pubkey default is listed only when the built-in key is non-empty, checked by its first
    // character; text defaults are quoted with quoteText.
    std::string pubkeyDefault = *build::kPubKey ? " (default " + quoteText(build::kPubKey) + ")" : "";
    // Options are listed in name order, each with its type word, then the help on an indented line
    // after a tab, and a default only where one is set.
    return "Usage of router:\n"
           "  -addr string\n    \t监听地址 (default \":8301\")\n"
           "  -db string\n    \tSQLite 文件路径 (default \"ombrix-router.db\")\n"
           "  -hub string\n    \t目录源地址（发布版默认官方地址） (default " +
           quoteText(build::kHubURL) +
           ")\n"
           "  -hubbase string\n    \t目录源子路径前缀\n"
           "  -max-requests int\n    \t同时处理的请求上限（含流式回答，超出时回 503） (default 512)\n"
           "  -open\n    \t启动后自动打开本地管理界面（-open=false 关闭） (default true)\n"
           "  -pubkey string\n    \tEd25519 目录公钥 hex（为空则信任目录自带公钥）" +
           pubkeyDefault +
           "\n"
           "  -sync int\n    \t目录同步间隔（小时） (default 12)\n";
}

// The hub listing never shows a default for -admin-password or -metrics-token, and -base has none
// because it is empty.
const std::string kHubListing =
    "Usage of hub:\n"
    "  -addr string\n    \t监听地址 (default \":8400\")\n"
    "  -admin string\n    \t初始管理员用户名 (default \"admin\")\n"
    "  -admin-password string\n    \t初始管理员密码（首次启动生效）\n"
    "  -base string\n    \t子路径前缀（如 /ombrix）\n"
    "  -dsn string\n    \tMySQL DSN (default \"root@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4&parseTime=true\")\n"
    "  -dsn-fallback string\n    \t备用 MySQL DSN（空格分隔，当前连接失败时依次尝试）\n"
    "  -max-requests int\n    \t同时处理的请求上限（超出时回 503） (default 256)\n"
    "  -metrics-token string\n    \t/metrics 的 Bearer 令牌（留空则仅限本机抓取）\n";

std::vector<std::string> argv(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

// The options decide must produce for "router" alone; each RouterOptions case adjusts a copy of
// these.
router::Options defaultRouter() {
    router::Options o;
    o.Addr = ":8301";
    o.DBPath = "ombrix-router.db";
    o.HubURL = build::kHubURL;
    o.HubBase = "";
    o.PubKey = build::kPubKey;
    o.SyncHours = 12;
    o.Version = build::kVersion;
    o.AutoOpen = true;
    o.MaxRequests = 512;
    return o;
}

// Compares member by member, so a failure names the member that differs.
void expectSameOptions(const router::Options& got, const router::Options& want) {
    EXPECT_EQ(got.Addr, want.Addr);
    EXPECT_EQ(got.DBPath, want.DBPath);
    EXPECT_EQ(got.HubURL, want.HubURL);
    EXPECT_EQ(got.HubBase, want.HubBase);
    EXPECT_EQ(got.PubKey, want.PubKey);
    EXPECT_EQ(got.SyncHours, want.SyncHours);
    EXPECT_EQ(got.Version, want.Version);
    EXPECT_EQ(got.AutoOpen, want.AutoOpen);
    EXPECT_EQ(got.MaxRequests, want.MaxRequests);
}

// Help and version words exit 0, and version ignores later words. Anything else that is not a role
// word prints usage with status 2, including options placed before the role word.
TEST(CommandLine, FirstArgument) {
    const std::string usage = usageText() + "\n";
    const std::string version = std::string("Ombrix ") + build::kVersion + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"no arguments", {}, usage, 2},
        {"-h", argv({"-h"}), usage, 0},
        {"help", argv({"help"}), usage, 0},
        {"--help", argv({"--help"}), usage, 0},
        {"-h before a role word starts nothing", argv({"-h", "router"}), usage, 0},
        {"-v", argv({"-v"}), version, 0},
        {"version", argv({"version", "extra"}), version, 0},
        {"--version", argv({"--version"}), version, 0},
        {"role words are case-sensitive", argv({"Router"}), usage, 2},
        {"-help is not a role word", argv({"-help"}), usage, 2},
        {"empty word", argv({""}), usage, 2},
        {"options before the role word", argv({"-addr", ":1", "router"}), usage, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide(c.args);
        auto* p = std::get_if<Printout>(&d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->out, c.out);
        EXPECT_EQ(p->err, "");
        EXPECT_EQ(p->status, c.status);
    }
}

// Splitting keeps the text after the last newline, so 20 lines means usageText has no trailing
// newline, which is why FirstArgument appends one.
TEST(CommandLine, UsageText) {
    std::string u = usageText();
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        auto nl = u.find('\n', start);
        lines.push_back(u.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Ombrix — 免费大模型统一网关");
    for (int blank : {1, 5, 11}) EXPECT_EQ(lines[blank], "");
    EXPECT_EQ(lines[9], "  -dsn-fallback  备用 MySQL DSN，空格分隔；当前连接失败时依次尝试");
    EXPECT_EQ(lines[15], std::string("  -hub      目录源地址（开发默认 ") + build::kHubURL + "；发布版内置官方地址）");
    EXPECT_EQ(lines[19], "  -open     启动后自动打开管理界面（默认开启，-open=false 关闭）");
}

// A boolean takes a value only after '=', so "-open false" sets true and "false" ends the options,
// leaving -addr unparsed. A lone "-" is a non-option and "--" ends the options. Numbers accept a
// sign, base prefixes, a leading 0 for octal and '_' separators, for example "0x18" gives 24 and
// "010" gives 8.
TEST(RouterOptions, Values) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        void (*adjust)(router::Options&);
    };
    const Case cases[] = {
        {"defaults", {}, [](router::Options&) {}},
        {"a separate false stops parsing", argv({"-open", "false", "-addr", ":9000"}), [](router::Options&) {}},
        {"flag set by name", argv({"-open"}), [](router::Options&) {}},
        {"flag value after =", argv({"-open=false"}), [](router::Options& o) { o.AutoOpen = false; }},
        {"flag value 0 with two dashes", argv({"--open=0"}), [](router::Options& o) { o.AutoOpen = false; }},
        {"flag value F", argv({"-open=F", "-open=T", "-open=False"}), [](router::Options& o) { o.AutoOpen = false; }},
        {"value in next argument", argv({"-addr", ":9000"}), [](router::Options& o) { o.Addr = ":9000"; }},
        {"value after = with two dashes", argv({"--addr=:9000"}), [](router::Options& o) { o.Addr = ":9000"; }},
        {"value may begin with a dash", argv({"-addr", "-db"}), [](router::Options& o) { o.Addr = "-db"; }},
        {"empty value after =", argv({"-hub="}), [](router::Options& o) { o.HubURL = ""; }},
        {"only the first = splits", argv({"-hub=http://h:1/?a=b"}),
         [](router::Options& o) { o.HubURL = "http://h:1/?a=b"; }},
        {"last value wins", argv({"-db", "a.db", "--db=b.db"}), [](router::Options& o) { o.DBPath = "b.db"; }},
        {"everything after -- is ignored", argv({"-sync", "3", "--", "-addr", ":1", "-nope"}),
         [](router::Options& o) { o.SyncHours = 3; }},
        {"a lone dash is a non-option", argv({"-", "-addr", ":1"}), [](router::Options&) {}},
        {"options after a non-option are ignored", argv({"serve", "-nope", "-sync=x"}), [](router::Options&) {}},
        {"sync 1", argv({"-sync", "1"}), [](router::Options& o) { o.SyncHours = 1; }},
        {"request cap", argv({"-max-requests", "64"}), [](router::Options& o) { o.MaxRequests = 64; }},
        {"sync hex", argv({"-sync=0x18"}), [](router::Options& o) { o.SyncHours = 24; }},
        {"sync leading zero is octal", argv({"-sync=010"}), [](router::Options& o) { o.SyncHours = 8; }},
        {"sync digit separators and sign", argv({"-sync", "+1_000"}), [](router::Options& o) { o.SyncHours = 1000; }},
        {"all texts", argv({"-hubbase", "/ombrix", "-pubkey", "AB01", "-hub", "https://hub.example.test"}),
         [](router::Options& o) {
             o.HubBase = "/ombrix";
             o.PubKey = "AB01";
             o.HubURL = "https://hub.example.test";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The role word comes first, so every case is parsed in the router's option set.
        std::vector<std::string> args{"router"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto d = decide(args);
        auto* start = std::get_if<StartRouter>(&d);
        ASSERT_NE(start, nullptr);
        auto want = defaultRouter();
        c.adjust(want);
        expectSameOptions(start->options, want);
    }
}

TEST(HubOptions, Values) {
    auto d = decide(argv({"hub"}));
    auto* start = std::get_if<StartHub>(&d);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options.addr, ":8400");
    EXPECT_EQ(start->options.dsn, "root@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4&parseTime=true");
    EXPECT_EQ(start->options.base, "");
    EXPECT_EQ(start->options.adminUser, "admin");
    EXPECT_EQ(start->options.adminPassword, "");
    EXPECT_EQ(start->options.maxRequests, 256);

    // "tail" is a non-option, so the later -addr :1 is ignored and addr keeps :9400.
    d = decide(argv({"hub", "--addr=:9400", "-dsn", "u:p@tcp(db:3306)/x", "-base=/ombrix", "-admin", "root",
                     "-admin-password", "s3cret", "tail", "-addr", ":1"}));
    start = std::get_if<StartHub>(&d);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options.addr, ":9400");
    EXPECT_EQ(start->options.dsn, "u:p@tcp(db:3306)/x");
    EXPECT_EQ(start->options.base, "/ombrix");
    EXPECT_EQ(start->options.adminUser, "root");
    EXPECT_EQ(start->options.adminPassword, "s3cret");
    EXPECT_EQ(start->options.dsnFallback, "");

    // The fallback DSN list stays one string with its spaces.
    d = decide(argv({"hub", "-dsn-fallback", "u:p@tcp(b:3306)/x u@tcp(c:3306)/x"}));
    start = std::get_if<StartHub>(&d);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->options.dsnFallback, "u:p@tcp(b:3306)/x u@tcp(c:3306)/x");
}

// Each error prints one line and then the full listing of that role to err, with nothing on out
// and status 2. Numeric values must parse, fit int64 and be at least 1. Offending values are
// quoted with quoteText's escapes, and "--nope=1" is reported as -nope.
TEST(RoleOptions, Errors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"sync not a number", argv({"router", "-sync", "x"}), R"(invalid value "x" for flag -sync: parse error)"},
        {"sync fraction", argv({"router", "-sync=1.5"}), R"(invalid value "1.5" for flag -sync: parse error)"},
        {"sync empty", argv({"router", "-sync="}), R"(invalid value "" for flag -sync: parse error)"},
        {"sync too large", argv({"router", "-sync", "9223372036854775808"}),
         R"(invalid value "9223372036854775808" for flag -sync: value out of range)"},
        {"sync zero", argv({"router", "-sync", "0"}), R"(invalid value "0" for flag -sync: must be at least 1)"},
        {"sync negative", argv({"router", "--sync=-3"}), R"(invalid value "-3" for flag -sync: must be at least 1)"},
        {"request cap zero", argv({"hub", "-max-requests=0"}),
         R"(invalid value "0" for flag -max-requests: must be at least 1)"},
        {"value quoted with escapes", argv({"router", "-sync", "a\"\\\t\x01\x7f\xff中\xc2\xa0"}),
         R"(invalid value "a\"\\\t\x01\x7f\xff中\u00a0" for flag -sync: parse error)"},
        {"bad boolean", argv({"router", "-open=maybe"}), R"(invalid boolean value "maybe" for -open: parse error)"},
        {"empty boolean", argv({"router", "--open="}), R"(invalid boolean value "" for -open: parse error)"},
        {"not defined", argv({"router", "-nope"}), "flag provided but not defined: -nope"},
        {"not defined, two dashes and a value", argv({"router", "--nope=1"}), "flag provided but not defined: -nope"},
        {"hub option in the router set", argv({"router", "-dsn", "x"}), "flag provided but not defined: -dsn"},
        {"value missing", argv({"router", "-addr"}), "flag needs an argument: -addr"},
        {"value missing after others", argv({"router", "-db", "x.db", "--hubbase"}),
         "flag needs an argument: -hubbase"},
        {"three dashes", argv({"router", "---addr"}), "bad flag syntax: ---addr"},
        {"dash then =", argv({"router", "-=x"}), "bad flag syntax: -=x"},
        {"two dashes then =", argv({"router", "--=x"}), "bad flag syntax: --=x"},
        {"hub value missing", argv({"hub", "-admin-password"}), "flag needs an argument: -admin-password"},
        {"hub not defined", argv({"hub", "-sync", "1"}), "flag provided but not defined: -sync"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide(c.args);
        auto* p = std::get_if<Printout>(&d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->out, "");
        // The role word decides which listing follows the error line.
        EXPECT_EQ(p->err, c.line + "\n" + (c.args[0] == "router" ? routerListing() : kHubListing));
        EXPECT_EQ(p->status, 2);
    }
}

// -h, -help, --help and --h, even with a value after '=', print the listing to err with status 0.
// Because parsing goes left to right, help wins over a later undefined option.
TEST(RoleOptions, Help) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"router -h", argv({"router", "-h"})},
        {"router --help after options", argv({"router", "-addr", ":1", "--help"})},
        {"router -help with a value", argv({"router", "-help=1"})},
        {"help wins over a later bad option", argv({"router", "--h", "-nope"})},
        {"hub -help", argv({"hub", "-help"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide(c.args);
        auto* p = std::get_if<Printout>(&d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->out, "");
        EXPECT_EQ(p->err, c.args[0] == "router" ? routerListing() : kHubListing);
        EXPECT_EQ(p->status, 0);
    }
    // After a non-option, -h is just an ignored argument.
    auto d = decide(argv({"router", "now", "-h"}));
    EXPECT_TRUE(std::holds_alternative<StartRouter>(d));
}

TEST(RoleOptions, ListingNeverShowsThePassword) {
    // An undefined option after the password triggers the listing, which must not echo the value.
    auto d = decide(argv({"hub", "-admin-password", "hunter2", "-bogus"}));
    auto* p = std::get_if<Printout>(&d);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->err.find("hunter2"), std::string::npos);

    // Even a non-empty default stays hidden for a secret option.
    std::string secret;
    // The members are the name, the type, a non-empty default, the help text, the secret mark and
    // the setter; the listing still omits "(default builtin)".
    OptionSet set{"t", {{"pw", OptionType::text, "builtin", "password", true, [&](std::string_view v) {
                             secret = std::string(v);
                             return std::optional<std::string>{};
                         }}}};
    EXPECT_EQ(optionListing(set), "Usage of t:\n  -pw string\n    \tpassword\n");
}

// The password's bytes are found in every form the parser takes, and only where the parser
// took a value; hiding them overwrites exactly those bytes.
TEST(HubOptions, PasswordArgumentsAreFoundAndHidden) {
    // An ArgSpan holds the index of the argument among decide's words, where the role word is 0,
    // and the offset where the value starts inside it. For example "--admin-password=" is 17
    // characters and "-admin-password=" is 16. The hidden arguments show each value byte replaced
    // by 'x', with the length kept.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<ArgSpan> spans;
        std::vector<std::string> hidden;  // the arguments afterwards
    };
    const Case cases[] = {
        {"own argument",
         argv({"hub", "-admin-password", "s3cret", "-addr", ":1"}),
         {{2, 0}},
         argv({"hub", "-admin-password", "xxxxxx", "-addr", ":1"})},
        {"after =, two dashes",
         argv({"hub", "--admin-password=s3cret"}),
         {{1, 17}},
         argv({"hub", "--admin-password=xxxxxx"})},
        {"after =, one dash",
         argv({"hub", "-dsn", "d", "-admin-password=pw"}),
         {{3, 16}},
         argv({"hub", "-dsn", "d", "-admin-password=xx"})},
        {"given twice: both hidden",
         argv({"hub", "-admin-password=a", "-admin-password", "bb"}),
         {{1, 16}, {3, 0}},
         argv({"hub", "-admin-password=x", "-admin-password", "xx"})},
        {"empty value", argv({"hub", "-admin-password="}), {{1, 16}}, argv({"hub", "-admin-password="})},
        {"a value that looks like an option",
         argv({"hub", "-admin-password", "-addr"}),
         {{2, 0}},
         argv({"hub", "-admin-password", "xxxxx"})},
        {"other options untouched",
         argv({"hub", "-admin", "root", "-base=/b"}),
         {},
         argv({"hub", "-admin", "root", "-base=/b"})},
        {"after the options end: not a value",
         argv({"hub", "tail", "-admin-password", "s3cret"}),
         {},
         argv({"hub", "tail", "-admin-password", "s3cret"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decide(c.args);
        auto* start = std::get_if<StartHub>(&d);
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->secretArgs, c.spans);

        // As main receives them: the program name first, each argument its own buffer.
        std::vector<std::string> buffers{"ombrix"};
        buffers.insert(buffers.end(), c.args.begin(), c.args.end());
        std::vector<char*> raw;
        for (auto& b : buffers) raw.push_back(b.data());
        raw.push_back(nullptr);
        hideArguments(static_cast<int>(buffers.size()), raw.data(), start->secretArgs);
        for (std::size_t i = 0; i < c.hidden.size(); ++i) EXPECT_STREQ(raw[i + 1], c.hidden[i].c_str());
    }
    // The router role records no secret spans, so its -pubkey value stays visible.
    auto router = decide(argv({"router", "-pubkey", "abc"}));
    ASSERT_TRUE(std::holds_alternative<StartRouter>(router));
    EXPECT_TRUE(std::get<StartRouter>(router).secretArgs.empty());
}

TEST(OptionListing, OneLetterFlagsAndMultiLineHelp) {
    auto ignore = [](std::string_view) { return std::optional<std::string>{}; };
    // One-letter names put the help on the same line after a tab, and each extra help line gets
    // its own indented tab. Defaults of false and 0 are not shown, but "(default true)" is.
    OptionSet set{"demo",
                  {
                      {"v", OptionType::flag, "false", "verbose", false, ignore},
                      {"n", OptionType::number, "0", "count\nsecond line", false, ignore},
                      {"b", OptionType::flag, "true", "on", false, ignore},
                  }};
    EXPECT_EQ(optionListing(set),
              "Usage of demo:\n"
              "  -b\ton (default true)\n"
              "  -n int\n    \tcount\n    \tsecond line\n"
              "  -v\tverbose\n");
}

TEST(WholeNumber, Forms) {
    struct Case {
        const char* in;
        std::int64_t want;
        const char* err;  // nullptr when it parses
    };
    // A leading 0 means octal, so "08" fails. '_' is allowed only between digits or right after a
    // base prefix, as in "0x_1f". An overlong digit run followed by 'x' reports the range error
    // rather than a parse error.
    const Case cases[] = {
        {"12", 12, nullptr},
        {"-12", -12, nullptr},
        {"+7", 7, nullptr},
        {"0", 0, nullptr},
        {"0b101", 5, nullptr},
        {"0O17", 15, nullptr},
        {"0XfF", 255, nullptr},
        {"017", 15, nullptr},
        {"1_000_000", 1000000, nullptr},
        {"0x_1f", 31, nullptr},
        {"9223372036854775807", INT64_MAX, nullptr},
        {"-9223372036854775808", INT64_MIN, nullptr},
        {"", 0, "parse error"},
        {"+", 0, "parse error"},
        {"-", 0, "parse error"},
        {"--1", 0, "parse error"},
        {" 1", 0, "parse error"},
        {"1e3", 0, "parse error"},
        {"08", 0, "parse error"},
        {"0x", 0, "parse error"},
        {"0b2", 0, "parse error"},
        {"1__0", 0, "parse error"},
        {"_1", 0, "parse error"},
        {"1_", 0, "parse error"},
        {"9223372036854775808", 0, "value out of range"},
        {"-9223372036854775809", 0, "value out of range"},
        {"99999999999999999999x", 0, "value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseWholeNumber(c.in);
        if (!c.err) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(*r, c.want);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.err);
    }
}

TEST(Quoted, Escapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain :8301", R"("plain :8301")"},
        {"", R"("")"},
        {"\"\\", R"("\"\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xc2\x85", R"("\u0085")"},
        {"中文 é ~", "\"中文 é ~\""},
        {"\xe2\x80\xa8\xef\xbb\xbf\xe3\x80\x80", R"("\u2028\ufeff\u3000")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xff\xe4\xb8", R"("\xff\xe4\xb8")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quoteText(c.in), c.want);
    }
}

}  // namespace
}  // namespace ombrix::cli
