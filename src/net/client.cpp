// Outbound HTTP: libcurl's multi interface driven by the caller's io_context. curl tells us
// which sockets to watch and when to wake it; asio waits on those sockets (without owning
// them) and on one timer, and hands readiness back with curl_multi_socket_action. Bodies
// stream to the caller through a bounded buffer that pauses the transfer when it fills.
// curl follows no redirect: send() does, one transfer per hop, after net/redirect.hpp has
// judged the hop.
#include "net/client.hpp"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifdef _WIN32
#include <boost/asio/basic_socket.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "net/ca_store.hpp"
#include "net/redirect.hpp"

namespace ombrix::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Unread body bytes above which the transfer is paused until the caller reads.
constexpr std::size_t kPauseAbove = 256 * 1024;
// Idle connections kept for reuse across all hosts.
constexpr long kMaxIdleConnections = 64;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using text::equalFold;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters: methods and header names are made of these only.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// A value with a line break or NUL would end the header early and smuggle in another one.
bool isSafeHeaderValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

const char* envOrNull(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::string firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* v = envOrNull(name)) return v;
    }
    return {};
}

// The proxy variables, read when the client starts. Each transfer is handed them as options,
// so curl itself looks at no variable per transfer: it would otherwise read no_proxy and
// NO_PROXY, the scheme's variable in both cases and all_proxy/ALL_PROXY for every request.
// The order for each scheme is curl's, with one addition: libcurl skips upper-case
// HTTP_PROXY, because a CGI program finds a client's "Proxy:" header under that name. This
// program is no CGI, so it takes it too.
struct ProxyEnvironment {
    std::string http;  // "" = no proxy
    std::string https;
    std::string noProxy;  // hosts that bypass either; "" = none

