// Runs blocking work (SQLite, MariaDB, password hashing) on a thread pool and resumes the
// caller on its own executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace ombrix::net {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> callNow(F fn) {
    co_return fn();
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F fn) {
    auto start = [f = std::move(fn)]() mutable { return detail::callNow(std::move(f)); };
    co_return co_await boost::asio::co_spawn(pool, std::move(start), boost::asio::use_awaitable);
}

}  // namespace ombrix::net
