// Broken upstreams and clients that leave early, against the in-process router: every fault
// ends its request the way it should, leaves one consistent log row and usage count, and
// leaves no upstream transfer or socket behind; the router keeps serving afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "router_fixture.hpp"
#include "support/child_process.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

std::size_t openDescriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// This process's descriptors on TCP connections that have `port` at one end: for a mock
// upstream's port, both ends of every connection the router's client holds to it (this
// test runs both in one process), whether in use or idle in the client's pool.
std::size_t connectionDescriptors(int port) {
    std::set<std::string> connections;
    for (const auto& s : tcpSockets("self")) {
        if (!s.listening && (s.localPort == port || s.remotePort == port)) connections.insert(s.inode);
    }
    std::size_t n = 0;
    for (const auto& inode : socketInodes("self")) n += connections.count(inode);
    return n;
}

// The connections to an upstream that the router's client may keep idle for reuse (its
// CURLMOPT_MAXCONNECTS); each takes two descriptors here, the client's end and the mock's.
constexpr std::size_t kIdlePool = 64;

// Open descriptors against what was open when the test started: every descriptor beyond
// that must be a connection to the mock upstream, and those no more than the client's idle
// pool explains. Waits (bounded) for closing connections to settle first.
::testing::AssertionResult descriptorsExplained(std::size_t idle, std::size_t idleUpstream, int upstreamPort,
                                                std::size_t poolWanted) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    std::size_t open = 0, upstream = 0;
    for (;;) {
        open = openDescriptors();
        upstream = connectionDescriptors(upstreamPort);
        const bool explained = open - upstream <= idle - idleUpstream && upstream <= 2 * poolWanted;
        if (explained) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << open << " descriptors open (" << idle << " at the start), " << upstream
                                         << " of them on connections to the upstream (" << idleUpstream
                                         << " at the start, at most " << 2 * poolWanted << " expected)";
}

