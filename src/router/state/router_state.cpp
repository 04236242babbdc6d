/*
 * Keeps the router's in-memory view of per-provider usage windows, endpoint failures and per-model
 * candidate lists for the I/O thread, and carries every change to the SQLite store through a queue
 * that the store thread (pool_) writes in batches. I/O-thread calls such as admit, settle,
 * recordUsage and the mark methods change the kept maps at once and queue an Entry with a rising
 * sequence number. writeQueued sums a batch into one transaction, and puts it back with a growing
 * pause when the write lock is held elsewhere. Each store job runs inside a Watch, which writes
 * the queue first and afterwards compares the WAL file mark and data_version to spot commits from
 * other connections, calling invalidate. current() then reloads the kept state through readState,
 * one read at a time, and replays the entries the store does not hold yet.
 */
#include "router/state/router_state.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <iterator>
#include <set>
#include <limits>
#include <utility>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "common/clock.hpp"
#include "router/relay/aliases.hpp"
#include "router/relay/retry_after.hpp"

namespace ombrix::router {
namespace {

// Window counts never wrap: a sum past the range stays at its end.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    // __builtin_add_overflow is a GCC/Clang builtin that reports overflow instead of wrapping. An
    // overflow needs both operands to share a sign, so b's sign gives the direction: max + 5 stays
    // max, and min + (-5) stays min.
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Client-chosen model names are keys, so the kept lists start over rather than grow past this.
constexpr std::size_t kKeptModels = 256;
// An auto chain counts an endpoint without an rpm as this many requests a minute.
constexpr std::int64_t kAutoUnlimitedRpm = 9999;

// Custom models have no catalog endpoint, so nothing about failures is kept for them.
bool isCustom(const Upstream& up) {
    // True when the provider id ends with kCustomSuffix; an id shorter than the suffix never
    // counts as custom.
    return up.Provider.size() >= kCustomSuffix.size() &&
           up.Provider.compare(up.Provider.size() - kCustomSuffix.size(), kCustomSuffix.size(), kCustomSuffix) == 0;
}

// NUL bytes separate the parts so that distinct triples cannot join into the same text; reload
// splits the key again at the first two NULs, so provider and minute must hold none.
std::string openKey(const std::string& provider, const std::string& minute, const std::string& day) {
    return provider + '\0' + minute + '\0' + day;
}

// Floor division, where plain integer division would round toward zero: 119 gives 1, -1 gives
// (-60)/60 = -1 rather than 0, and -60 gives (-119)/60 = -1.
std::int64_t utcMinuteOf(std::int64_t unixSeconds) {
    return unixSeconds >= 0 ? unixSeconds / 60 : (unixSeconds - 59) / 60;
}

}  // namespace

// walPath_ reads store_ after the move, so store_ has to be initialised before walPath_.
RouterState::RouterState(boost::asio::io_context& io, std::shared_ptr<Store> store)
    : io_(io), store_(std::move(store)), walPath_(store_->db.getFilename() + "-wal"), timer_(io) {}

// The flush timer is cancelled here, and one last forced write is posted so the queued entries get
// a final try with the full busy timeout. retryTimer_ is cancelled inside that store job, where
// writeQueued also arms it, and join waits for the job to finish.
RouterState::~RouterState() {
    timer_.cancel();
    boost::asio::post(pool_, [this] {
        retryTimer_.cancel();
        forceWrite_ = true;
        Watch written(*this);
    });
    pool_.join();
}

// Same NUL-separated scheme as openKey, keyed by model first; the failures_ and limits_ maps use
// it.
std::string RouterState::endpointKey(const std::string& model, const std::string& provider) {
    return model + '\0' + provider;
}

// Identifies the WAL file by size, modification time in nanoseconds and inode. An absent or
// unreadable file gives a default mark, which still compares equal to an earlier default mark.
RouterState::FileMark RouterState::walFileMark() const {
#ifdef _WIN32
    // Windows counts file times in 100 ns steps from 1601 and has no inode number.
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!::GetFileAttributesExA(walPath_.c_str(), GetFileExInfoStandard, &a)) return {};
    const auto join = [](DWORD high, DWORD low) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    };
    // The offset between the 1601 and 1970 epochs, counted in 100 ns ticks; subtracting it and
    // multiplying by 100 gives Unix nanoseconds, so both platforms' marks share a unit. The inode
    // slot is always 0 here.
    constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
    const std::int64_t written = join(a.ftLastWriteTime.dwHighDateTime, a.ftLastWriteTime.dwLowDateTime);
    return {join(a.nFileSizeHigh, a.nFileSizeLow), (written - kFrom1601To1970) * 100, 0};
