// A router state over a fresh store (see store_fixture.hpp). The test thread plays the I/O
// thread: run() drives the state's coroutines on `io` until they finish.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "router/state/router_state.hpp"
#include "store_fixture.hpp"

namespace ombrix::router::testing {

class StateTest : public StoreTest {
protected:
    void TearDown() override {
        state.reset();
        StoreTest::TearDown();
    }
    void startState() { state = std::make_unique<RouterState>(io, store); }

    template <class T>
    T run(net::awaitable<T> task) {
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        for (int i = 0; i < 1000 && result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
            io.run_for(std::chrono::milliseconds(10));
        }
        return result.get();
    }
    std::vector<Upstream> candidates(const std::string& model) { return run(state->candidates(model)); }
    Upstream candidate(const std::string& model, const std::string& provider) {
        for (const auto& u : candidates(model)) {
            if (u.ProviderID == provider) return u;
        }
        ADD_FAILURE() << provider << "/" << model << " is not a candidate";
        return {};
    }
    // Reads the store as it stands once the queue is written.
    std::int64_t stored(const std::string& sql) {
        state->waitForStore();
        return count(sql);
    }

    boost::asio::io_context io;
    std::unique_ptr<RouterState> state;
};

}  // namespace ombrix::router::testing
