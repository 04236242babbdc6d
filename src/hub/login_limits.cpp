// Failed-login windows per client address and per account name.
#include "hub/login_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace ombrix::hub {

std::string addressKey(std::string_view ip) {
    const std::string text(ip);
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
    std::fill(std::begin(a.s6_addr) + 8, std::end(a.s6_addr), 0);
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return text;
    return std::string(buf) + "/64";
}

std::int64_t FailureWindow::blockedFor(const std::string& key, std::int64_t now) const {
    std::lock_guard lk(mux_);
    auto it = failures_.find(key);
    if (it == failures_.end()) return 0;
    const auto& times = it->second;
    const auto recent = std::count_if(times.begin(), times.end(), [&](std::int64_t t) { return t > now - window_; });
    if (static_cast<std::size_t>(recent) < limit_) return 0;
    // Refused until the oldest of the last `limit_` failures leaves the window.
    const std::int64_t until = times[times.size() - limit_] + window_;
    return std::max<std::int64_t>(until - now, 1);
}

void FailureWindow::recordFailure(const std::string& key, std::int64_t now) {
    std::lock_guard lk(mux_);
    auto& times = failures_[key];
    times.push_back(now);
    // Only the newest `limit_` decide a refusal; older ones are dropped.
    if (times.size() > limit_) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(limit_));
    if (failures_.size() > maxKeys_) prune(now);
}

void FailureWindow::clear(const std::string& key) {
    std::lock_guard lk(mux_);
    failures_.erase(key);
}

void FailureWindow::prune(std::int64_t now) {
    std::erase_if(failures_, [&](const auto& e) { return e.second.empty() || e.second.back() <= now - window_; });
    if (failures_.size() <= maxKeys_) return;
    // Still full of keys failing right now: keep those that failed most recently.
    std::vector<std::pair<std::int64_t, std::string>> last;
    last.reserve(failures_.size());
    for (const auto& [key, times] : failures_) last.emplace_back(times.back(), key);
    const auto drop = last.size() - maxKeys_;
    std::nth_element(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(drop), last.end());
    for (std::size_t i = 0; i < drop; ++i) failures_.erase(last[i].second);
}

}  // namespace ombrix::hub