#else
    struct stat st {};
    if (::stat(walPath_.c_str(), &st) != 0) return {};
    // Seconds times 1e9 plus the nanosecond part: for example 5 s and 7 ns give 5000000007.
    return {static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ino)};
#endif
}

// ---- store thread ----

RouterState::Watch::Watch(RouterState& s) : s_(s) {
    // storeBusy_ stops fileMoved from comparing marks while this thread writes; the destructor
    // takes the new mark instead. The queue is written before the job body runs, so the body reads
    // rows that include the queued changes. changes_ is taken afterwards, so the batch's own
    // writes, already applied in memory, do not count as the job's changes.
    s_.storeBusy_.store(true, std::memory_order_release);
    s_.writeQueued();
    s_.changes_ = sqlite3_total_changes64(s_.store_->db.getHandle());
}

RouterState::Watch::~Watch() {
    // Only rows changed by the job body itself mark the kept state stale.
    const bool changed = sqlite3_total_changes64(s_.store_->db.getHandle()) != s_.changes_;
    s_.noteFileState(changed);
    s_.storeBusy_.store(false, std::memory_order_release);
}

void RouterState::writeQueued() {
    // A forced write is claimed once and goes back to false whatever the outcome.
    const bool force = std::exchange(forceWrite_, false);
    const auto now = std::chrono::steady_clock::now();
    // Waiting out a lock held elsewhere: the retry timer comes back for the queue.
    if (!force && retryPause_.count() > 0 && now < retryAt_) return;
    std::vector<Entry> batch;
    {
        std::lock_guard lock(mutex_);
        // flushPosted_ is cleared together with the swap so that the next queue() call can post a
        // flush for rows queued after this batch.
        batch.swap(queue_);
        flushPosted_ = false;
    }
    if (batch.empty()) return;
    Store& s = *store_;
    bool written = false;
    // A forced write may wait the full kBusyTimeoutMs for another connection's lock; a routine
    // batch waits only kBatchBusyMs.
    s.db.setBusyTimeout(force ? kBusyTimeoutMs : kBatchBusyMs);
    try {
        // The write lock up front: a batch never stops half-way for want of it.
        s.run("BEGIN IMMEDIATE");
        try {
            // Counts only grow in the store (a slot given back never reached it), so the
            // batch's counts for one window add up to one write.
            std::map<std::string, WindowDelta> sums;
            // Entries for the same provider, minute and day fold into one row: two entries of one
            // request each for one provider and minute become a single addToWindows call with 2
            // requests.
            for (const auto& e : batch) {
                for (const auto& w : e.windows) {
                    auto [it, fresh] = sums.try_emplace(openKey(w.provider, w.minute, w.day), w);
                    if (fresh) continue;
                    it->second.requests += w.requests;
                    it->second.tokensIn = saturatedSum(it->second.tokensIn, w.tokensIn);
                    it->second.tokensOut = saturatedSum(it->second.tokensOut, w.tokensOut);
                }
            }
            for (const auto& [key, w] : sums) {
                addToWindows(s, w.provider, w.minute, w.day, w.requests, w.tokensIn, w.tokensOut, true);
            }
            bool logged = false;
            for (const auto& e : batch) {
                if (e.failure) {
                    const Upstream up{.ProviderID = e.failure->provider, .ModelID = e.failure->model};
                    switch (e.failure->kind) {
                    case FailureChange::failed: router::markFailure(s, up, e.failure->at, true); break;
                    case FailureChange::rateLimited: router::markRateLimited(s, up, e.failure->at, true); break;
                    case FailureChange::cleared: router::clearFailure(s, up, true); break;
                    case FailureChange::quarantined:
                        router::quarantineEndpoint(s, up, e.failure->reason, e.failure->message, e.failure->at, true);
                        break;
                    }
                }
                if (e.row) {
                    insertLogRow(s, *e.row, e.at, true);
                    logged = true;
                }
            }
            // The log is trimmed only when this batch added rows.
            if (logged) trimLog(s, true);
            s.run("COMMIT");
            written = true;
        } catch (const SQLite::Exception&) {
            try {
                s.run("ROLLBACK");
            } catch (const SQLite::Exception&) {}
        }
    } catch (const SQLite::Exception&) {
        // The write lock is held elsewhere (or the file cannot be written): nothing began.
    }
    // Restores the default timeout for the store jobs that follow.
    s.db.setBusyTimeout(kBusyTimeoutMs);
    if (written) {
        retryPause_ = std::chrono::milliseconds(0);
        std::lock_guard lock(mutex_);
        // Entries go into the queue in sequence order and failed batches go back in front, so the
        // batch's last seq is its highest; readState hands written_ to reload, which skips the
        // entries it covers.
        written_ = std::max(written_, batch.back().seq);
        return;
    }
    // Nothing of the batch counts as written: its entries go back ahead of those queued
    // since, in their order, and are tried again after a pause that grows while it fails.
    {
        std::lock_guard lock(mutex_);
        // The failed batch goes first and the newer entries follow, keeping sequence order.
        batch.insert(batch.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.swap(batch);
    }
    // The first failure waits kRetryFirst, and each further failure doubles the pause up to
    // kRetryMost; a successful write resets the pause to zero.
    retryPause_ = retryPause_.count() == 0 ? kRetryFirst : std::min(retryPause_ * 2, kRetryMost);
    retryAt_ = now + retryPause_;
    retryTimer_.expires_at(retryAt_);
    // When it fires, now has reached retryAt_, so the Watch's writeQueued tries the queue again; a
    // cancelled wait ends without doing anything.
    retryTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        Watch written(*this);
    });
}

