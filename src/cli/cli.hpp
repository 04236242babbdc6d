// The command line: role words, usage, version, and the two option sets.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/flags.hpp"
#include "hub/run.hpp"
#include "router/options.hpp"

namespace ombrix::cli {

// Text to print and the exit status, when no role starts.
struct Printout {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = 0;
};
// `secretArgs`: where secret option values sit in the whole argument list (the role word
// is argument 0), for hideArguments.
struct StartRouter {
    router::Options options;
    std::vector<ArgSpan> secretArgs{};
};
struct StartHub {
    hub::RunOptions options;
    std::vector<ArgSpan> secretArgs{};
};
using Decision = std::variant<Printout, StartRouter, StartHub>;

// Decides what the program does with its arguments (without the program name).
Decision decide(std::span<const std::string> args);

// The nineteen-line usage text, without its final line end.
std::string usageText();
// "Ombrix " and the version text, without a line end.
std::string versionLine();

// The environment variable that gives the first administrator's password when
// -admin-password is empty, so that the password need not sit on the command line.
inline constexpr const char* kAdminPasswordEnv = "OMBRIX_ADMIN_PASSWORD";

// Overwrites each spanned value with 'x' in place, from its offset to its end, in `argv`
// as main received it (program name at 0, so the span's index + 1); other processes read
// the command line from these bytes.
void hideArguments(int argc, char** argv, std::span<const ArgSpan> spans);

// The option sets, bound to the records they fill.
OptionSet routerOptionSet(router::Options& into);
OptionSet hubOptionSet(hub::RunOptions& into);

// Runs the whole program and returns the exit status.
int main(int argc, char** argv);

}  // namespace ombrix::cli
