// The relay's own time against the upstream's, for the Server-Timing header of a relayed
// answer: a user sees the gateway's overhead without a profiler.
#pragma once

#include <chrono>
#include <string>

namespace ombrix::router {

class RelayTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Just before an upstream request goes out.
    void sending() { sendAt_ = Clock::now(); }
    // When that request's answer head (or its failure) arrived.
    void answered() {
        answeredAt_ = Clock::now();
        head_ = answeredAt_ - sendAt_;
        before_ = spent_;
        spent_ += head_;
    }
    // When a refused or broken answer's body has been read: that wait was the upstream's
    // too, so the time a failover adds counts only the router's own work.
    void bodyRead() {
        const auto now = Clock::now();
        spent_ += now - answeredAt_;
        answeredAt_ = now;
    }

    // Milliseconds in the router before the answering upstream call, time spent waiting on
    // earlier upstreams left out; and milliseconds from that call to its answer head.
    double routerMs() const { return ms(sendAt_ - start_ - before_); }
    double upstreamMs() const { return ms(head_); }
    double totalSeconds() const { return ms(Clock::now() - start_) / 1000; }
    // "router;dur=1.2, upstream;dur=345.6"
    std::string header() const;

private:
    static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    Clock::time_point start_ = Clock::now();
    Clock::time_point sendAt_ = start_;
    Clock::time_point answeredAt_ = start_;
    Clock::duration head_{};
    Clock::duration spent_{};   // waiting on upstreams, all attempts so far
    Clock::duration before_{};  // the same before the latest attempt
};

}  // namespace ombrix::router
