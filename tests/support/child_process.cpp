// A test's child process: spawning, reading its streams, bounded waits, ending and reaping.
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// The test's own environment, copied entry by entry when Options::environment is unset.
extern char** environ;

namespace ombrix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what `fd` holds now into `into`. A pipe whose writers are all gone is closed and
// set to -1; a file at its end just has nothing more yet.
void readReady(int& fd, std::string& into, bool isPipe) {
    if (fd < 0) return;
    char buf[65536];
    // Each call reads at most 64 × 64 KiB = 4 MiB, then returns to the caller's own time check.
    for (int i = 0; i < 64; ++i) {  // bounded: a child that floods its output still lets the test go on
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // The descriptors are non-blocking, so EAGAIN means nothing is ready yet. The descriptor
        // stays open for the next call.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A zero read on a pipe means every writer has closed, so it falls through to closing. On
        // a file it only means the child has written nothing new since the last read.
        if (n == 0 && !isPipe) return;
        ::close(fd);
        // Any other read error also closes and clears the descriptor, and the caller sees this as
        // the stream having ended.
        fd = -1;
        return;
    }
}

// A signal death is folded into the shell's convention, so a child ended by SIGKILL (9) reports
// 137.
int exitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// Copies of the child's pipe ends stay open in any process spawned later until they are closed, so
// a second child could hold this child's pipes open. Every descriptor made here is therefore
// close-on-exec. The copies that the child gets on 0, 1 and 2 are not.
ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
    // With no program given, nothing is spawned: started() stays false and pid_ stays -1.
    if (options_.argv.empty()) return;

    std::vector<std::string> env;
    if (options_.environment) {
        env = *options_.environment;
    } else {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    for (const auto& set : options_.setEnv) {
        // For "NAME=value" the prefix is "NAME=". Every entry starting with it is removed before
        // the new one is appended, so each name is left with a single entry.
        const std::string prefix = set.substr(0, set.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
        env.push_back(set);
    }

    // Every descriptor made here is close-on-exec, so that no other child inherits it; the
    // copies placed on 1 and 2 in the child are not.
    int childOut = -1, childErr = -1, childIn = -1;
    // Closes and clears both the parent's ends and the child's ends, so the destructor never
    // closes a descriptor twice on a failed start.
    auto closeAll = [&] {
        for (int* fd : {&outFd_, &errFd_, &childOut, &childErr, &childIn, &inFd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    };
    int fds[2];
    switch (options_.streams) {
    case Streams::merged:
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        outFd_ = fds[0];
        childOut = fds[1];
        break;
    case Streams::separate:
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        outFd_ = fds[0];
        childOut = fds[1];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            closeAll();
            return;
        }
        errFd_ = fds[0];
        childErr = fds[1];
        break;
    case Streams::errToFile:
        childErr = ::open(options_.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // This is opened after the O_CREAT open above, so the file already exists. It has its own
        // offset, so reads pick up where the last read stopped while the child appends through the
        // other descriptor.
        errFd_ = ::open(options_.errFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (childErr < 0 || errFd_ < 0) {
            closeAll();
            return;
        }
        break;
    }

    if (options_.inputPipe) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            closeAll();
            return;
        }
        // The child reads from fds[0], and the test writes into fds[1] through input().
        childIn = fds[0];
        inFd_ = fds[1];
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (childIn >= 0) {
        posix_spawn_file_actions_adddup2(&fa, childIn, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    // The file actions run in order in the child, after the stdin action above.
    switch (options_.streams) {
    case Streams::merged:
        posix_spawn_file_actions_adddup2(&fa, childOut, 1);
        posix_spawn_file_actions_adddup2(&fa, childOut, 2);
        break;
    case Streams::separate:
        posix_spawn_file_actions_adddup2(&fa, childOut, 1);
        posix_spawn_file_actions_adddup2(&fa, childErr, 2);
        break;
    case Streams::errToFile:
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, childErr, 2);
        break;
    }
    // The chdir runs after the opens and dup2s, so a relative errFile has already been opened in
    // the parent against the test's own directory.
    if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options_.cwd.c_str());

    std::vector<char*> argv, envp;
    // posix_spawnp wants non-const char*. These point into options_.argv and env, which both
    // outlive the call.
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A program named without a slash is looked up on PATH; a path runs as it is.
    started_ = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves pid_ unusable, so it is reset. Every later call then treats the child
    // as already gone.
    if (!started_) pid_ = -1;

    // The parent must drop its copies of the child's ends. Otherwise a pipe never reports
    // end-of-file to readReady, and waitFor() and drain() wait out their full limits.
    for (int* fd : {&childOut, &childErr, &childIn}) {
        if (*fd >= 0) ::close(*fd);
    }
    if (!started_) {
        closeAll();
        return;
    }
    // The read ends are made non-blocking so that readReady() stops on EAGAIN instead of hanging.
    // On the errToFile file descriptor the flag changes nothing.
    for (int fd : {outFd_, errFd_}) {
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// The child is ended and reaped before the descriptors are closed, so stop() can still read its
// output during the grace period.
ChildProcess::~ChildProcess() {
    if (options_.ending == Ending::kill) {
        kill();
    } else {
        stop();
    }
    for (int fd : {outFd_, errFd_, inFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool ChildProcess::pump(int timeoutMs) {
    // Only the separate mode has a stderr pipe. In errToFile mode errFd_ is a regular file, which
    // poll always reports as readable, so it is left out of the poll set.
    const bool errIsPipe = options_.streams == Streams::separate;
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0 && errIsPipe) fds[n++] = {errFd_, POLLIN, 0};
    // The poll result is ignored: both descriptors are read afterwards anyway, and reading a
    // descriptor with nothing ready returns at once.
    if (n > 0) {
        ::poll(fds, n, timeoutMs);
    } else if (timeoutMs > 0) {
        // Nothing to poll: a file only grows, so look again soon.
        const int pause = options_.streams == Streams::errToFile ? std::min(timeoutMs, 5) : timeoutMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    readReady(outFd_, out_, true);
    readReady(errFd_, err_, errIsPipe);
    // In errToFile mode errFd_ never reaches end-of-file, so this stays true. That is why drain()
    // does not loop over it.
    return outFd_ >= 0 || errFd_ >= 0;
}

void ChildProcess::drain() {
    if (options_.streams == Streams::errToFile) {
        readReady(errFd_, err_, false);
        return;
    }
    // Pipes are pumped until both close or 2 s pass. A grandchild that inherited a pipe would
    // otherwise keep the loop going.
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (pump(50) && Clock::now() < end) {}
}

bool ChildProcess::reap(int options) {
    // A child that was never started, or is already reaped, counts as reaped.
    if (pid_ <= 0) return true;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, options);
        if (r == pid_) {
            status_ = exitCode(st);
            pid_ = -1;
            return true;
        }
        // Only with WNOHANG: the child is still running.
        if (r == 0) return false;
        // Any other failure, such as ECHILD, ends the wait. status_ keeps its earlier value, which
        // is -1 if it was never set.
        if (errno == EINTR) continue;
        pid_ = -1;  // not our child any more: nothing left to wait for
        return true;
    }
}

bool ChildProcess::waitFor(std::string_view text, std::optional<std::chrono::seconds> limit, std::size_t from) {
    const auto end = Clock::now() + limit.value_or(options_.waitLimit);
    for (;;) {
        // Existing output is checked before any read, so text already seen returns at once.
        // Passing the current size as `from` makes only newer output count.
        if (watched().find(text, from) != std::string::npos) return true;
        if (Clock::now() >= end) return false;
        // Once every pipe has closed, no more output can come, so one last check decides.
        if (!pump(200)) return watched().find(text, from) != std::string::npos;
    }
}

std::optional<int> ChildProcess::wait(std::chrono::seconds limit) {
    // After an earlier reap this returns the stored status. For a child that was never started it
    // returns nullopt.
    if (pid_ <= 0) return status_ >= 0 ? std::optional<int>(status_) : std::nullopt;
    const auto end = Clock::now() + limit;
    for (;;) {
        // The child is reaped before the remaining output is drained, so the last lines it wrote
        // are in out() and err() when wait() returns.
        if (reap(WNOHANG)) {
            drain();
            return status_ >= 0 ? std::optional<int>(status_) : std::nullopt;
        }
        if (Clock::now() >= end) return std::nullopt;
        // Reading between checks keeps the child from blocking on a full pipe while it tries to
        // exit.
        pump(50);
    }
}

std::optional<int> ChildProcess::terminate(std::chrono::seconds limit) {
    // On a child that has already been reaped, this signal does nothing and wait() returns the
    // stored status.
    signal(SIGTERM);
    return wait(limit);
}

void ChildProcess::stop(std::chrono::seconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(grace)) return;
    // kill() only runs when the grace period passed and the child is still running.
    kill();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // This is a blocking wait, which returns because SIGKILL cannot be caught or ignored.
    reap(0);
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string ChildProcess::waitForLine(std::string_view text, std::optional<std::chrono::seconds> limit) {
    const auto end = Clock::now() + limit.value_or(options_.waitLimit);
    for (;;) {
        // `seen` is a reference to the member string, so it sees everything that pump() appends
        // below.
        const std::string& seen = watched();
        if (const auto at = seen.find(text); at != std::string::npos) {
            // Only the first occurrence of `text` is used. If its line has not ended yet, the loop
            // waits for the end of that same line.
            if (const auto eol = seen.find('\n', at); eol != std::string::npos) {
                std::string line = seen.substr(at, eol - at);
                // For "listening on 8080\r\n" the result is "listening on 8080". Both \n and \r\n
                // line ends give the same line.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
        }
        if (Clock::now() >= end) return {};
        // When the streams end with the text and a line end both present, the loop goes round
        // again and the check at the top returns the line.
        if (!pump(200)) {
            // The streams ended: what is there is all there will be.
            if (seen.find(text) == std::string::npos || seen.find('\n', seen.find(text)) == std::string::npos)
                return {};
        }
    }
}

std::multiset<std::string> socketInodes(const std::string& proc) {
    std::multiset<std::string> out;
    std::error_code ec;
    // Each entry is a symlink. For a socket its target reads "socket:[N]", where N is the socket's
    // inode.
    const std::string dir = "/proc/" + proc + "/fd";
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        // For "socket:[12345]" (size 14), substr(8, 5) gives "12345". A descriptor whose link
        // cannot be read is skipped. A directory that cannot be read gives an empty set.
        if (!linkError && target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

std::vector<TcpSocket> tcpSockets(const std::string& proc) {
    std::vector<TcpSocket> out;
    const auto portOfField = [](const std::string& f) {
        const auto colon = f.rfind(':');
        // The port after the last ':' is hexadecimal: "0100007F:1F90" gives 8080.
        return colon == std::string::npos ? 0 : static_cast<int>(std::stoul(f.substr(colon + 1), nullptr, 16));
    };
    // A table that cannot be opened yields no lines and adds no rows.
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + proc + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Fields after the inode are not read.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            out.push_back({portOfField(local), portOfField(remote), state == "0A", inode});  // 0A: LISTEN
        }
    }
    return out;
}

// The socket tables list every socket in the child's network namespace. Only a listening row whose
// inode is one of the child's own descriptors counts, and the first such row wins.
int ChildProcess::listeningPort(std::optional<std::chrono::seconds> limit) {
    const auto end = Clock::now() + limit.value_or(options_.waitLimit);
    // The loop ends early when reap() finds that the child has exited. reap() also records the
    // exit status then.
    while (pid_ > 0 && !reap(WNOHANG)) {
        const std::string proc = std::to_string(pid_);
        if (const auto inodes = socketInodes(proc); !inodes.empty()) {
            for (const auto& s : tcpSockets(proc)) {
                if (s.listening && inodes.count(s.inode)) return s.localPort;
            }
        }
        if (Clock::now() >= end) return 0;
        pump(20);  // keeps reading the child's output meanwhile, so it never blocks on a full pipe
    }
    // The child ended before listening, so its last output is read for the test to report.
    drain();
    return 0;
}

int portOf(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) return 0;
    int port = 0;
    for (char c : address.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

bool ChildProcess::input(std::string_view bytes) {
    // A child that no longer reads its input must not end the test with SIGPIPE: the signal
    // is held during the write and taken back when the write raised it.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask applies to this thread only, which is the thread that does the write.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    // Without Options::inputPipe, or after closeInput(), there is nothing to write to and the
    // result is false.
    bool ok = inFd_ >= 0;
    while (ok && !bytes.empty()) {
        // inFd_ is a blocking descriptor, so a write bigger than the pipe holds waits until the
        // child reads. Partial writes are resumed from where they stopped.
        const ssize_t n = ::write(inFd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (errno == EPIPE) {
                const timespec now{};
                // A zero timeout takes the pending SIGPIPE without waiting. Restoring the mask
                // afterwards then cannot deliver it.
                sigtimedwait(&pipeSignal, nullptr, &now);
            }
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void ChildProcess::closeInput() {
    // Closing the only write end gives the child end-of-file on its standard input.
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

std::string requestWhenListening(int port, std::string_view request, std::chrono::seconds readLimit) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    // This makes 50 attempts 100 ms apart, about 5 s in all. A fresh socket is made each time
    // because a socket whose connect failed cannot be used again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        ::close(s);
        s = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (s < 0) return {};
    // With SO_RCVTIMEO, a read that waits longer than readLimit fails, which ends the read loop
    // below.
    timeval tv{static_cast<time_t>(readLimit.count()), 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    std::string_view rest = request;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE.
        const ssize_t n = ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // If the request could not be sent whole, nothing is read and "" is returned.
    if (rest.empty()) {
        char buf[65536];
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = ::read(s, buf, sizeof buf);
            // A zero read is the peer's close. An error, including the receive timeout, also ends
            // the read, and whatever arrived so far is returned.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(s);
    return out;
}

}  // namespace ombrix::testing