// Called by every Watch when its job ends. changedByJob turns true on the job's own writes or on a
// data_version change, and either one calls invalidate.
void RouterState::noteFileState(bool changedByJob) {
    // The WAL file first, data_version after: a commit from elsewhere that lands between
    // the two then shows as a moved file on the I/O thread's next look, where the other
    // order would take it into the mark unseen.
    const FileMark mark = walFileMark();
    std::optional<std::int64_t> version;
    try {
        auto q = store_->statement("PRAGMA data_version");
        if (q->executeStep()) version = q->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {}
    // data_version moves only with other connections' commits.
    const bool external = !version || !dataVersion_ || *version != *dataVersion_;
    // A missing earlier version, as on the first check, never counts as a change; a failed read
    // after a known version does.
    if (external && dataVersion_) changedByJob = true;
    dataVersion_ = version;
    if (changedByJob) invalidate();
    std::lock_guard lock(mutex_);
    // Under the mutex because fileMoved reads walMark_ on the I/O thread.
    walMark_ = mark;
}

// Runs on the store thread. The ReadScope makes the three queries one snapshot, and the current
// minute and day keys decide which window rows are read.
RouterState::Loaded RouterState::readState(Store& s) {
    Loaded out;
    const auto now = clock::now();
    const std::string minute = clock::minuteKey(now);
    const std::string day = clock::dayKey(now);
    ReadScope reads(s);
    try {
        auto q = s.statement(
            "SELECT provider_id, COALESCE(requests, 0), COALESCE(tokens_in, 0), COALESCE(tokens_out, 0) "
            "FROM rt_usage WHERE minute = ?");
        q->bind(1, minute);
        while (q->executeStep()) {
            // A provider with rows in both tables shares one window entry; each query fills only
            // its own fields.
            auto& w = out.windows[text(q->getColumn(0))];
            w.utcMinute = utcMinuteOf(now);
            w.minute = minute;
            w.requests = q->getColumn(1).getInt64();
            w.tokensIn = q->getColumn(2).getInt64();
            w.tokensOut = q->getColumn(3).getInt64();
            w.day = day;
        }
        auto d = s.statement("SELECT provider_id, COALESCE(requests, 0) FROM rt_daily_usage WHERE day = ?");
        d->bind(1, day);
        while (d->executeStep()) {
            auto& w = out.windows[text(d->getColumn(0))];
            w.utcMinute = utcMinuteOf(now);
            w.minute = minute;
            w.day = day;
            w.dayRequests = d->getColumn(1).getInt64();
        }
        // Only endpoints with a streak or a cooldown are loaded; every other endpoint is absent
        // from failures_.
        auto f = s.statement(
            "SELECT model_id, provider_id, COALESCE(error_streak, 0), COALESCE(cooldown_until, 0) "
            "FROM rt_endpoints WHERE COALESCE(error_streak, 0) <> 0 OR COALESCE(cooldown_until, 0) <> 0");
        while (f->executeStep()) {
            out.failures[endpointKey(text(f->getColumn(0)), text(f->getColumn(1)))] =
                Failure{f->getColumn(2).getInt64(), f->getColumn(3).getInt64()};
        }
    } catch (const SQLite::Exception&) {
        // Counters that cannot be read count as zero, as the store's own checks do.
    }
    std::lock_guard lock(mutex_);
    // No write can run between the read and this lock, because both happen on the store thread. So
    // written_ tells reload which sequence numbers the rows already include, and pending is what
    // the store still lacks.
    out.written = written_;
    // Entries a held lock kept from the store are in none of its rows.
    out.pending = queue_;
    return out;
}

// Blocks until a forced write and its Watch have run on the store thread. done lives on this stack
// frame, which stays until the job has called set_value.
void RouterState::waitForStore() {
    std::promise<void> done;
    auto ran = done.get_future();
    boost::asio::post(pool_, [this, &done] {
        {
            forceWrite_ = true;
            Watch written(*this);
        }
        done.set_value();
    });
    ran.wait();
}

// ---- I/O thread ----

bool RouterState::fileMoved() {
    // While the store thread works it looks at the file itself when done.
    if (storeBusy_.load(std::memory_order_acquire)) return false;
    const FileMark mark = walFileMark();
    std::lock_guard lock(mutex_);
    return !(mark == walMark_);
}

// Numbers the entry and, while a reload is out, also keeps a copy in replay_ for it. Reaching
// kFlushRows posts one flush at once, with flushPosted_ keeping it to one posted flush. Otherwise
// a single timer, touched only on this thread, flushes after kFlushInterval.
void RouterState::queue(Entry entry) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        entry.seq = nextSeq_++;
        if (reloading_ > 0) replay_.push_back(entry);
        queue_.push_back(std::move(entry));
        if (queue_.size() >= kFlushRows && !flushPosted_) post = flushPosted_ = true;
    }
    if (post) {
        boost::asio::post(pool_, [this] { Watch written(*this); });
        return;
    }
    if (timerArmed_) return;
    timerArmed_ = true;
    timer_.expires_after(kFlushInterval);
    // When the timer fires it posts a flush only if rows are still queued and none is posted yet.
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        timerArmed_ = false;
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() && !flushPosted_) post = flushPosted_ = true;
        }
        if (post) boost::asio::post(pool_, [this] { Watch written(*this); });
    });
}