    static ProxyEnvironment read() {
        ProxyEnvironment p;
        p.http = firstSet({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
        p.https = firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
        p.noProxy = firstSet({"no_proxy", "NO_PROXY"});
        return p;
    }
};

// An answer followed by bytes it did not announce (a Content-Length shorter than what the
// server sent) leaves its connection out of step: the next answer read from it would begin
// with those bytes. curl reads exactly the announced length and keeps such a connection for
// reuse, so it is shut here and the next request gets a fresh one. HTTP/1 only: on HTTP/2
// the peer may send frames at any time.
void shutIfOutOfStep(CURL* easy) {
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
    char probe;
#ifdef _WIN32
    // curl's sockets are non-blocking already; Windows has no per-call flag for it.
    if (::recv(fd, &probe, 1, MSG_PEEK) > 0) ::shutdown(fd, SD_BOTH);
#else
    if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ::shutdown(fd, SHUT_RDWR);
#endif
}

// What asio watches curl's sockets with: a descriptor on POSIX; on Windows, where asio has
// no descriptors, a socket object that borrows the SOCKET (the protocol it is told plays no
// part in waiting for readiness).
#ifdef _WIN32
using WatchedSocket = asio::ip::tcp::socket;
using WaitBase = asio::socket_base;
void borrowSocket(WatchedSocket& sd, curl_socket_t s, error_code& ec) { sd.assign(asio::ip::tcp::v4(), s, ec); }
#else
using WatchedSocket = asio::posix::stream_descriptor;
using WaitBase = asio::posix::descriptor_base;
void borrowSocket(WatchedSocket& sd, curl_socket_t s, error_code& ec) { sd.assign(s, ec); }
#endif

Error cancelledError(std::string text = "request cancelled") { return makeError(Errc::cancelled, std::move(text)); }

// Results that end a transfer before its request was written: the name did not resolve,
// no connection came up, or the TLS handshake failed (the request goes only inside it).
bool neverSent(CURLcode rc) {
    switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return true;
    default: return false;
    }
}

Error curlError(CURLcode rc, const char* detailBuffer) {
    std::string text = curl_easy_strerror(rc);
    std::string_view detail = trim(detailBuffer ? std::string_view(detailBuffer) : std::string_view());
    if (!detail.empty() && detail != text) {
        text += " (";
        text += detail;
        text += ")";
    }
    Error e = makeError(rc == CURLE_OPERATION_TIMEDOUT ? Errc::timeout : Errc::network, std::move(text));
    if (neverSent(rc)) e.delivery = Delivery::notSent;
    return e;
}

class Multi;

// One configured handle per address: what every transfer to it shares (callbacks, the
// protocols allowed, proxy, CA store, the address parsed once), so that a transfer starts
// from a handle set up for its address instead of curl's defaults plus a dozen options and a
// URL to parse. The first transfers get copies of it; a copy whose transfer ended cleanly
// waits in `idle` for the next one to the same address, its address options untouched (a
// copy and its cleanup cost about as much as resetting a handle and setting it up again).
// Held by the transfers made from it too, since their handles read its parsed address.
struct Configured {
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    std::vector<CURL*> idle;
    static constexpr std::size_t kIdle = 16;
    Configured() = default;
    Configured(const Configured&) = delete;
    Configured& operator=(const Configured&) = delete;
    ~Configured() {
        for (CURL* e : idle) curl_easy_cleanup(e);
        if (easy) curl_easy_cleanup(easy);
        if (url) curl_url_cleanup(url);
    }
    void giveBack(CURL* e) {
        if (idle.size() < kIdle) idle.push_back(e);
        else curl_easy_cleanup(e);
    }
};

// One request and its answer. Shared by the send coroutine, the Response and the multi
// driver's table, so that it stays alive while curl may still call into it; it detaches
// its easy handle from the multi handle before it goes.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // `pin`, when not empty, is a CURLOPT_RESOLVE entry: the only addresses to connect to.
    Transfer(std::shared_ptr<Multi> multi, ClientRequest req, std::string pin = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Result<void> configure();
    void bindStop(StopSignal& stop);

    // Called by the driver once curl reports the transfer done (already detached).
    void finished(CURLcode rc);
    // Ends the transfer early; waiters see `why`.
    void abort(Error why);
    void close();
    // Hands out what is buffered and lets a paused transfer go on.
    std::string take();
    // Waits until the state changed; false when the waiting coroutine itself was cancelled.
    awaitable<bool> waitChange();

    CURL* easy() const { return easy_; }
    // curl's callbacks; every handle carries them (Multi::easyFor).
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    void setAttached(bool a) { attached_ = a; }

    int status = 0;
    std::vector<Header> headers;
    bool ready = false;  // final status and headers are known
    bool done = false;   // nothing more will arrive
    bool closed = false;
    std::optional<Error> error;
    std::string body;

private:
    void markReady() {
        ready = true;
        notify();
    }
    // Safe to call from curl callbacks: cancelling a timer never runs the waiter inline.
    void notify() { wake_.cancel(); }
    void detach();

    std::shared_ptr<Multi> multi_;
    ClientRequest req_;
    std::shared_ptr<Configured> configured_;  // declared before easy_: outlives it
    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    std::string pin_;
    curl_slist* resolveList_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
    asio::steady_timer wake_;
    std::optional<StopSubscription> stopSub_;
    bool attached_ = false;
    bool paused_ = false;
    bool headerBlockDone_ = false;
    bool reusable_ = false;  // the transfer ended cleanly (finished() with CURLE_OK)
};

// The multi handle and its event plumbing. Every callback runs on the io thread, inside a
// curl_multi_* call that this class made.
class Multi : public std::enable_shared_from_this<Multi> {
public:
    explicit Multi(asio::io_context& io);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    asio::io_context& io() { return io_; }
    Result<void> add(const std::shared_ptr<Transfer>& t);
    // Transfers that exist, whether running, finished but unread, or held by a Response.
    std::atomic<std::size_t> live{0};
    void remove(CURL* easy);
    // A handle for one transfer to `url`: a duplicate of that address's configured handle
    // (made on first use), the per-transfer options still to set. Null when curl has no memory.
    CURL* easyFor(const std::string& url, std::shared_ptr<Configured>& from);

private:
    // One socket that curl asked us to watch. asio only borrows the descriptor: it is
    // released, never closed, because curl closes its own sockets.
    struct Watch {
        Watch(asio::io_context& io, curl_socket_t s) : sd(io), fd(s) {}
        ~Watch() { forget(); }
        void forget() {
            gone = true;
            if (sd.is_open()) sd.release();  // deregisters and aborts pending waits
        }
        WatchedSocket sd;
        curl_socket_t fd;
        int want = 0;
        bool reading = false;
        bool writing = false;
        bool gone = false;
    };

