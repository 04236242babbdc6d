// The real executable: what reaches stdout and stderr, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "common/build_config.hpp"
#include "support/child_process.hpp"

namespace {

using ombrix::testing::ChildProcess;

struct Run {
    int status = -1;  // exit status (128 + the signal when one ended it); -1 when not reaped
    std::string out;
    std::string err;
};

// Runs the binary with `args`, collecting both streams. Bounded: a process that is still
// running after ten seconds is killed (only the one started here, by its PID).
Run runBinary(const std::vector<std::string>& args) {
    std::vector<std::string> argv{OMBRIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(
        {.argv = argv, .streams = ChildProcess::Streams::separate, .ending = ChildProcess::Ending::kill});
    Run run;
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << OMBRIX_BINARY;
        return run;
    }
    if (const auto status = child.wait(std::chrono::seconds(10))) {
        run.status = *status;
    } else {
        ADD_FAILURE() << "the process did not finish in time";
        child.kill();
    }
    run.out = child.out();
    run.err = child.err();
    return run;
}

TEST(Binary, NoArgumentsPrintsUsageAndExits2) {
    auto r = runBinary({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ombrix::cli::usageText() + "\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
    EXPECT_EQ(r.err, "");
}

TEST(Binary, ExitStatuses) {
    const std::string version = std::string("Ombrix ") + ombrix::build::kVersion + "\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;       // exact
        std::string errStart;  // prefix of standard error
    };
    const Case cases[] = {
        {"version", {"version"}, 0, version, ""},
        {"-v", {"-v"}, 0, version, ""},
        {"help word", {"-h", "router"}, 0, ombrix::cli::usageText() + "\n", ""},
        {"unknown word", {"Router"}, 2, ombrix::cli::usageText() + "\n", ""},
        {"router listing", {"router", "-h"}, 0, "", "Usage of router:\n  -addr string\n"},
        {"hub listing", {"hub", "--help"}, 0, "", "Usage of hub:\n  -addr string\n"},
        {"router bad number",
         {"router", "-sync", "x"},
         2,
         "",
         "invalid value \"x\" for flag -sync: parse error\nUsage of router:\n"},
        {"hub unknown option", {"hub", "-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of hub:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runBinary(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
        if (c.errStart.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
}

}  // namespace