std::size_t RouterState::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// The same minute adds to the counts, with requests kept at 0 or more for given-back slots; a
// later minute starts the window over; an earlier minute is ignored. Example: 3 requests in minute
// 100, then +1 in minute 101 gives 1, and a -1 for minute 100 after that changes nothing.
void RouterState::applyWindow(const WindowDelta& d) {
    auto& w = windows_[d.provider];
    if (d.utcMinute == w.utcMinute) {
        w.requests = std::max<std::int64_t>(w.requests + d.requests, 0);
        w.tokensIn = saturatedSum(w.tokensIn, d.tokensIn);
        w.tokensOut = saturatedSum(w.tokensOut, d.tokensOut);
    } else if (d.utcMinute > w.utcMinute) {
        w.utcMinute = d.utcMinute;
        w.minute = d.minute;
        w.requests = std::max<std::int64_t>(d.requests, 0);
        w.tokensIn = d.tokensIn;
        w.tokensOut = d.tokensOut;
    }
    // Token-only deltas carry 0 requests and leave the day count alone.
    if (d.requests == 0) return;
    if (d.day == w.day) {
        // Day keys are compared as text, with the same add, replace and ignore rules as the
        // minute.
        w.dayRequests = std::max<std::int64_t>(w.dayRequests + d.requests, 0);
    } else if (d.day > w.day) {
        w.day = d.day;
        w.dayRequests = std::max<std::int64_t>(d.requests, 0);
    }
}