    static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
    // Connection sockets are opened and closed here (every handle carries these callbacks),
    // so that a watch is known to outlive the transfers on its connection and is released
    // before its descriptor is closed. curl's other sockets (the resolver's wake-up pair)
    // are watched only while curl asks.
    static curl_socket_t onOpen(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int onClose(void* self, curl_socket_t s);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    void arm(const std::shared_ptr<Watch>& w);
    void drive(curl_socket_t s, int events);
    void collectDone();

    asio::io_context& io_;
    const ProxyEnvironment proxies_ = ProxyEnvironment::read();
    CURLM* multi_ = nullptr;
    asio::steady_timer timer_;
    std::uint64_t timerGeneration_ = 0;  // bumped by every timer change from curl
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_set<curl_socket_t> connections_;  // opened by onOpen, not yet closed
    std::unordered_map<CURL*, std::weak_ptr<Transfer>> transfers_;
    std::unordered_map<std::string, std::shared_ptr<Configured>> configured_;
    // TLS sessions are kept per handle unless shared: the copies share them here, so a new
    // connection to an upstream resumes its session instead of a full handshake.
    CURLSH* share_ = nullptr;
};

// Addresses with a configured handle at most; past that the table starts again (upstream
// addresses are a catalog's, a few dozen; redirect targets would otherwise pile up).
constexpr std::size_t kConfiguredHandles = 256;

// ---- Multi

Multi::Multi(asio::io_context& io) : io_(io), timer_(io) {
    initCurlOnce();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    share_ = curl_share_init();
    if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Multi::~Multi() {
    // No transfer is left (each one holds this object). Release the descriptors before
    // curl closes the pooled connections' sockets, so that asio never watches a closed fd.
    for (auto& [fd, w] : watches_) w->forget();
    watches_.clear();
    configured_.clear();
    curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
    timer_.cancel();
}

CURL* Multi::easyFor(const std::string& url, std::shared_ptr<Configured>& from) {
    auto it = configured_.find(url);
    if (it == configured_.end()) {
        if (configured_.size() >= kConfiguredHandles) configured_.clear();
        auto c = std::make_shared<Configured>();
        c->easy = curl_easy_init();
        if (!c->easy) return nullptr;
        CURL* easy = c->easy;
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Multi::onOpen);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onClose);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        // Addresses come from catalogs and users: speak HTTP only. Redirects are send()'s.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // A tunnelling proxy's own "200 Connection established" is not the answer.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Parsed as curl parses CURLOPT_URL. An address it cannot parse goes in as text, so
        // that the transfer fails with curl's own error for it.
        c->url = curl_url();
        if (c->url && curl_url_set(c->url, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
                          CURLUE_OK) {
            curl_easy_setopt(easy, CURLOPT_CURLU, c->url);
        } else {
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        }
        // Set even when empty: an unset option sends curl to the environment again.
        const bool plainHTTP = url.size() >= 7 && equalFold(std::string_view(url).substr(0, 7), "http://");
        curl_easy_setopt(easy, CURLOPT_PROXY, (plainHTTP ? proxies_.http : proxies_.https).c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.noProxy.c_str());
#ifndef _WIN32
        // The release's libcurl knows no CA path of its own: point it, and TLS to an https
        // proxy, at the store this machine keeps (net/ca_store.hpp). Nothing found leaves
        // libcurl's default, and verification then fails rather than trusting anything.
        // (On Windows, Schannel verifies against the certificates Windows trusts.)
        const CaStore& ca = systemCaStore();
        if (!ca.file.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca.file.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca.file.c_str());
        }
        if (!ca.dir.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAPATH, ca.dir.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ca.dir.c_str());
        }
#endif
        it = configured_.emplace(url, std::move(c)).first;
    }
    from = it->second;
    if (!from->idle.empty()) {
        CURL* easy = from->idle.back();
        from->idle.pop_back();
        return easy;
    }
    CURL* easy = curl_easy_duphandle(from->easy);
    if (easy && share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    return easy;
}

Result<void> Multi::add(const std::shared_ptr<Transfer>& t) {
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy());
    if (rc != CURLM_OK) return makeError(Errc::network, curl_multi_strerror(rc));
    transfers_[t->easy()] = t;
    t->setAttached(true);
    return {};
}

