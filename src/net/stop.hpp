// A role's stop signal: fired once at shutdown; upstream transfers and background tasks
// subscribe to it. Used from the role's single I/O thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace ombrix::net {

class StopSignal {
public:
    using Callback = std::function<void()>;

    bool stopped() const { return stopped_; }
    // Runs every subscriber once; later subscribers run at once.
    void fire() {
        if (stopped_) return;
        stopped_ = true;
        auto subs = std::move(subs_);
        subs_.clear();
        for (auto& [id, cb] : subs) cb();
    }
    // Returns a token for unsubscribe(); runs `cb` at once when already stopped.
    std::uint64_t subscribe(Callback cb) {
        if (stopped_) {
            cb();
            return 0;
        }
        auto id = ++next_;
        subs_.emplace(id, std::move(cb));
        return id;
    }
    void unsubscribe(std::uint64_t id) { subs_.erase(id); }

private:
    bool stopped_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Callback> subs_;
};

// Unsubscribes on destruction.
class StopSubscription {
public:
    StopSubscription(StopSignal& s, StopSignal::Callback cb) : signal_(&s), id_(s.subscribe(std::move(cb))) {}
    ~StopSubscription() {
        if (signal_ && id_) signal_->unsubscribe(id_);
    }
    StopSubscription(const StopSubscription&) = delete;
    StopSubscription& operator=(const StopSubscription&) = delete;

private:
    StopSignal* signal_;
    std::uint64_t id_;
};

}  // namespace ombrix::net