void RouterState::applyFailure(const FailureChange& f) {
    const std::string key = endpointKey(f.model, f.provider);
    switch (f.kind) {
    // The cooldown starts only when the streak reaches kCooldownThreshold and is zero below it;
    // the later clearFailure is what resets the streak.
    case FailureChange::failed: {
        auto& state = failures_[key];
        ++state.streak;
        state.cooldownUntil = state.streak >= kCooldownThreshold ? f.at + kCooldownSeconds : 0;
        break;
    }
    case FailureChange::rateLimited: {
        auto& state = failures_[key];
        // For a rate limit, f.at is the time until which the endpoint is out; a cooldown already
        // running past it is kept.
        state.cooldownUntil = std::max(state.cooldownUntil, f.at);
        break;
    }
    case FailureChange::quarantined: {
        auto& state = failures_[key];
        ++state.streak;
        state.cooldownUntil = std::max(state.cooldownUntil, f.at);
        break;
    }
    case FailureChange::cleared: failures_.erase(key); break;
    }
}

// target is read before the store read, so an invalidation during the read leaves loaded_ behind
// wanted_ and current() reads again. reloading_ is a count because reads can overlap through
// waiting callers.
net::awaitable<void> RouterState::reload() {
    const auto target = wanted_.load(std::memory_order_acquire);
    {
        std::lock_guard lock(mutex_);
        ++reloading_;
    }
    auto read = [this](Store& s) { return readState(s); };
    std::optional<Loaded> got;
    try {
        got = co_await db(read);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // A failed read still lowers the count; the last one out drops replay_, so it cannot grow
        // without bound.
        if (--reloading_ == 0) replay_.clear();
        throw;
    }
    Loaded& l = *got;
    windows_ = std::move(l.windows);
    failures_ = std::move(l.failures);
    // Slots taken and not yet queued are in no store row; changes queued after the read
    // began are in none either.
    for (const auto& [key, slots] : open_) {
        const auto a = key.find('\0');
        const auto b = key.find('\0', a + 1);
        applyWindow(
            {key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1), slots.count, 0, 0, slots.utcMinute});
    }
    std::vector<Entry> replay;
    {
        std::lock_guard lock(mutex_);
        // The last reload out takes replay_; an earlier one copies it, because a reload still out
        // needs the same entries.
        if (--reloading_ == 0) {
            replay.swap(replay_);
        } else {
            replay = replay_;
        }
    }
    // What the store lacks: entries still queued when the read ended (a held lock kept
    // them back) and those queued while it was out, each once.
    std::set<std::uint64_t> applied;
    for (const auto* list : {&l.pending, &replay}) {
        for (const auto& e : *list) {
            // Skips entries the read rows already hold (seq up to l.written) and any entry found
            // in both lists, so each change is applied once.
            if (e.seq <= l.written || !applied.insert(e.seq).second) continue;
            for (const auto& w : e.windows) applyWindow(w);
            if (e.failure) applyFailure(*e.failure);
        }
    }
    // The candidate caches are dropped and generation_ moves on, so a choose() whose store read
    // spans this reload does not cache rows that may be stale.
    byModel_.clear();
    toAuto_.clear();
    aliased_.clear();
    limits_.clear();
    autoRows_.reset();
    loaded_ = std::max(loaded_, target);
    ++generation_;
}

