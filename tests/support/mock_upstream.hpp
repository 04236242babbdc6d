// A scripted upstream for tests: a real HTTP/1.1 server on 127.0.0.1 with its own thread
// that records every request and answers it the way the test says, including broken
// answers (reset connections, silence, bytes that are not HTTP).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::testing {

namespace detail {
struct MockState;
}

struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;
    std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // First value of a header, any case; "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// Holds back the chunks that wait on it until the test opens it (or the server stops).
class Gate {
public:
    void open() { open_ = true; }
    bool isOpen() const { return open_; }

private:
    std::atomic<bool> open_{false};
};

struct Chunk {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // pause before this chunk
    std::shared_ptr<Gate> gate;          // when set, wait for it before this chunk
};

struct Reply {
    enum class Kind {
        answer,   // status, headers, body
        reset,    // abortive close (RST): at once, or after `resetAfter` body bytes
        stall,    // never answer; ends when the client goes or the server stops
        garbage,  // write `garbage` instead of an HTTP answer, then close
        flood,    // write `garbage`, then `repeat` again and again until the client goes
    };
    Kind kind = Kind::answer;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Chunk> body;
    // One HTTP chunk per Chunk; otherwise Content-Length (unless the headers set framing).
    bool chunked = false;
    // For reset: body bytes sent (after the head, with the full Content-Length) first;
    // 0 resets before anything is written.
    std::size_t resetAfter = 0;
    // For reset: write the head first even when `resetAfter` is 0 (a reset right after it).
    bool headBeforeReset = false;
    std::string garbage = "this is not HTTP at all\r\n\r\n";
    // For flood; at most 64 MiB of it is written.
    std::string repeat;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);
    // An event stream, chunked: each item becomes "data: item" + eol + eol in a chunk of its own.
    static Reply events(const std::vector<std::string>& items, std::string_view eol);
    static Reply redirect(int status, std::string location);
    static Reply resetNow();
    static Reply stallForever();
};

class MockUpstream {
public:
    using Handler = std::function<Reply(const Recorded&)>;

    // Starts listening at once. Without a handler and an empty queue the answer is a 404.
    explicit MockUpstream(Handler handler = {});
    ~MockUpstream();
    MockUpstream(const MockUpstream&) = delete;
    MockUpstream& operator=(const MockUpstream&) = delete;

    // The handler answers when the queue of pushed replies is empty. Runs on the server thread.
    void setHandler(Handler handler);
    void push(Reply reply);

    std::string baseURL() const;
    unsigned short port() const;
    std::vector<Recorded> requests() const;
    std::size_t connections() const;

    // Closes the listener and every connection; returns within about two seconds.
    void stop();

private:
    std::shared_ptr<detail::MockState> state_;
    std::thread thread_;
};

}  // namespace ombrix::testing
