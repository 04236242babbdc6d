// The router's working state: the store and its one thread, and in memory what every relayed
// request reads and changes (the kept candidate lists and endpoint limits, the providers'
// minute and day windows, failure streaks and cool-downs), with every change queued for the
// store and written behind.
//
// Threads: the hot-path calls (candidates, admit, release, settle, the failure marks) run on
// the I/O thread and touch no other thread while the kept state is valid: no store job, no
// SQLite call, no lock held across an await. The queue is written by the store thread in one
// transaction at least every 250 ms and whenever 256 entries wait, before any other store
// job, and all of it on a clean stop. A batch is written whole or not at all: it takes the
// write lock first (BEGIN IMMEDIATE, waiting at most kBatchBusyMs), and when the lock is held
// elsewhere or any statement fails, it is rolled back and its entries stay queued, in order,
// for a retry after a growing pause (kRetryFirst doubling to kRetryMost); the kept state
// goes on answering from memory meanwhile.
//
// Validity: the kept state is read again from the store (after the queue is written) on the
// first use after invalidate(), after a store job that changed the file, after direct access
// through storeNow(), and when another connection wrote the file (its commit moves the WAL
// file, checked on every choice, or SQLite's data_version, checked by the store thread).
// Changes queued or reserved while such a read is out are applied again on top of it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/exchange.hpp"
#include "net/offload.hpp"
#include "router/state/db.hpp"
#include "router/relay/select.hpp"
#include "router/relay/fit.hpp"

namespace ombrix::router {

// A request slot an admission took in a provider's windows.
struct Slot {
    std::string provider;
    std::string minute;
    std::string day;
};

// What a finished relay leaves for the store: the slots its admissions kept (the upstream
// answered them) and the tokens of the answer that was relayed.
struct Settlement {
    std::vector<Slot> slots;
    std::string tokenProvider;
    std::int64_t tokensIn = 0;
    std::int64_t tokensOut = 0;
};

class RouterState {
public:
    static constexpr std::size_t kFlushRows = 256;
    static constexpr std::chrono::milliseconds kFlushInterval{250};
    // A batch's wait for the write lock: short, so the store thread is never held long.
    static constexpr int kBatchBusyMs = 100;
    static constexpr std::chrono::milliseconds kRetryFirst{100};
    static constexpr std::chrono::milliseconds kRetryMost{5000};

    RouterState(boost::asio::io_context& io, std::shared_ptr<Store> store);
    // Writes everything queued, then stops the store thread.
    ~RouterState();
    RouterState(const RouterState&) = delete;
    RouterState& operator=(const RouterState&) = delete;

    // Runs fn(Store&) on the store thread after the queued writes and resumes on the caller's
    // executor. A job that changes the file makes the kept state be read again. `fn` must be
    // a named lambda (see net/offload.hpp); it is moved from.
    template <class F>
    net::awaitable<std::invoke_result_t<F&, Store&>> db(F& fn) {
        auto job = [this, f = std::move(fn)]() mutable {
            Watch watch(*this);
            return f(*store_);
        };
        return net::offload(pool_, job);
    }
    // Blocks the calling thread (never the I/O thread) until everything queued so far is
    // written; for start-up, tests and tools.
    void waitForStore();
    // Direct access from outside the I/O and store threads: waits for the store, and since
    // the caller may write anything, the kept state is read again on its next use.
    Store& storeNow() {
        waitForStore();
        invalidate();
        return *store_;
    }
    // From any thread: the kept state is read again before its next use.
    void invalidate() { wanted_.fetch_add(1, std::memory_order_release); }

    // The candidates of `model` (see candidateRows), cooling endpoints left out; "auto"
    // gives the auto chain over the windows kept here.
    net::awaitable<std::vector<Upstream>> candidates(std::string model);
    // The candidates as candidates() lists them, where the router picks the model itself (the
    // auto chain, an alias's model: `chosen`) only those that fit what `needs` gives (see
    // relay/fit.hpp; asked only then, so a named model's request is never read for it);
    // `unfit` tells that a sendable candidate was left out for not fitting.
    struct Choice {
        std::vector<Upstream> list{};
        bool chosen = false;
        bool unfit = false;
    };
    using NeedsOf = std::function<Needs()>;
    net::awaitable<Choice> choose(std::string model, NeedsOf needs);
    // The candidate's limits, window room and failure flag (see relay/select.hpp); with
    // `reserve`, a candidate with room takes its request slot at once.
    Admission admit(const Upstream& up, bool reserve);
    // Gives back the slot of an admission whose request never reached the upstream.
    void release(const Upstream& up, const Admission& admission);
    // Queues what a finished relay counted and, for the surfaces that keep one, its log row:
    // one queue entry, so the store never holds a request's counts without its row.
    void settle(Settlement settlement, std::optional<LogRow> row = std::nullopt);
    // Counts one request outside admission (embeddings) in memory and in the queue.
    void recordUsage(const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut);
    void markFailure(const Upstream& up);
    void markRateLimited(const Upstream& up, std::int64_t until);
    // Out until `until` for a fault that will not pass soon, with its reason and the
    // upstream's message kept for the admin page (see quarantineEndpoint).
    void quarantine(const Upstream& up, std::string reason, std::string message, std::int64_t until);
    void clearFailure(const Upstream& up);

