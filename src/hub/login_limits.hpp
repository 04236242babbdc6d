// Limits on administrator logins: password checks run a few at a time on threads of their
// own, so a flood of logins cannot take the store threads that pages and the catalog need,
// and a run of failed logins from one client address, or for one account name from one
// address, is refused for a while. An account name across all addresses has a much larger
// bound, so that nobody can lock the administrator out by guessing from a few addresses.
//
// An attempt is counted as a failure before its password is checked and the count is taken
// back when the password was right: parallel guesses cannot all slip past the limit.
//
// The failures are counted in the database, so that every hub serving one store refuses
// alike: behind a round-robin balancer, more hubs must not mean more guesses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.hpp"
#include "hub/db.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

inline constexpr std::size_t kHashThreads = 2;
inline constexpr std::size_t kHashQueue = 8;  // checks that may wait beyond the running ones
inline constexpr std::int64_t kHashBusyRetrySeconds = 1;
inline constexpr std::size_t kFailureLimit = 5;
// Failures of one account name from every address together; reaching it logs a warning.
inline constexpr std::size_t kNameFailureLimit = 100;
inline constexpr std::int64_t kFailureWindowSeconds = 15 * 60;
// Longer passwords are refused before any hashing: the hash passes cost time per byte.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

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

// Creates the failed-login table when absent.
Result<void> MigrateLoginFailures(const Ctx& ctx, Pool& db);

// What a key counts: a client address, an account name from every address, or an account
// name from one address (see pairKey). Kinds never share a count.
enum class FailureKind { address, name, pair };

// The key of one account name tried from one address.
std::string pairKey(std::string_view name, std::string_view address);

// A login attempt counted ahead of its check: refused (`wait` > 0), or admitted with the
// rows that count it, to be taken back if the password proves right.
struct Reservation {
    std::int64_t wait = 0;
    bool nameBound = false;          // refused by the account name's bound over all addresses
    std::vector<std::int64_t> rows;  // the failure rows written for this attempt
};

// Seconds until a key may try again (at least 1 while refused), given its failure times
// within the window, newest first: refused once `limit` of them fall within `window`
// seconds, until the oldest of the newest `limit` leaves it. 0 when it may try now.
std::int64_t blockedSeconds(std::span<const std::int64_t> newestFirst, std::size_t limit, std::int64_t window,
                            std::int64_t now);

// Failed attempts per key in a sliding window, one row per failure in the store (the key
// kept as its SHA-256, whatever bytes a client sent). A key with `limit` failures within
// the last `window` seconds is refused until the oldest of them is that old; a success
// removes the key's rows; rows out of every window are removed by whichever hub next
// records a failure. Every call blocks on the store.
class FailureCounts {
public:
    explicit FailureCounts(std::size_t limit = kFailureLimit, std::int64_t window = kFailureWindowSeconds,
                           std::size_t nameLimit = kNameFailureLimit)
        : limit_(limit), window_(window), nameLimit_(nameLimit) {}

    // Counts one attempt of `name` from `address` as a failure before its check, in one
    // transaction that holds the address's and the name's lock rows, so attempts running
    // at once on any hub are counted one after the other: the address and the pair are
    // refused after `limit` failures, the name after `nameLimit`. Nothing is written for a
    // refused attempt. Logs a warning when an attempt brings the name to its bound.
    Result<Reservation> reserve(const Ctx& ctx, Pool& db, std::string_view address, std::string_view name,
                                std::int64_t now) const;
    // The attempt turned out not to be a failure (right password, or never checked):
    // its rows are removed.
    Result<void> release(const Ctx& ctx, Pool& db, const Reservation& r) const;

    // Seconds until `key` may try again; 0 when it may now.
    Result<std::int64_t> blockedFor(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key,
                                    std::int64_t now) const;
    // One failure of `key` at `now`; rows out of every window are swept first (best effort).
    Result<void> recordFailure(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key,
                               std::int64_t now) const;
    // A successful login starts the key's count afresh.
    Result<void> clear(const Ctx& ctx, Pool& db, FailureKind kind, std::string_view key) const;

    std::size_t limit() const { return limit_; }
    std::size_t nameLimit() const { return nameLimit_; }
    std::int64_t window() const { return window_; }
    std::size_t limitOf(FailureKind kind) const { return kind == FailureKind::name ? nameLimit_ : limit_; }

private:
    const std::size_t limit_;
    const std::int64_t window_;
    const std::size_t nameLimit_;
};

// The key a client address is counted under: an IPv4 address as it is, an IPv6 address by
// its /64 network ("2001:db8:1:2::/64"), since one host is commonly given a whole /64.
// Text that is no IPv6 address is its own key.
std::string addressKey(std::string_view ip);

// What a hub's logins share.
struct LoginLimits {
    HashGate hashes;
    FailureCounts failures;
};

}  // namespace ombrix::hub
