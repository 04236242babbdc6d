// A role's stop signal: fired once at shutdown; upstream transfers and background tasks
// subscribe to it. Used from the role's single I/O thread only.
//
// The subscriber list is owned jointly: the signal holds it, each subscription holds a weak
// reference. Either side may go first, so neither can reach into the other once gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace ombrix::net {

class StopSubscription;

class StopSignal {
public:
    using Callback = std::function<void()>;

    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool stopped() const { return state_->stopped; }
    // Runs every subscriber once. They are taken from the live list one at a time, so a
    // callback that ends another subscription keeps that one from running.
    void fire() {
        if (state_->stopped) return;
        state_->stopped = true;
        auto state = state_;  // a callback may destroy this signal
        while (!state->subs.empty()) {
            auto node = state->subs.extract(state->subs.begin());
            node.mapped()();
        }
    }

private:
    friend class StopSubscription;
    struct State {
        bool stopped = false;
        std::uint64_t next = 0;
        std::map<std::uint64_t, Callback> subs;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `cb` when the signal fires (at once when it already has) until destroyed.
class StopSubscription {
public:
    StopSubscription(StopSignal& s, StopSignal::Callback cb) : state_(s.state_) {
        if (s.state_->stopped) {
            cb();
            return;
        }
        id_ = ++s.state_->next;
        s.state_->subs.emplace(id_, std::move(cb));
    }
    ~StopSubscription() {
        if (auto state = state_.lock()) state->subs.erase(id_);
    }
    StopSubscription(const StopSubscription&) = delete;
    StopSubscription& operator=(const StopSubscription&) = delete;

private:
    std::weak_ptr<StopSignal::State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace ombrix::net
