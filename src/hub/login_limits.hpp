// Limits on administrator logins: password checks run a few at a time on threads of their
// own, so a flood of logins cannot take the store threads that pages and the catalog need,
// and a run of failed logins from one client address or for one account name is refused
// for a while.
//
// The state lives in this process: hubs that share one database keep separate counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "net/offload.hpp"

namespace ombrix::hub {

inline constexpr std::size_t kHashThreads = 2;
inline constexpr std::size_t kHashQueue = 8;  // checks that may wait beyond the running ones
inline constexpr std::int64_t kHashBusyRetrySeconds = 1;
inline constexpr std::size_t kFailureLimit = 5;
inline constexpr std::int64_t kFailureWindowSeconds = 15 * 60;
inline constexpr std::size_t kFailureKeys = 10000;  // addresses or names remembered at most

// Runs password checks on `threads` threads of its own, at most `threads` at a time; up to
// `queue` more wait for their turn in order, and any beyond that are turned away.
class HashGate {
public:
    explicit HashGate(std::size_t threads = kHashThreads, std::size_t queue = kHashQueue)
        : pool_(threads), limit_(threads + queue) {}
    HashGate(const HashGate&) = delete;
    HashGate& operator=(const HashGate&) = delete;

    // `fn`'s result, run on the gate's threads; nullopt, without running it, when the
    // running and waiting places are all taken. `fn` must be a named lambda (see offload).
    template <class F>
    boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(F& fn) {
        if (admitted_.fetch_add(1) >= limit_) {
            admitted_.fetch_sub(1);
            co_return std::nullopt;
        }
        Admission held{admitted_};
        co_return co_await net::offload(pool_, fn);
    }

private:
    // Gives the place back however the check ends.
    struct Admission {
        std::atomic<std::size_t>& count;
        ~Admission() { count.fetch_sub(1); }
    };
    boost::asio::thread_pool pool_;
    std::atomic<std::size_t> admitted_{0};
    const std::size_t limit_;
};

// Failed attempts per key (a client address, an account name) in a sliding window: a key
// with `limit` failures within the last `window` seconds is refused until the oldest of
// them is that old. Thread-safe.
class FailureWindow {
public:
    explicit FailureWindow(std::size_t limit = kFailureLimit, std::int64_t window = kFailureWindowSeconds,
                           std::size_t maxKeys = kFailureKeys)
        : limit_(limit), window_(window), maxKeys_(maxKeys) {}

    // Seconds until `key` may try again (at least 1 while refused); 0 when it may now.
    std::int64_t blockedFor(const std::string& key, std::int64_t now) const;
    void recordFailure(const std::string& key, std::int64_t now);
    // A successful login starts the key's count afresh.
    void clear(const std::string& key);

private:
    // Forgets keys with no failure in the window; past `maxKeys_` after that, the keys
    // whose last failure is oldest. Called with `mux_` held.
    void prune(std::int64_t now);

    const std::size_t limit_;
    const std::int64_t window_;
    const std::size_t maxKeys_;
    mutable std::mutex mux_;
    std::map<std::string, std::vector<std::int64_t>> failures_;  // the newest `limit_`, oldest first
};

// The key a client address is counted under: an IPv4 address as it is, an IPv6 address by
// its /64 network ("2001:db8:1:2::/64"), since one host is commonly given a whole /64.
// Text that is no IPv6 address is its own key.
std::string addressKey(std::string_view ip);

// What a hub's logins share.
struct LoginLimits {
    HashGate hashes;
    FailureWindow byAddress;
    FailureWindow byName;
};

}  // namespace ombrix::hub