void Multi::remove(CURL* easy) {
    transfers_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
}

int Multi::onSocket(CURL*, curl_socket_t s, int what, void* selfp, void*) {
    auto* self = static_cast<Multi*>(selfp);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->watches_.find(s);
        if (it == self->watches_.end()) return 0;
        if (self->connections_.count(s)) {
            // A connection going back to the pool: it stays registered with the reactor
            // until onClose, so that the next transfer on it costs no deregistering and
            // registering again. Its waits end, so that an idle pool keeps no work pending
            // (the io_context must be able to run out of work when the program stops).
            it->second->want = 0;
            error_code ignored;
            it->second->sd.cancel(ignored);
            return 0;
        }
        it->second->forget();
        self->watches_.erase(it);
        return 0;
    }
    auto& w = self->watches_[s];
    if (!w) {
        w = std::make_shared<Watch>(self->io_, s);
        error_code ec;
        borrowSocket(w->sd, s, ec);
        if (ec) {
            self->watches_.erase(s);
            return -1;  // curl fails the transfers on this socket
        }
    }
    w->want = what;
    self->arm(w);  // the wait handlers run later, from the io_context, never inside curl
    return 0;
}

curl_socket_t Multi::onOpen(void* selfp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Multi*>(selfp);
    curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD) self->connections_.insert(s);
    return s;
}

int Multi::onClose(void* selfp, curl_socket_t s) {
    auto* self = static_cast<Multi*>(selfp);
    self->connections_.erase(s);
    if (auto it = self->watches_.find(s); it != self->watches_.end()) {
        it->second->forget();  // before the descriptor goes: its number may come back at once
        self->watches_.erase(it);
    }
#ifdef _WIN32
    return ::closesocket(s);
#else
    return ::close(s);
#endif
}