// Brings the kept state up to date before a choice. While one reload is out, other callers wait on
// reloadDone_, a timer that never expires, and wake when it is cancelled.
net::awaitable<void> RouterState::current() {
    if (fileMoved()) invalidate();
    // One read at a time: requests that find one out wait for it rather than start their own.
    while (loaded_ != wanted_.load(std::memory_order_acquire)) {
        if (reloadDone_) {
            auto done = reloadDone_;
            // as_tuple turns the cancellation into a value instead of an exception; the loop then
            // checks again, because wanted_ may have moved on.
            co_await done->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            continue;
        }
        reloadDone_ = std::make_shared<boost::asio::steady_timer>(io_, boost::asio::steady_timer::time_point::max());
        // Whatever becomes of this read, the requests waiting for it must wake.
        std::exception_ptr failed;
        try {
            co_await reload();
        } catch (...) {
            failed = std::current_exception();
        }
        // Cancelling wakes every waiter, whether the read worked or not; the error is rethrown
        // only to this caller, and each waiter checks again itself.
        std::exchange(reloadDone_, nullptr)->cancel();
        if (failed) std::rethrow_exception(failed);
    }
}

// With empty needs every candidate fits, so only cooling and the auto chain's rpm and length
// limits filter the list.
net::awaitable<std::vector<Upstream>> RouterState::candidates(std::string model) {
    co_return (co_await choose(std::move(model), NeedsOf{})).list;
}

// needsOf runs at most once, and only when a candidate must be tested. Rows cache only while
// generation_ still equals epoch, so none from before a reload are kept. keep records each catalog
// endpoint's limits for admit().
net::awaitable<RouterState::Choice> RouterState::choose(std::string model, NeedsOf needsOf) {
    co_await current();
    std::optional<Needs> needs;
    auto fitting = [&](const Upstream& up) {
        if (!needsOf) return true;
        if (!needs) needs = needsOf();
        return fits(up, *needs);
    };
    const auto epoch = generation_;
    auto keep = [this](const std::vector<CandidateRow>& rows) {
        for (const auto& r : rows) {
            if (!isCustom(r.up)) limits_[endpointKey(r.up.ModelID, r.up.ProviderID)] = r.limits;
        }
    };
    // A cooldown counts while cooldownUntil is at or after now, so a zero cooldownUntil never
    // cools.
    auto cooling = [this](const Upstream& up, std::int64_t now) {
        if (isCustom(up)) return false;
        const auto f = failures_.find(endpointKey(up.ModelID, up.ProviderID));
        return f != failures_.end() && f->second.cooldownUntil >= now;
    };

    if (model == kAutoModel) {
        if (!autoRows_) {
            auto readAuto = [](Store& s) { return autoRows(s); };
            auto rows = co_await db(readAuto);
            // A failed read gives an empty Choice with chosen false.
            if (!rows) co_return Choice{};
            if (generation_ != epoch) co_return Choice{};  // read again on the next request
            keep(*rows);
            autoRows_ = std::move(*rows);
        }
        const auto now = clock::now();
        Choice out{.chosen = true};
        for (const auto& r : *autoRows_) {
            // Candidates whose minute requests reached their rpm are skipped; an rpm of 0 counts
            // as 9999, so such an endpoint drops out only at 9999 requests this minute.
            if (out.list.size() >= kAutoChainLength) break;
            if (cooling(r.up, now)) continue;
            const std::int64_t used = use(r.up.ProviderID, utcMinuteOf(now), {}).minuteRequests;
            if (used >= (r.limits.rpm > 0 ? r.limits.rpm : kAutoUnlimitedRpm)) continue;
            // Filtered before the chain is cut, so a request with needs still gets a full chain.
            if (!fitting(r.up)) {
                // unfit records that a sendable candidate was left out only for not fitting the
                // needs.
                if (sendable(r.up)) out.unfit = true;
                continue;
            }
            out.list.push_back(r.up);
        }
        co_return out;
    }

    // A name cached as resolving to the auto chain goes straight there.
    if (toAuto_.contains(model)) co_return co_await choose(std::string(kAutoModel), std::move(needsOf));
    auto hit = byModel_.find(model);
    std::vector<CandidateRow> fetched;
    const std::vector<CandidateRow>* rows = nullptr;
    // An alias's model is the router's choice as much as the auto chain is.
    bool aliased = false;
    if (hit != byModel_.end()) {
        rows = &hit->second;
        aliased = aliased_.contains(model);
    } else {
        // A name with candidates is a model id here, which no alias overrides: only a name
        // without any pays for the alias lookup.
        struct Read {
            std::optional<std::vector<CandidateRow>> rows;
            bool toAuto = false;
            bool aliased = false;
        };
        // Runs on the store thread with its own copy of model. Only an empty result, not a failed
        // read, goes on to the alias lookup.
        auto readRows = [model](Store& s) {
            Read r{candidateRows(s, model)};
            if (r.rows && r.rows->empty()) {
                if (auto target = resolveModel(s, model); target == kAutoModel) {
                    r.toAuto = true;
                } else if (target != model) {
                    r.rows = candidateRows(s, target);
                    r.aliased = true;
                }
            }
            return r;
        };
        auto read = co_await db(readRows);
        if (read.toAuto) {
            if (generation_ == epoch) {
                // The cache starts over at kKeptModels names rather than grow with client-chosen
                // names.
                if (toAuto_.size() >= kKeptModels) toAuto_.clear();
                toAuto_.insert(model);
            }
            co_return co_await choose(std::string(kAutoModel), std::move(needsOf));
        }
        if (!read.rows) co_return Choice{};
        fetched = std::move(*read.rows);
        rows = &fetched;
        if (generation_ == epoch) {
            keep(fetched);
            // aliased_ marks entries of byModel_, so the two are cleared together.
            if (byModel_.size() >= kKeptModels) byModel_.clear(), aliased_.clear();
            if (read.aliased) aliased_.insert(model);
            // Rows are used from the map once cached, or from the local vector when this read is
            // stale.
            rows = &byModel_.emplace(model, std::move(fetched)).first->second;
        }
        if (read.aliased) aliased = true;
    }
    const auto now = clock::now();
    // A plain model id has chosen false, and its candidates are not filtered by needs.
    Choice out{.chosen = aliased};
    out.list.reserve(rows->size());
    for (const auto& r : *rows) {
        if (cooling(r.up, now)) continue;
        if (aliased && !fitting(r.up)) {
            if (sendable(r.up)) out.unfit = true;
            continue;
        }
        out.list.push_back(r.up);
    }
    co_return out;
}

