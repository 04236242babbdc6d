// Role dispatch: usage and version texts, the router and hub option sets, and the hand-over
// to the role's Run, whose result is the exit status.
#include "cli/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/build_config.hpp"
#include "hub/run.hpp"
#include "router/run.hpp"

namespace ombrix::cli {
namespace {

using Setter = std::function<std::optional<std::string>(std::string_view)>;

// The returned setter keeps a reference to `target`, so the record it fills must outlive every
// call; it accepts any text, including the empty string, and never refuses.
Setter textInto(std::string& target) {
    return [&target](std::string_view v) -> std::optional<std::string> {
        target = std::string(v);
        return std::nullopt;
    };
}

// Accepts only the spellings parseFlagValue knows; on refusal `target` keeps its earlier value and
// the parser's error text becomes the reason shown after the flag name.
Setter flagInto(bool& target) {
    return [&target](std::string_view v) -> std::optional<std::string> {
        auto parsed = parseFlagValue(v);
        if (!parsed) return parsed.error().text;
        target = *parsed;
        return std::nullopt;
    };
}

// The sync period drives a periodic timer, which needs at least one hour.
Setter hoursInto(std::int64_t& target) {
    return [&target](std::string_view v) -> std::optional<std::string> {
        auto parsed = parseWholeNumber(v);
        if (!parsed) return parsed.error().text;
        // Zero and negative periods are refused after parsing succeeds, so "-sync 0" reads "must
        // be at least 1" rather than a parse error.
        if (*parsed < 1) return std::string("must be at least 1");
        target = *parsed;
        return std::nullopt;
    };
}

// A count of requests: at least 1.
template <class T>
Setter countInto(T& target) {
    // Same checks as hoursInto; the parsed 64-bit value is then converted to T, whatever type the
    // record's field has.
    return [&target](std::string_view v) -> std::optional<std::string> {
        auto parsed = parseWholeNumber(v);
        if (!parsed) return parsed.error().text;
        if (*parsed < 1) return std::string("must be at least 1");
        target = static_cast<T>(*parsed);
        return std::nullopt;
    };
}

// Fills a fresh Options from its defaults and the role's arguments, then maps the outcome to a
// Decision: ok starts the role with the options moved out, help puts the listing on standard error
// with status 0, and an error puts the message and listing there with status 2. The option set's
// setters point into `options`, so parsing must finish before the move.
template <class Start, class Options>
Decision parseRole(std::span<const std::string> args, OptionSet (*makeSet)(Options&)) {
    Options options;
    OptionSet set = makeSet(options);
    auto outcome = parseOptions(set, args);
    // The role word comes before `args`.
    for (auto& span : outcome.secretValues) ++span.index;
    switch (outcome.status) {
    case ParseStatus::ok: return Start{std::move(options), std::move(outcome.secretValues)};
    case ParseStatus::help: return Printout{"", std::move(outcome.diagnostics), 0};
    case ParseStatus::error: return Printout{"", std::move(outcome.diagnostics), 2};
    }
    // Reached only by a status value outside the three enumerators, and treated like a usage
    // error.
    return Printout{"", "", 2};
}

// Flushing after each write keeps standard output and standard error in the order main writes
// them.
void writeAll(std::FILE* f, const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

// The first literal is wrapped in std::string so the following + joins the build's hub address
// into the text.
std::string usageText() {
    return std::string(
               "Ombrix — 免费大模型统一网关\n"
               "\n"
               "用法:\n"
               "  ombrix hub      启动目录源与官网（需要 MySQL）\n"
               "  ombrix router   启动本地路由器（SQLite，零外部依赖）\n"
               "\n"
               "hub 参数:\n"
               "  -addr    监听地址（默认 :8400）\n"
               "  -dsn     MySQL DSN（默认 root@tcp(127.0.0.1:3306)/ombrix）\n"
               "  -dsn-fallback  备用 MySQL DSN，空格分隔；当前连接失败时依次尝试\n"
               "  -base    子路径前缀（如 /ombrix，供 Nginx 子路径反代部署）\n"
               "\n"
               "router 参数:\n"
               "  -addr     监听地址（默认 :8301）\n"
               "  -db       SQLite 文件路径（默认 ombrix-router.db）\n"
               "  -hub      目录源地址（开发默认 ") +
           build::kHubURL +
           "；发布版内置官方地址）\n"
           "  -hubbase  目录源的子路径前缀（如 /ombrix，默认空）\n"
           "  -pubkey   Ed25519 目录公钥 hex（为空则信任目录自带公钥）\n"
           "  -sync     目录同步间隔小时（默认 12）\n"
           "  -open     启动后自动打开管理界面（默认开启，-open=false 关闭）";
}

std::string versionLine() { return std::string("Ombrix ") + build::kVersion; }

// Every setter writes into `into`, which must outlive the returned set; parseOptions stores the
// defaults listed here before reading any argument, and none of these options is secret.
OptionSet routerOptionSet(router::Options& into) {
    into.Version = build::kVersion;  // not an option: always the version of this build
    return {"router",
            {
                {"addr", OptionType::text, ":8301", "监听地址", false, textInto(into.Addr)},
                {"db", OptionType::text, "ombrix-router.db", "SQLite 文件路径", false, textInto(into.DBPath)},
                {"hub", OptionType::text, build::kHubURL, "目录源地址（发布版默认官方地址）", false,
                 textInto(into.HubURL)},
                {"hubbase", OptionType::text, "", "目录源子路径前缀", false, textInto(into.HubBase)},
                {"max-requests", OptionType::number, "512", "同时处理的请求上限（含流式回答，超出时回 503）", false,
                 countInto(into.MaxRequests)},
                {"pubkey", OptionType::text, build::kPubKey, "Ed25519 目录公钥 hex（为空则信任目录自带公钥）", false,
                 textInto(into.PubKey)},
                {"sync", OptionType::number, "12", "目录同步间隔（小时）", false, hoursInto(into.SyncHours)},
                {"open", OptionType::flag, "true", "启动后自动打开本地管理界面（-open=false 关闭）", false,
                 flagInto(into.AutoOpen)},
            }};
}

// Three options are secret (-dsn-fallback, -admin-password, -metrics-token): the listing hides
// their defaults, and main blanks their values out of argv.
OptionSet hubOptionSet(hub::RunOptions& into) {
    return {"hub",
            {
                {"addr", OptionType::text, ":8400", "监听地址", false, textInto(into.addr)},
                {"dsn", OptionType::text, "root@tcp(127.0.0.1:3306)/ombrix?charset=utf8mb4&parseTime=true", "MySQL DSN",
                 false, textInto(into.dsn)},
                {"dsn-fallback", OptionType::text, "", "备用 MySQL DSN（空格分隔，当前连接失败时依次尝试）", true,
                 textInto(into.dsnFallback)},
                {"base", OptionType::text, "", "子路径前缀（如 /ombrix）", false, textInto(into.base)},
                {"admin", OptionType::text, "admin", "初始管理员用户名", false, textInto(into.adminUser)},
                {"admin-password", OptionType::text, "", "初始管理员密码（首次启动生效）", true,
                 textInto(into.adminPassword)},
                {"max-requests", OptionType::number, "256", "同时处理的请求上限（超出时回 503）", false,
                 countInto(into.maxRequests)},
                {"metrics-token", OptionType::text, "", "/metrics 的 Bearer 令牌（留空则仅限本机抓取）", true,
                 textInto(into.metricsToken)},
            }};
}

// Only the first argument picks the path. Example: {"hub", "-addr", ":9000"} goes to parseRole
// with {"-addr", ":9000"}. No arguments or an unknown word print the usage on standard output with
// status 2, while the help and version words exit 0. A "-h" after a role word is handled by
// parseOptions instead.
Decision decide(std::span<const std::string> args) {
    const std::string usage = usageText() + "\n";
    if (args.empty()) return Printout{usage, "", 2};
    const std::string& word = args[0];
    auto rest = args.subspan(1);
    if (word == "router") return parseRole<StartRouter>(rest, &routerOptionSet);
    if (word == "hub") return parseRole<StartHub>(rest, &hubOptionSet);
    if (word == "-h" || word == "help" || word == "--help") return Printout{usage, "", 0};
    if (word == "-v" || word == "version" || word == "--version") return Printout{versionLine() + "\n", "", 0};
    return Printout{usage, "", 2};
}

// Example: for "ombrix hub -admin-password=pw", parseOptions reports index 0, offset 16; parseRole
// raises the index to 1, and argv[2] here becomes "-admin-password=xx". Spans beyond argc are
// skipped, and a value that starts at the string's end writes nothing.
void hideArguments(int argc, char** argv, std::span<const ArgSpan> spans) {
    for (const auto& span : spans) {
        if (span.index + 1 >= static_cast<std::size_t>(argc)) continue;
        char* arg = argv[span.index + 1];
        const std::size_t size = std::strlen(arg);
        if (span.offset < size) std::memset(arg + span.offset, 'x', size - span.offset);
    }
}

int main(int argc, char** argv) {
    if (argc > 0) router::setProgramName(argv[0]);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Decision decision = decide(args);
    // The router's option set has no secret entries, so it starts without touching argv.
    if (auto* start = std::get_if<StartRouter>(&decision)) return router::Run(start->options);
    if (auto* start = std::get_if<StartHub>(&decision)) {
        // The options hold their own copies by now; the process list shows these bytes
        // to every local user for as long as the hub runs.
        hideArguments(argc, argv, start->secretArgs);
        // The environment is read only when the option left the password empty; its value never
        // enters argv, so none of it needs hiding.
        if (start->options.adminPassword.empty()) {
            if (const char* pw = std::getenv(kAdminPasswordEnv)) start->options.adminPassword = pw;
        }
#ifdef OMBRIX_NO_HUB
        // The Windows build carries the router role only: the hub needs MariaDB's client.
        writeAll(stderr, "ombrix: the hub role is not part of this build; run the hub on Linux\n");
        return 2;
#else
        return hub::Run(start->options);
#endif
    }
    // Both start cases have returned by now, so the decision holds a Printout and std::get cannot
    // throw.
    const auto& print = std::get<Printout>(decision);
    writeAll(stdout, print.out);
    writeAll(stderr, print.err);
    return print.status;
}

}  // namespace ombrix::cli