int Multi::onTimer(CURLM*, long timeoutMs, void* selfp) {
    auto* self = static_cast<Multi*>(selfp);
    const auto generation = ++self->timerGeneration_;
    if (timeoutMs < 0) {
        self->timer_.cancel();
        return 0;
    }
    // curl must not be re-entered from here. A zero timeout (curl wants to run now, e.g. to
    // start a new transfer) is a post rather than a timer: no kernel timer to arm and fire.
    // A later call of this function supersedes it, as it would cancel the timer.
    if (timeoutMs == 0) {
        self->timer_.cancel();
        asio::post(self->io_, [weak = self->weak_from_this(), generation] {
            auto me = weak.lock();
            if (me && me->timerGeneration_ == generation) me->drive(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer_.async_wait([weak = self->weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto me = weak.lock()) me->drive(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void Multi::arm(const std::shared_ptr<Watch>& w) {
    auto start = [this, &w](WaitBase::wait_type type, bool& pending, int ready) {
        pending = true;
        w->sd.async_wait(type, [weak = weak_from_this(), w, &pending, ready](error_code ec) {
            pending = false;  // `pending` is a member of *w, which this handler keeps alive
            auto me = weak.lock();
            if (!me || w->gone) return;
            if (ec == asio::error::operation_aborted) {
                // Ended by a return to the pool; curl may have asked for this socket again
                // before this handler ran, and found the wait still marked pending.
                me->arm(w);
                return;
            }
            me->drive(w->fd, ec ? CURL_CSELECT_ERR : ready);
            if (!ec && !w->gone) me->arm(w);
        });
    };
    if ((w->want & CURL_POLL_IN) && !w->reading) start(WaitBase::wait_read, w->reading, CURL_CSELECT_IN);
    if ((w->want & CURL_POLL_OUT) && !w->writing) start(WaitBase::wait_write, w->writing, CURL_CSELECT_OUT);
}

void Multi::drive(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    collectDone();
}

void Multi::collectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        CURLcode rc = m->data.result;
        std::shared_ptr<Transfer> t;
        if (auto it = transfers_.find(easy); it != transfers_.end()) {
            t = it->second.lock();
            transfers_.erase(it);
        }
        if (rc == CURLE_OK) shutIfOutOfStep(easy);  // while the handle still finds its connection
        curl_multi_remove_handle(multi_, easy);     // invalidates *m; copied above
        if (t) t->finished(rc);
    }
}

// ---- Transfer

Transfer::Transfer(std::shared_ptr<Multi> multi, ClientRequest req, std::string pin)
    : multi_(std::move(multi)), req_(std::move(req)), pin_(std::move(pin)), wake_(multi_->io()) {
    ++multi_->live;
}

Transfer::~Transfer() {
    --multi_->live;
    detach();
    stopSub_.reset();
    if (easy_) {
        // Only a handle whose transfer ran to its end goes back: nothing of a paused or
        // aborted transfer, nor a pinned address, may carry over to the next one.
        if (reusable_ && !paused_ && pin_.empty()) configured_->giveBack(easy_);
        else curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headerList_);
    curl_slist_free_all(resolveList_);
}

void Transfer::detach() {
    if (!attached_) return;
    attached_ = false;
    // Never called from inside a curl callback: callbacks only buffer and notify, and
    // every waiter resumes later from the io_context.
    multi_->remove(easy_);
}

Result<void> Transfer::configure() {
    if (!isToken(req_.method)) return makeError(Errc::badRequest, "invalid request method");
    for (const auto& h : req_.headers) {
        if (!isToken(h.name) || !isSafeHeaderValue(h.value))
            return makeError(Errc::badRequest, "invalid request header");
    }
    easy_ = multi_->easyFor(req_.url, configured_);
    if (!easy_) return makeError(Errc::network, "curl_easy_init failed");

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
    };
    // The rest comes with the address's configured handle (Multi::easyFor).
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    if (!pin_.empty()) {
        // A fresh connection: a pooled one to the same name may lead elsewhere.
        resolveList_ = curl_slist_append(resolveList_, pin_.c_str());
        set(CURLOPT_RESOLVE, resolveList_);
        set(CURLOPT_FRESH_CONNECT, 1L);
    }
    // Every option of the request is set, to its default too: a handle may come back from
    // an earlier transfer with that transfer's values.
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(req_.timeout.count(), 0)));
    // Below one byte per second for the whole span; a paused transfer is never judged.
    const bool idleLimit = req_.idleTimeout.count() > 0;
    set(CURLOPT_LOW_SPEED_LIMIT, idleLimit ? 1L : 0L);
    set(CURLOPT_LOW_SPEED_TIME, idleLimit ? static_cast<long>(req_.idleTimeout.count()) : 0L);

    const bool get = req_.method == "GET" && req_.body.empty();
    const bool head = !get && req_.method == "HEAD";
    const bool post = !get && !head && req_.method == "POST";
    const bool custom = !get && !head && !post;
    const bool sendsBody = post || (custom && (!req_.body.empty() || req_.method == "PUT" || req_.method == "PATCH"));
    // The body lives in req_, which outlives the easy handle; an empty body still goes out
    // with "Content-Length: 0". (Setting the body makes curl's method POST; the method
    // options below settle it.)
    set(CURLOPT_POSTFIELDSIZE_LARGE, sendsBody ? static_cast<curl_off_t>(req_.body.size()) : curl_off_t{-1});
    set(CURLOPT_POSTFIELDS, sendsBody ? req_.body.data() : nullptr);
    set(CURLOPT_CUSTOMREQUEST, custom ? req_.method.c_str() : nullptr);
    if (head) {
        set(CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        set(CURLOPT_POST, 1L);
    } else {
        set(CURLOPT_HTTPGET, 1L);  // also ends a HEAD's "no body"
    }

    bool hasContentType = false;
    bool hasExpect = false;
    for (const auto& h : req_.headers) {
        hasContentType = hasContentType || equalFold(h.name, "Content-Type");
        hasExpect = hasExpect || equalFold(h.name, "Expect");
        // "Name;" is curl's spelling of a header with an empty value ("Name:" would drop it).
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // Without these curl would label bodies as form data and hold larger bodies back
    // waiting for "100 Continue", which many servers never send.
    if (sendsBody && !hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    if (!hasExpect) headerList_ = curl_slist_append(headerList_, "Expect:");
    set(CURLOPT_HTTPHEADER, headerList_);

    if (rc != CURLE_OK) return curlError(rc, errbuf_);
    return {};
}

void Transfer::bindStop(StopSignal& stop) {
    stopSub_.emplace(stop, [weak = weak_from_this()] {
        if (auto t = weak.lock()) t->abort(cancelledError());
    });
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* selfp) {
    auto* self = static_cast<Transfer*>(selfp);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (self->ready) return n;  // trailers after the body

    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (after 1xx): only the last one counts.
        self->headers.clear();
        self->headerBlockDone_ = false;
        self->status = 0;
        auto sp = line.find(' ');
        if (sp != line.npos) {
            auto rest = trim(line.substr(sp + 1));
            int code = 0;
            for (size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
                code = code * 10 + (rest[i] - '0');
            self->status = code;
        }
        return n;
    }
    if (self->headerBlockDone_) return n;

    if (trim(line).empty()) {
        self->headerBlockDone_ = true;
        if (self->status >= 100 && self->status < 200) return n;  // interim answer
        self->markReady();
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
        auto& last = self->headers.back().value;
        last += ' ';
        last += trim(line);
        return n;
    }
    auto colon = line.find(':');
    if (colon == line.npos) return n;
    self->headers.push_back(
        Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* selfp) {
    auto* self = static_cast<Transfer*>(selfp);
    const size_t n = size * count;
    if (self->body.size() >= kPauseAbove) {
        // Backpressure: curl keeps this piece and stops reading the socket until take().
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!self->ready) self->markReady();
    self->body.append(data, n);
    self->notify();
    return n;
}

void Transfer::finished(CURLcode rc) {
    attached_ = false;
    done = true;
    stopSub_.reset();
    if (rc != CURLE_OK) {
        error = curlError(rc, errbuf_);
    } else {
        ready = true;
        reusable_ = true;
    }
    notify();
}

void Transfer::abort(Error why) {
    if (done) return;
    detach();
    done = true;
    error = std::move(why);
    stopSub_.reset();
    notify();
}

void Transfer::close() {
    abort(cancelledError("response closed"));
    closed = true;
    body.clear();
    body.shrink_to_fit();
}

std::string Transfer::take() {
    std::string out = std::move(body);
    body.clear();
    if (paused_ && attached_) {
        paused_ = false;
        // May deliver the held piece through onBody right away.
        CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (rc != CURLE_OK) abort(curlError(rc, errbuf_));
    }
    return out;
}

awaitable<bool> Transfer::waitChange() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
}

class CurlResponse final : public Response {
public:
    explicit CurlResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    ~CurlResponse() override { t_->close(); }

    int status() const override { return t_->status; }
    const std::vector<Header>& headers() const override { return t_->headers; }
    void close() override { t_->close(); }

    awaitable<Result<std::string>> read() override {
        auto t = t_;
        for (;;) {
            if (t->closed) co_return cancelledError("response closed");
            // Buffered bytes go out before the end or an error, so nothing is lost.
            if (!t->body.empty()) co_return t->take();
            if (t->done) {
                if (t->error) co_return *t->error;
                co_return std::string();
            }
            const bool changed = co_await t->waitChange();
            if (!changed) co_return cancelledError();
        }
    }

private:
    std::shared_ptr<Transfer> t_;
};

}  // namespace

// ---- Response

std::string_view Response::header(std::string_view name) const {
    for (const auto& h : headers())
        if (equalFold(h.name, name)) return h.value;
    return {};
}

awaitable<Result<std::string>> Response::readAll(std::size_t limit) {
    std::string out;
    while (out.size() < limit) {
        auto piece = co_await read();
        if (!piece) co_return piece.error();
        if (piece->empty()) break;
        out.append(*piece, 0, std::min(piece->size(), limit - out.size()));
    }
    co_return out;
}

// ---- Client

struct Client::Impl {
    std::shared_ptr<Multi> multi;
};

Client::Client(boost::asio::io_context& io) : impl_(std::make_shared<Impl>(Impl{std::make_shared<Multi>(io)})) {}

Client::~Client() = default;

std::size_t Client::liveTransfers() const { return impl_->multi->live.load(); }

namespace {

// The addresses `host` resolves to, as bare texts (no zone); none when it does not resolve.
awaitable<Result<std::vector<std::string>>> resolveAddresses(asio::io_context& io, std::string host,
                                                             unsigned short port, StopSignal* stop) {
    asio::ip::tcp::resolver resolver(io);
    std::optional<StopSubscription> onStop;
    // Safe: the subscription is declared after the resolver and goes first.
    if (stop) onStop.emplace(*stop, [&resolver] { resolver.cancel(); });
    auto [ec, found] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (stop && stop->stopped()) co_return cancelledError();
    std::vector<std::string> out;
    if (ec) co_return out;
    for (const auto& entry : found) {
        auto a = entry.endpoint().address();
        std::string text;
        if (a.is_v6()) {
            auto v6 = a.to_v6();
            v6.scope_id(0);
            text = v6.to_string();
        } else {
            text = a.to_string();
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    co_return out;
}

// A CURLOPT_RESOLVE entry: curl connects to `host`:`port` at these addresses only. The
// "+" lets the entry expire from the shared name cache like a looked-up one, so that it
// does not outlive this hop for other requests.
std::string pinEntry(const std::string& host, unsigned short port, const std::vector<std::string>& addresses) {
    std::string entry = "+" + host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ",";
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += v6 ? "[" + addresses[i] + "]" : addresses[i];
    }
    return entry;
}

}  // namespace

awaitable<Result<std::unique_ptr<Response>>> Client::send(ClientRequest req, StopSignal* stop) {
    // Held by value: the Client may be destroyed while this waits.
    auto multi = impl_->multi;
    if (stop && stop->stopped()) {
        Error e = cancelledError();
        e.delivery = Delivery::notSent;
        co_return e;
    }
    using clock = std::chrono::steady_clock;
    const std::optional<clock::time_point> deadline = req.timeout.count() > 0
                                                          ? std::optional(clock::now() + req.timeout)
                                                          : std::nullopt;
    std::optional<RedirectChain> chain;
    if (req.redirects.maxHops > 0) chain.emplace(req);
    std::string pin;
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
            if (left.count() <= 0) co_return curlError(CURLE_OPERATION_TIMEDOUT, nullptr);
            req.timeout = left;
        }
        // The request stays here when a redirect may need it again.
        ClientRequest sent;
        if (chain) sent = req;
        else sent = std::move(req);
        auto t = std::make_shared<Transfer>(multi, std::move(sent), std::exchange(pin, {}));
        // Nothing left the machine when the transfer could not even start.
        auto unsent = [](Error e) {
            e.delivery = Delivery::notSent;
            return e;
        };
        if (auto r = t->configure(); !r) co_return unsent(r.error());
        if (stop) t->bindStop(*stop);
        if (auto r = multi->add(t); !r) co_return unsent(r.error());
        while (!t->ready && !t->done) {
            // Leaving here drops `t`, which detaches the transfer.
            const bool changed = co_await t->waitChange();
            if (!changed) co_return cancelledError();
        }
        if (!t->ready) co_return t->error ? *t->error : makeError(Errc::network, "no answer");
        std::string location;
        for (const auto& h : t->headers) {
            if (equalFold(h.name, "Location")) {
                location = h.value;
                break;
            }
        }
        if (!chain || !isFollowedRedirect(t->status) || location.empty()) {
            co_return std::unique_ptr<Response>(std::make_unique<CurlResponse>(std::move(t)));
        }

        auto hop = chain->follow(req, t->status, location);
        t->close();
        t.reset();
        if (!hop) co_return hop.error();
        if (!hop->resolveHost.empty()) {
            // Judged by the addresses the name has now, and connected to those same ones, so
            // that a second lookup cannot answer differently.
            auto addresses = co_await resolveAddresses(multi->io(), hop->resolveHost, hop->port, stop);
            if (!addresses) co_return addresses.error();
            if (auto ok = chain->admit(*hop, *addresses); !ok) co_return ok.error();
            pin = pinEntry(hop->resolveHost, hop->port, *addresses);
        }
        if (stop && stop->stopped()) co_return cancelledError();
        req = std::move(hop->request);
    }
}

}  // namespace ombrix::net
