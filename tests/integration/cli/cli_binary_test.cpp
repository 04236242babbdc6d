// The real executable: what reaches stdout and stderr, and the exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "common/build_config.hpp"

extern char** environ;

namespace {

struct Run {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs the binary with `args`, collecting both streams. Bounded: a process that is still
// running after ten seconds is killed (only the one started here, by its PID).
Run runBinary(const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) ADD_FAILURE() << "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    std::vector<std::string> all{OMBRIX_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, OMBRIX_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    Run run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << OMBRIX_BINARY;
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    if (open > 0) {
        ADD_FAILURE() << "the process did not finish in time";
        kill(pid, SIGKILL);
        for (auto& f : fds) {
            if (f.fd >= 0) close(f.fd);
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    return run;
}

TEST(Binary, NoArgumentsPrintsUsageAndExits2) {
    auto r = runBinary({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, ombrix::cli::usageText() + "\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 19);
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
        {"router bad number", {"router", "-sync", "x"}, 2, "",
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
