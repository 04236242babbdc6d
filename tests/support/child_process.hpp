// A program run by a test as a child process: started with an argument vector (never a
// shell), its output read back while the test waits for lines, and ended by the PID this
// object started, which it always reaps. Also the loopback plumbing such tests share: the
// port a child listens on (children are given port 0 and the system picks a free one, so
// no two tests ever reach for the same number), and a request that waits for the child's
// listener to open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testing {

class ChildProcess {
public:
    // Where the child's standard output and standard error go. Standard input is /dev/null
    // (no child reads the test runner's input) unless Options::inputPipe gives it a pipe.
    enum class Streams {
        merged,     // both into one pipe, read into out()
        separate,   // standard output into out(), standard error into err(), one pipe each
        errToFile,  // standard output to /dev/null, standard error to `errFile`, read back into
                    // err(): the child never blocks on a full pipe, however long the test
                    // leaves it unread
    };
    // What the destructor does to a child that is still running.
    enum class Ending {
        terminate,  // stop(): SIGTERM, a bounded wait, then SIGKILL
        kill,       // kill(): SIGKILL at once
    };

    struct Options {
        std::vector<std::string> argv{};  // argv[0] is the program: a path, or a name looked up on PATH
        std::string cwd{};                // empty: the test's own working directory
        // The whole environment; unset: the test's own.
        std::optional<std::vector<std::string>> environment{};
        // NAME=value entries that replace or add to the environment above.
        std::vector<std::string> setEnv{};
        Streams streams = Streams::merged;
        std::string errFile{};  // for Streams::errToFile; created (mode 0600) or truncated
        Ending ending = Ending::terminate;
        // The limit of waitFor() when a call names none.
        std::chrono::seconds waitLimit{90};
        // Standard input from a pipe that the test feeds with input() and ends with
        // closeInput() (or by ending the child), in place of /dev/null.
        bool inputPipe = false;
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started.
    bool started() const { return started_; }
    // The PID while the child runs (not yet reaped); -1 after.
    pid_t pid() const { return pid_; }

    // Reads output until the watched stream holds `text` at or after byte `from`, the
    // stream ends, or `limit` (default: Options::waitLimit) passes. The watched stream is
    // standard error, or both streams when merged: the console lines.
    bool waitFor(std::string_view text, std::optional<std::chrono::seconds> limit = {}, std::size_t from = 0);
    // Like waitFor(), then also waits for the end of the line that holds `text`; gives that
    // line from `text` on (without its line end), or "" when it did not come whole in time.
    std::string waitForLine(std::string_view text, std::optional<std::chrono::seconds> limit = {});

    // The port of the TCP listener the child opened, waiting up to `limit` (default:
    // Options::waitLimit) for one to open; 0 when none did (the child ended, or time ran
    // out). Read from the system's socket table (Linux /proc), for a child that was given
    // port 0 and does not print which port it got.
    int listeningPort(std::optional<std::chrono::seconds> limit = {});

    // Waits up to `limit` for the child to end by itself and reaps it; then reads what it
    // left in its streams. Its exit status (128 + the signal when a signal ended it), or
    // nullopt when it is still running.
    std::optional<int> wait(std::chrono::seconds limit);
    // SIGTERM, then wait(limit).
    std::optional<int> terminate(std::chrono::seconds limit);
    // SIGTERM, a bounded wait (still reading output), then SIGKILL; always reaps.
    void stop(std::chrono::seconds grace = std::chrono::seconds(10));
    // SIGKILL and reap.
    void kill();
    // Sends `sig` to the child, if it still runs.
    void signal(int sig);
    // With Options::inputPipe: writes `bytes` to the child's standard input; false when the
    // child no longer reads it. closeInput() ends that input.
    bool input(std::string_view bytes);
    void closeInput();

    // The exit status of the reaped child, however it ended; -1 until it is reaped.
    int status() const { return status_; }

    // Standard output read so far (both streams when merged).
    const std::string& out() const { return out_; }
    // Standard error read so far (empty when merged).
    const std::string& err() const { return err_; }

private:
    // Reads what is ready, waiting up to `timeoutMs` for the pipes. False once every pipe
    // has closed (a file never closes).
    bool pump(int timeoutMs);
    // Reads the rest after the child ended, bounded in case a grandchild holds a pipe open.
    void drain();
    const std::string& watched() const { return options_.streams == Streams::merged ? out_ : err_; }
    bool reap(int options);

    Options options_;
    pid_t pid_ = -1;
    bool started_ = false;
    int status_ = -1;
    int outFd_ = -1;  // pipe: stdout (or both)
    int errFd_ = -1;  // pipe, or a read descriptor on errFile
    int inFd_ = -1;   // write end of the child's standard input, with Options::inputPipe
    std::string out_, err_;
};

// One row of the kernel's TCP tables (IPv4 and IPv6) as a process sees them.
struct TcpSocket {
    int localPort = 0;
    int remotePort = 0;
    bool listening = false;
    std::string inode;
};
// The TCP sockets of the network namespace of `proc` ("self" or a PID).
std::vector<TcpSocket> tcpSockets(const std::string& proc);
// Inodes of the sockets that `proc` ("self" or a PID) holds open, one per descriptor.
std::multiset<std::string> socketInodes(const std::string& proc);

// The port at the end of an address such as "http://127.0.0.1:8301" or "127.0.0.1:8301"
// (digits after the last ':'); 0 when there is none.
int portOf(std::string_view address);

// Sends `request` over a new loopback connection to `port` and returns the raw answer up to
// the peer's close ("" when nothing came back). Connecting is retried for about five seconds,
// since a child prints its ready line just before its listener opens; each read waits at most
// `readLimit`. Requests should say "Connection: close".
std::string requestWhenListening(int port, std::string_view request,
                                 std::chrono::seconds readLimit = std::chrono::seconds(10));

}  // namespace ombrix::testing
