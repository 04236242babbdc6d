// The deadline watchdog of the store's pool: one thread that aborts statements whose
// deadline passes while they run, by shutting the connection's socket (mariadb_cancel);
// the blocked call then fails and the connection is dropped.
#pragma once

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace ombrix::hub::detail {

class Watchdog {
public:
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t watch(MYSQL* m, std::chrono::steady_clock::time_point deadline) {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        auto id = ++next_;
        entries_.emplace(id, Entry{m, deadline, false});
        cv_.notify_all();
        return id;
    }

    // True when the deadline fired for this entry. Once this returns, no cancel is in
    // progress on the connection.
    bool unwatch(std::uint64_t id) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        bool fired = it != entries_.end() && it->second.fired;
        if (it != entries_.end()) entries_.erase(it);
        return fired;
    }

private:
    struct Entry {
        MYSQL* m;
        std::chrono::steady_clock::time_point deadline;
        bool fired;
    };

    void loop() {
        std::unique_lock lk(mu_);
        while (!quit_) {
            auto next = std::chrono::steady_clock::time_point::max();
            auto now = std::chrono::steady_clock::now();
            for (auto& [id, e] : entries_) {
                if (e.fired) continue;
                if (e.deadline <= now) {
                    e.fired = true;
                    mariadb_cancel(e.m);
                    continue;
                }
                next = std::min(next, e.deadline);
            }
            if (next == std::chrono::steady_clock::time_point::max()) cv_.wait(lk);
            else cv_.wait_until(lk, next);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace ombrix::hub::detail
