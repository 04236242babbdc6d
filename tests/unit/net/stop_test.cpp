/*
 * A fire runs the callback of each subscription alive at that moment once, in order of
 * subscription, and a second fire runs none; a subscription made after the signal fired runs its
 * callback during construction, and stopped() stays true. Ending a subscription, even from within
 * another subscription's callback, keeps its callback from running. Either object may be destroyed
 * first: a subscription after its signal is gone, or a signal from within its own callback.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "net/stop.hpp"

namespace ombrix::net {
namespace {

TEST(StopSignal, RunsEachLiveSubscriberOnce) {
    StopSignal stop;
    std::vector<int> ran;
    StopSubscription a(stop, [&] { ran.push_back(1); });
    std::optional<StopSubscription> gone(std::in_place, stop, [&] { ran.push_back(2); });
    StopSubscription c(stop, [&] { ran.push_back(3); });
    gone.reset();
    stop.fire();
    stop.fire();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    StopSubscription late(stop, [&] { ran.push_back(4); });
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(stop.stopped());
}

TEST(StopSignal, ACallbackThatEndsAnotherSubscriptionKeepsItFromRunning) {
    StopSignal stop;
    auto victim = std::make_unique<int>(0);
    std::optional<StopSubscription> second;
    StopSubscription first(stop, [&] {
        second.reset();
        victim.reset();
    });
    second.emplace(stop, [&] { ++*victim; });  // would touch freed memory if it ran
    stop.fire();
    EXPECT_EQ(victim, nullptr);
}

TEST(StopSignal, EitherSideMayBeDestroyedFirst) {
    int ran = 0;
    auto subscription = [&] {
        StopSignal stop;
        return std::make_unique<StopSubscription>(stop, [&] { ++ran; });
    }();
    subscription.reset();  // its signal is gone: nothing to take it out of

    auto stop = std::make_unique<StopSignal>();
    StopSubscription selfEnding(*stop, [&] {
        ++ran;
        stop.reset();  // the signal destroyed from its own callback
    });
    StopSubscription after(*stop, [&] { ++ran; });
    stop->fire();
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ombrix::net
