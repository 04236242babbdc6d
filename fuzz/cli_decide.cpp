// The command line: arguments are the input split at NUL bytes. Deciding never throws, a
// refusal always says why on standard error, accepted numbers survive a print and re-parse,
// and quoted text is one line of valid UTF-8 between double quotes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "fuzz_check.hpp"

namespace {

using ombrix::fuzz::check;
namespace cli = ombrix::cli;

// The writer replaces broken bytes, so text is valid UTF-8 exactly when it reads back
// unchanged from its JSON form.
bool validUtf8(std::string_view s) {
    auto v = ombrix::fuzz::strictParse(ombrix::json::quote(s));
    return v && v->is_string() && std::string_view(v->get_string()) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0;;) {
        auto nul = text.find('\0', start);
        args.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    if (args.size() > 64) return 0;

    cli::Decision decision;
    try {
        decision = cli::decide(args);
    } catch (...) {
        ombrix::fuzz::fail("decide threw");
    }
    if (auto* print = std::get_if<cli::Printout>(&decision)) {
        check(print->status == 0 || print->status == 2, "unexpected exit status");
        check(print->status == 0 || !print->out.empty() || !print->err.empty(), "refusal without a message");
    } else if (auto* router = std::get_if<cli::StartRouter>(&decision)) {
        check(router->options.SyncHours >= 1, "sync period below one hour accepted");
    }

    for (const auto& a : args) {
        auto n = cli::parseWholeNumber(a);
        if (n) {
            auto again = cli::parseWholeNumber(std::to_string(*n));
            check(again && *again == *n, "whole number does not survive printing", a);
        } else {
            check(n.error().text == "parse error" || n.error().text == "value out of range", "unexpected number error",
                  n.error().text);
        }
        auto b = cli::parseFlagValue(a);
        if (b) {
            auto again = cli::parseFlagValue(*b ? "true" : "false");
            check(again && *again == *b, "flag value does not survive printing", a);
        }
        const std::string q = cli::quoteText(a);
        check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text not in quotes", q);
        check(q.find('\n') == std::string::npos, "quoted text spans lines", q);
        check(validUtf8(q), "quoted text is not valid UTF-8", q);
    }
    return 0;
}