// A client on a bare socket, for leaving in the middle of an answer and for reading slowly.
class RawClient {
public:
    explicit RawClient(unsigned short port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(std::string_view data) {
        while (connected_ && !data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return connected_;
    }
    // Reads at most `limit` bytes if some arrive within `wait`; false once the peer closed.
    bool readSome(std::chrono::milliseconds wait, std::size_t limit = 64 * 1024) {
        if (fd_ < 0 || eof) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
        std::string buf(limit, '\0');
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        got.append(buf, 0, static_cast<std::size_t>(n));
        return true;
    }
    bool readUntil(std::string_view text, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (!readSome(100ms)) break;
        }
        return got.find(text) != std::string::npos;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string got;
    bool eof = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string chatRequest(const std::string& key, const std::string& body) {
    return fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        key, body.size(), body);
}

std::size_t occurrences(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Bytes written as they are, then the connection closes.
Reply raw(std::string bytes) {
    Reply r;
    r.kind = Reply::Kind::garbage;
    r.garbage = std::move(bytes);
    return r;
}

const std::string kJSONChat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamChat = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
const std::string kGood =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

class FaultTest : public RouterFixture {
protected:
    void configure(router::Options& o) override { o.UpstreamIdleLimit = idleLimit; }

    void addProvider(const std::string& id, const std::string& base) {
        exec(fmt::format("INSERT INTO rt_providers VALUES('{0}','{0} name','openai','{1}','','','',1)", id, base));
        exec(
            "INSERT OR IGNORE INTO "
            "rt_models(id,slug,display_name,maker,types,capabilities,context_window,max_output,notes) "
            "VALUES('m1','m1','m1','maker','[\"chat\"]','[]',8192,1024,'')");
        exec(
            fmt::format("INSERT INTO rt_endpoints(model_id,provider_id,upstream_model,rpm,rpd,tpm,free_budget,notes) "
                        "VALUES('m1','{}','up-m1',0,0,0,'','')",
                        id));
        exec(fmt::format("INSERT INTO rt_provider_keys(provider_id,api_key) VALUES('{}','k-{}')", id, id));
    }
    long long scalar(const std::string& sql) { return router->storeNow().db.execAndGet(sql).getInt64(); }
    // Log rows and usage are written after the reply: wait (bounded) for `sql` to give `want`.
    long long awaitScalar(const std::string& sql, long long want, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        long long v = scalar(sql);
        while (v != want && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            v = scalar(sql);
        }
        return v;
    }
    std::size_t awaitNoTransfers(std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (router->client().liveTransfers() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return router->client().liveTransfers();
    }
    long long usageRequests() { return scalar("SELECT COALESCE(SUM(requests),0) FROM rt_usage"); }
    long long dailyRequests() { return scalar("SELECT COALESCE(SUM(requests),0) FROM rt_daily_usage"); }
    long long lastLogId() { return scalar("SELECT COALESCE(MAX(id),0) FROM rt_logs"); }
    HttpResult chat(const std::string& body) {
        return httpCall({"POST",
                         url("/v1/chat/completions"),
                         body,
                         {"Authorization: Bearer " + key, "Content-Type: application/json"}});
    }

    // Short, so that stalls end within the test; every healthy answer here is immediate.
    std::chrono::seconds idleLimit{2};
};

struct Case {
    const char* name;
    Reply fault;
    bool stream;
    long clientStatus;            // the status line the client sees (of a cut-off reply: if any came)
    bool clientWhole;             // the client's reply ended properly (not cut off)
    int logStatus;                // the request's log row
    int counted;                  // requests it adds to the usage counters: 1 once it reached the upstream
    std::string clientBody = {};  // when set, the exact body the client gets
};

std::vector<Case> upstreamFaults() {
    std::vector<Case> cases;
    cases.push_back({"reset before headers", Reply::resetNow(), false, 502, true, 502, 1});
    {
        Reply r;
        r.kind = Reply::Kind::reset;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = {{std::string(4000, 'a')}};
        r.headBeforeReset = true;
        cases.push_back({"reset right after headers", r, false, 502, true, 502, 1});
        r.resetAfter = 1000;
        cases.push_back({"reset mid-body", r, false, 502, true, 502, 1});
    }
    {
        Reply r;
        r.kind = Reply::Kind::reset;
        r.headers = {{"Content-Type", "text/event-stream"}};
        for (int i = 0; i < 50; ++i) r.body.push_back({fmt::format("data: event {}\n\n", i)});
        r.resetAfter = 200;
        cases.push_back({"reset mid-stream before any content", r, true, 502, true, 502, 1});
    }
    cases.push_back({"stall before headers", Reply::stallForever(), false, 502, true, 502, 1});
    {
        auto never = std::make_shared<Gate>();
        Reply r;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = {{R"({"partial":)"}, {"1}", {}, never}};
        cases.push_back({"stall mid-body", r, false, 502, true, 502, 1});
        Reply s = Reply::events({"one", "two"}, "\n");
        s.body.back().gate = never;
        cases.push_back({"stall mid-stream", s, true, 502, true, 502, 1});
    }
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    cases.push_back({"chunk size that is not hexadecimal",
                     raw(chunkedHead + "7\r\n{\"a\":1}\r\nzz\r\nmore\r\n0\r\n\r\n"), false, 502, true, 502, 1});
    cases.push_back({"chunked body closed before its last chunk", raw(chunkedHead + "7\r\n{\"a\":1}\r\n"), false, 502,
                     true, 502, 1});
    {
        Reply r = Reply::json(200, kGood + "EXCESS BYTES AFTER THE ANSWER");
        r.headers.emplace_back("Content-Length", std::to_string(kGood.size()));
        cases.push_back({"Content-Length shorter than the body", r, false, 200, true, 200, 1, kGood});
    }
    {
        Reply r = Reply::json(200, R"({"a":1})");
        r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "100"}, {"Connection", "close"}};
        cases.push_back({"Content-Length longer than the body", r, false, 502, true, 502, 1});
    }
    // A 200 that is no answer reached no client: the next candidate's turn (here none).
    cases.push_back({"garbage instead of JSON", Reply::json(200, "<html>\x01\xff not json"), false, 502, true, 502, 1});
    cases.push_back({"garbage instead of an event stream", Reply::text(200, "\xff\xfe no line ends at all"), true, 502,
                     true, 502, 1});
    {
        Reply r;
        r.kind = Reply::Kind::flood;
        r.garbage = "HTTP/1.1 200 OK\r\n";
        r.repeat = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        cases.push_back({"endless header lines", r, false, 502, true, 502, 1});
        r.repeat = std::string(4096, 'h');
        cases.push_back({"one endless header line", r, false, 502, true, 502, 1});
    }
    return cases;
}

TEST_F(FaultTest, BrokenUpstreamsEndTheirRequestAndLeaveNothingBehind) {
    // Every request during a case gets its fault, also the router's client retrying on a
    // fresh connection after a pooled one died.
    std::mutex mu;
    std::optional<Reply> fault;
    MockUpstream up([&](const Recorded&) {
        std::lock_guard lock(mu);
        return fault ? *fault : Reply::json(200, kGood);
    });
    addProvider("p1", up.baseURL());
    ASSERT_EQ(chat(kJSONChat).status, 200);                        // a pooled connection exists from the start
    ASSERT_EQ(awaitScalar("SELECT COUNT(*) FROM rt_logs", 1), 1);  // its row may trail the reply
    const std::size_t idleFds = openDescriptors(), idleUpstream = connectionDescriptors(portOf(up.baseURL()));

    for (const auto& c : upstreamFaults()) {
        SCOPED_TRACE(c.name);
        const long long firstId = lastLogId();
        const long long counted = usageRequests(), countedDaily = dailyRequests();
        {
            std::lock_guard lock(mu);
            fault = c.fault;
        }
        auto r = chat(c.stream ? kStreamChat : kJSONChat);
        {
            std::lock_guard lock(mu);
            fault.reset();
        }
        // A cut-off reply may end before its head left the router's buffer.
        if (c.clientWhole || r.status != 0) EXPECT_EQ(r.status, c.clientStatus);
        EXPECT_EQ(r.error.empty(), c.clientWhole) << r.error;
        if (!c.clientBody.empty()) EXPECT_EQ(r.body, c.clientBody);
        if (c.clientStatus >= 500) EXPECT_NE(r.body.find("\"error\""), std::string::npos) << r.body;

        // The same upstream answers the next request properly, over whatever connection is left.
        auto next = chat(kJSONChat);
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, kGood);

        ASSERT_EQ(awaitScalar(fmt::format("SELECT COUNT(*) FROM rt_logs WHERE id > {}", firstId), 2), 2);
        EXPECT_EQ(scalar(fmt::format("SELECT status FROM rt_logs WHERE id > {} ORDER BY id LIMIT 1", firstId)),
                  c.logStatus);
        EXPECT_EQ(scalar(fmt::format("SELECT status FROM rt_logs WHERE id > {} ORDER BY id DESC LIMIT 1", firstId)),
                  200);
        EXPECT_EQ(usageRequests(), counted + c.counted + 1);
        EXPECT_EQ(dailyRequests(), countedDaily + c.counted + 1);
        EXPECT_EQ(awaitNoTransfers(), 0u);
        // Requests here run one at a time: one pooled connection serves them all, and a
        // broken one is dropped, so at most one more may still be closing.
        EXPECT_TRUE(descriptorsExplained(idleFds, idleUpstream, portOf(up.baseURL()), 2));
    }
    EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(FaultTest, ClientsLeavingMidAnswerLeaveNoTransfer) {
    struct Leave {
        const char* name;
        bool stream;
        std::string seen;  // the client leaves once it has this
        bool mayCount;     // a JSON copy may still finish before the router sees the client gone
    };
    const Leave cases[] = {
        {"event stream", true, "\"one\"", false},
        {"JSON answer", false, "{\"part\":\"xxxx", true},
    };
    MockUpstream up;
    addProvider("p1", up.baseURL());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        // A JSON piece large enough that the router sends it on before the answer ends.
        // A JSON answer is held until whole up to 4 MiB, so the first piece is past that.
        Reply r = c.stream ? Reply::events({R"({"choices":[{"delta":{"content":"one"}}]})",
                                            R"({"choices":[{"delta":{"content":"two"}}]})",
                                            R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
                                           "\n")
                           : Reply::json(200, "{\"part\":\"" + std::string(4 * 1024 * 1024 + 1024, 'x'));
        if (!c.stream) {
            r.chunked = true;
            r.body.push_back({std::string(300 * 1024, 'y') + "\"}"});
        }
        r.body.at(1).gate = gate;
        up.push(r);
        const long long firstId = lastLogId(), counted = usageRequests();
        {
            RawClient client(server->port());
            ASSERT_TRUE(client.send(chatRequest(key, c.stream ? kStreamChat : kJSONChat)));
            ASSERT_TRUE(client.readUntil(c.seen)) << client.got;
        }
        gate->open();
        ASSERT_EQ(awaitScalar(fmt::format("SELECT COUNT(*) FROM rt_logs WHERE id > {}", firstId), 1), 1);
        const long long status = scalar(fmt::format("SELECT status FROM rt_logs WHERE id > {}", firstId));
        // An event stream is read to its end; a JSON copy stops at its first failed write
        // (499) unless it had already finished. Either way the upstream answered, so the
        // request keeps its slot in the windows.
        if (c.stream || !c.mayCount || status != 200) EXPECT_EQ(status, c.stream ? 200 : 499);
        EXPECT_EQ(usageRequests(), counted + 1);
        EXPECT_EQ(awaitNoTransfers(), 0u);
    }
    EXPECT_EQ(chat(kJSONChat).status, 404);  // nothing scripted: the mock's own 404 is relayed
}

TEST_F(FaultTest, StalledUpstreamWithAClientThatLeftEndsAndShutdownIsPrompt) {
    MockUpstream stall([](const Recorded&) { return Reply::stallForever(); });
    addProvider("p1", stall.baseURL());
    {
        RawClient client(server->port());
        ASSERT_TRUE(client.send(chatRequest(key, kJSONChat)));
        for (int i = 0; i < 500 && stall.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(stall.requests().size(), 1u);
    }
    // Nobody waits for this answer any more; the upstream's silence still ends the request.
    ASSERT_EQ(awaitScalar("SELECT COUNT(*) FROM rt_logs", 1), 1);
    EXPECT_EQ(scalar("SELECT status FROM rt_logs"), 502);
    EXPECT_EQ(awaitNoTransfers(), 0u);
    EXPECT_EQ(scalar("SELECT error_streak FROM rt_endpoints"), 1);

    // A second stalled request is still waiting when the router stops: the stop ends it.
    RawClient waiting(server->port());
    ASSERT_TRUE(waiting.send(chatRequest(key, kJSONChat)));
    for (int i = 0; i < 500 && stall.requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stall.requests().size(), 2u);
    shutdown();
    waiting.readUntil("\r\n\r\n", 10s);
    EXPECT_TRUE(waiting.eof || waiting.got.find("HTTP/1.1 5") == 0) << waiting.got;
    EXPECT_EQ(router->client().liveTransfers(), 0u);
}

class SlowReaderTest : public FaultTest {
protected:
    SlowReaderTest() { idleLimit = std::chrono::seconds(600); }
};

TEST_F(SlowReaderTest, TwoHundredConcurrentStreamsToSlowReaders) {
    constexpr int kStreams = 200, kEvents = 40;
    std::vector<std::string> events;
    for (int i = 0; i < kEvents; ++i) {
        events.push_back(fmt::format(R"({{"choices":[{{"delta":{{"content":"{}"}},"finish_reason":{}}}]}})",
                                     std::string(1000, 'p'), i + 1 == kEvents ? "\"stop\"" : "null"));
    }
    MockUpstream up([events](const Recorded&) { return Reply::events(events, "\n"); });
    addProvider("p1", up.baseURL());
    const std::size_t idleFds = openDescriptors(), idleUpstream = connectionDescriptors(portOf(up.baseURL()));

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port(), 4096));
        ASSERT_TRUE(clients.back()->send(chatRequest(key, kStreamChat)));
    }
    // Round-robin, a few hundred bytes per client per round, so the router keeps meeting
    // full socket buffers.
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (bool open = true; open && std::chrono::steady_clock::now() < end;) {
        open = false;
        for (auto& c : clients) {
            if (c->got.find("\r\n0\r\n\r\n") != std::string::npos) continue;
            open = true;
            c->readSome(0ms, 300);
        }
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        const auto& got = clients[i]->got;
        ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(occurrences(got, "data: "), static_cast<std::size_t>(kEvents));
        EXPECT_NE(got.find("\r\n0\r\n\r\n"), std::string::npos);
    }
    clients.clear();

    ASSERT_EQ(awaitScalar("SELECT COUNT(*) FROM rt_logs", kStreams), kStreams);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM rt_logs WHERE status = 200 AND stream = 1"), kStreams);
    EXPECT_EQ(usageRequests(), kStreams);
    EXPECT_EQ(awaitNoTransfers(), 0u);
    // A JSON request answered with an event stream is no answer: nothing to relay.
    EXPECT_EQ(chat(kJSONChat).status, 502);
    // 200 transfers at once may leave the client's whole idle pool of connections behind.
    EXPECT_TRUE(descriptorsExplained(idleFds, idleUpstream, portOf(up.baseURL()), kIdlePool));
}

}  // namespace
}  // namespace ombrix::testing
