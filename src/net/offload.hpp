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
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadOwned(boost::asio::thread_pool& pool, F fn) {
    auto start = [f = std::move(fn)]() mutable { return callNow(std::move(f)); };
    co_return co_await boost::asio::co_spawn(pool, std::move(start), boost::asio::use_awaitable);
}
}  // namespace detail

// `fn` must be a named lambda (an lvalue); it is moved from. GCC 12 destroys lambda
// temporaries that carry non-trivial captures twice when they sit inside a co_await
// expression, so `co_await offload(pool, [s = text] { ... })` corrupts the heap; write
// `auto job = [s = text] { ... }; co_await offload(pool, job);` instead. Taking only
// lvalues makes the compiler refuse the broken form.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F& fn) {
    return detail::offloadOwned(pool, std::move(fn));
}

}  // namespace ombrix::net