    // What the kept windows hold for a provider at the current minute and day.
    WindowUse windows(const std::string& provider) const;
    // Entries waiting for the store (for tests).
    std::size_t queued() const;

private:
    // The minute window is told apart by its UTC minute (Unix seconds / 60): a local minute
    // key repeats after a fall-back to standard time, a UTC minute never does. `minute`, the
    // local key, is what the store keeps. The day window is the local calendar day.
    struct Window {
        std::int64_t utcMinute = -1;
        std::string minute;
        std::int64_t requests = 0;
        std::int64_t tokensIn = 0;
        std::int64_t tokensOut = 0;
        std::string day;
        std::int64_t dayRequests = 0;
    };
    struct Failure {
        std::int64_t streak = 0;
        std::int64_t cooldownUntil = 0;
    };
    struct WindowDelta {
        std::string provider, minute, day;
        std::int64_t requests = 0, tokensIn = 0, tokensOut = 0;
        std::int64_t utcMinute = 0;  // the UTC minute the local key `minute` was made for
    };
    // Slots taken and not yet settled under one provider\0minute\0day key, and the UTC
    // minute of the latest of them.
    struct OpenSlots {
        std::int64_t count = 0;
        std::int64_t utcMinute = 0;
    };
    struct FailureChange {
        enum Kind { failed, rateLimited, cleared, quarantined } kind;
        std::string model, provider;
        std::int64_t at = 0;              // failed: when; rateLimited, quarantined: until
        std::string reason{}, message{};  // quarantined
    };
    // One queue entry; applied to the store in order.
    struct Entry {
        std::uint64_t seq = 0;
        std::vector<WindowDelta> windows;
        std::optional<FailureChange> failure;
        std::optional<LogRow> row;
        std::int64_t at = 0;
    };
    // What a read of the store gives back.
    struct Loaded {
        std::unordered_map<std::string, Window> windows;
        std::unordered_map<std::string, Failure> failures;
        std::uint64_t written = 0;   // every entry up to this one is in the store
        std::vector<Entry> pending;  // queued and not yet written when the read ended
    };
    // Runs on the store thread around a job: writes the queue first, and afterwards notes
    // whether the file changed.
    class Watch {
    public:
        explicit Watch(RouterState& s);
        ~Watch();

    private:
        RouterState& s_;
    };

    // The WAL file's size, change time and inode; all -1 when it cannot be read.
    struct FileMark {
        std::int64_t size = -1, mtimeNs = -1, ino = -1;
        friend bool operator==(const FileMark&, const FileMark&) = default;
    };
    FileMark walFileMark() const;

    void queue(Entry entry);
    void writeQueued();                     // store thread
    void noteFileState(bool changedByJob);  // store thread
    bool fileMoved();                       // I/O thread: the WAL file differs from the store thread's last look
    net::awaitable<void> reload();
    net::awaitable<void> current();  // the kept state read again first when it is not valid
    Loaded readState(Store& s);      // store thread
    void applyWindow(const WindowDelta& d);
    WindowUse use(const std::string& provider, std::int64_t utcMinute, const std::string& day) const;
    void applyFailure(const FailureChange& f);
    static std::string endpointKey(const std::string& model, const std::string& provider);

    boost::asio::io_context& io_;
    std::shared_ptr<Store> store_;
    std::string walPath_;
    boost::asio::thread_pool pool_{1};  // the store thread

    // Shared with the store thread.
    mutable std::mutex mutex_;
    std::vector<Entry> queue_;   // guarded by mutex_
    std::uint64_t nextSeq_ = 1;  // guarded by mutex_
    bool flushPosted_ = false;   // guarded by mutex_
    std::uint64_t written_ = 0;  // guarded by mutex_
    FileMark walMark_;           // guarded by mutex_
    std::atomic<bool> storeBusy_{false};
    std::atomic<std::uint64_t> wanted_{1};

    // Store thread only.
    std::optional<std::int64_t> dataVersion_;
    std::int64_t changes_ = 0;
    bool forceWrite_ = false;                  // the next write ignores the retry pause and waits longer for the lock
    std::chrono::milliseconds retryPause_{0};  // 0 while batches are written
    std::chrono::steady_clock::time_point retryAt_{};
    boost::asio::steady_timer retryTimer_{pool_};

    // I/O thread only.
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    std::uint64_t loaded_ = 0;
    std::uint64_t generation_ = 0;                           // reads of the state completed
    std::shared_ptr<boost::asio::steady_timer> reloadDone_;  // while a read is out; cancelled when done
    int reloading_ = 0;                                      // guarded by mutex_
    std::vector<Entry> replay_;              // guarded by mutex_: queued while a read of the state was out
    std::map<std::string, OpenSlots> open_;  // slots taken and not yet settled, by provider\0minute\0day
    std::unordered_map<std::string, Window> windows_;
    std::unordered_map<std::string, Failure> failures_;
    std::unordered_map<std::string, std::vector<CandidateRow>> byModel_;
    std::unordered_set<std::string> toAuto_;   // names an alias sends to the auto chain
    std::unordered_set<std::string> aliased_;  // names an alias sends to another model's rows
    std::unordered_map<std::string, EndpointLimits> limits_;
    std::optional<std::vector<CandidateRow>> autoRows_;
};

}  // namespace ombrix::router