// Limits are known only for endpoints a choose() has kept; custom endpoints keep the default
// limits and never count as failing. With reserve and room, the request takes a slot: counted in
// the window at once and in open_, with its minute and day stored for release or settle.
Admission RouterState::admit(const Upstream& up, bool reserve) {
    Admission a;
    if (!isCustom(up)) {
        const auto l = limits_.find(endpointKey(up.ModelID, up.ProviderID));
        if (l != limits_.end()) a.limits = l->second;
        a.failing = failures_.contains(endpointKey(up.ModelID, up.ProviderID));
    }
    const auto now = clock::now();
    const std::string minute = clock::minuteKey(now);
    const std::string day = clock::dayKey(now);
    const WindowFill f = windowFill(a.limits, use(up.ProviderID, utcMinuteOf(now), day));
    a.room = !f.minute && !f.day;
    a.wait = localWindowWait(now, f.minute, f.day);
    if (!a.room) a.window = f.day ? "day" : "minute";
    if (a.room && reserve) {
        a.slotMinute = minute;
        a.slotDay = day;
        applyWindow({up.ProviderID, minute, day, 1, 0, 0, utcMinuteOf(now)});
        auto& slots = open_[openKey(up.ProviderID, minute, day)];
        ++slots.count;
        slots.utcMinute = utcMinuteOf(now);
    }
    return a;
}

// Gives back a slot that was never settled. The -1 carries the slot's own minute, so after the
// minute has moved on applyWindow ignores it and the new minute's count stays as it is.
void RouterState::release(const Upstream& up, const Admission& admission) {
    if (admission.slotMinute.empty()) return;
    const auto key = openKey(up.ProviderID, admission.slotMinute, admission.slotDay);
    const auto it = open_.find(key);
    if (it == open_.end()) return;  // already given back or settled
    const std::int64_t utcMinute = it->second.utcMinute;
    if (--it->second.count == 0) open_.erase(it);
    applyWindow({up.ProviderID, admission.slotMinute, admission.slotDay, -1, 0, 0, utcMinute});
}

