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
struct StartRouter {
    router::Options options;
};
struct StartHub {
    hub::RunOptions options;
};
using Decision = std::variant<Printout, StartRouter, StartHub>;

// Decides what the program does with its arguments (without the program name).
Decision decide(std::span<const std::string> args);

// The nineteen-line usage text, without its final line end.
std::string usageText();
// "Ombrix " and the version text, without a line end.
std::string versionLine();

// The option sets, bound to the records they fill.
OptionSet routerOptionSet(router::Options& into);
OptionSet hubOptionSet(hub::RunOptions& into);

// Runs the whole program and returns the exit status.
int main(int argc, char** argv);

}  // namespace ombrix::cli