// Slots still open become +1 rows for the store only; memory already counted them at admit. Slots
// already released are skipped. Tokens are counted with 0 requests, so the day count is not
// changed twice.
void RouterState::settle(Settlement settlement, std::optional<LogRow> row) {
    Entry e;
    for (auto& slot : settlement.slots) {
        const auto it = open_.find(openKey(slot.provider, slot.minute, slot.day));
        if (it == open_.end()) continue;
        const std::int64_t utcMinute = it->second.utcMinute;
        if (--it->second.count == 0) open_.erase(it);
        e.windows.push_back(
            {std::move(slot.provider), std::move(slot.minute), std::move(slot.day), 1, 0, 0, utcMinute});
    }
    const auto now = clock::now();
    if (settlement.tokensIn != 0 || settlement.tokensOut != 0) {
        WindowDelta tokens{settlement.tokenProvider, clock::minuteKey(now), clock::dayKey(now), 0,
                           settlement.tokensIn,      settlement.tokensOut,  utcMinuteOf(now)};
        applyWindow(tokens);
        e.windows.push_back(std::move(tokens));
    }
    // Cut before it is queued: the queue and the store hold small rows whatever was sent.
    if (row) boundLogRow(*row);
    e.row = std::move(row);
    e.at = now;
    // Nothing is queued when there are no slots, tokens or log row.
    if (e.windows.empty() && !e.row) return;
    queue(std::move(e));
}

// Counts one request with its tokens, without a slot, both in memory and in the queue.
void RouterState::recordUsage(const Upstream& up, std::int64_t tokensIn, std::int64_t tokensOut) {
    const auto now = clock::now();
    WindowDelta d{up.ProviderID, clock::minuteKey(now), clock::dayKey(now), 1, tokensIn, tokensOut, utcMinuteOf(now)};
    applyWindow(d);
    Entry e;
    e.windows.push_back(std::move(d));
    queue(std::move(e));
}

// The failure is stamped with now; applyFailure works out any cooldown from the streak.
void RouterState::markFailure(const Upstream& up) {
    if (isCustom(up)) return;
    FailureChange f{FailureChange::failed, up.ModelID, up.ProviderID, clock::now()};
    applyFailure(f);
    Entry e;
    e.failure = std::move(f);
    queue(std::move(e));
}

// until is carried as the change's at, which applyFailure uses as the cooldown end.
void RouterState::markRateLimited(const Upstream& up, std::int64_t until) {
    if (isCustom(up)) return;
    FailureChange f{FailureChange::rateLimited, up.ModelID, up.ProviderID, until};
    applyFailure(f);
    Entry e;
    e.failure = std::move(f);
    queue(std::move(e));
}

void RouterState::quarantine(const Upstream& up, std::string reason, std::string message, std::int64_t until) {
    if (isCustom(up)) return;
    FailureChange f{FailureChange::quarantined, up.ModelID,        up.ProviderID, until,
                    std::move(reason),          std::move(message)};
    applyFailure(f);
    Entry e;
    e.failure = std::move(f);
    queue(std::move(e));
}

void RouterState::clearFailure(const Upstream& up) {
    if (isCustom(up)) return;
    FailureChange f{FailureChange::cleared, up.ModelID, up.ProviderID, 0};
    applyFailure(f);
    Entry e;
    e.failure = std::move(f);
    queue(std::move(e));
}

// Counts from a minute or day other than the one asked for read as 0, and so does a provider never
// seen; the minute's tokens add up in and out, saturating.
WindowUse RouterState::use(const std::string& provider, std::int64_t utcMinute, const std::string& day) const {
    WindowUse u;
    const auto w = windows_.find(provider);
    if (w == windows_.end()) return u;
    if (w->second.utcMinute == utcMinute) {
        u.minuteRequests = w->second.requests;
        u.minuteTokens = saturatedSum(w->second.tokensIn, w->second.tokensOut);
    }
    if (w->second.day == day) u.dayRequests = w->second.dayRequests;
    return u;
}

// The use of the current minute and day.
WindowUse RouterState::windows(const std::string& provider) const {
    const auto now = clock::now();
    return use(provider, utcMinuteOf(now), clock::dayKey(now));
}

}  // namespace ombrix::router
