// The router service object: one per process, created at start and living until exit. It
// wires the router's state (store, store thread, kept windows and choices) to the routes;
// handlers are its member coroutines.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/client.hpp"
#include "net/exchange.hpp"
#include "net/offload.hpp"
#include "net/routes.hpp"
#include "net/stop.hpp"
#include "router/state/db.hpp"
#include "router/options.hpp"
#include "router/relay/engine.hpp"
#include "router/relay/affinity.hpp"
#include "router/state/router_state.hpp"

namespace ombrix::router {

class Router {
public:
    Router(boost::asio::io_context& io, std::shared_ptr<Store> store, Options opts);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    const Options& opts() const { return opts_; }
    boost::asio::io_context& io() { return io_; }
    net::StopSignal& stop() { return stop_; }
    net::Client& client() { return client_; }
    // The router's state and its store thread (see router/state/router_state.hpp).
    RouterState& state() { return state_; }
    // Direct access from outside the I/O and store threads (start-up, tests): waits for the
    // queued writes, and the kept state is read again afterwards.
    Store& storeNow() { return state_.storeNow(); }
    // Runs fn(Store&) on the store thread (see RouterState::db).
    template <class F>
    net::awaitable<std::invoke_result_t<F&, Store&>> db(F& fn) {
        return state_.db(fn);
    }
    // Blocks the calling thread (never the I/O thread) until the queued writes are written.
    void waitForStore() { state_.waitForStore(); }

    // The route table of the router, with the key guard and the local-only admin guard.
    void installRoutes(net::Routes& routes);

    // Key guard: true when the request carries the stored unified key. The key is read
    // from the store once and kept; only this process writes it, and every write goes
    // through forgetUnifiedKey(). Both run on the I/O thread.
    net::awaitable<bool> checkUnifiedKey(net::Exchange& ex);
    void forgetUnifiedKey() {
        unifiedKey_.reset();
        ++keyGeneration_;
    }

    // The failover loop over the candidates of the body's model (see relay/engine.hpp); the body
    // comes parsed once for every candidate (nullopt when it is not a JSON object). With a
    // conversation, its model is the one relayed and each upstream body is encoded from it.
    // For the auto chain and aliases, only candidates that fit the request are tried (none
    // fitting answers 400 before anything is sent), and a conversation's earlier endpoint first.
    net::awaitable<RelayResult> relay(net::Exchange& ex, std::string body, std::optional<boost::json::object> parsed,
                                      bool stream, ResponseWriter writer,
                                      std::shared_ptr<const wire::Request> conversation = {});
    net::awaitable<RelayResult> relayJSON(net::Exchange& ex, std::string body,
                                          std::optional<boost::json::object> parsed) {
        return relay(ex, std::move(body), std::move(parsed), false, writeJSONAnswer);
    }
    net::awaitable<RelayResult> relayStream(net::Exchange& ex, std::string body,
                                            std::optional<boost::json::object> parsed) {
        return relay(ex, std::move(body), std::move(parsed), true, writeEventStream);
    }

    // Client API.
    net::awaitable<void> handleChatCompletions(net::Exchange& ex);
    net::awaitable<void> handleModels(net::Exchange& ex);
    net::awaitable<void> handleEmbeddings(net::Exchange& ex);
    net::awaitable<void> handleAnthropicMessages(net::Exchange& ex);
    // An estimate over the whole request (system, tools, messages), not a tokenizer's count.
    net::awaitable<void> handleAnthropicCountTokens(net::Exchange& ex);
    net::awaitable<void> handleGeminiGenerate(net::Exchange& ex);
    net::awaitable<void> handleGeminiList(net::Exchange& ex);
    // The Responses API, stateless: POST answers; a stored response is never found (404).
    net::awaitable<void> handleResponses(net::Exchange& ex);
    net::awaitable<void> handleStoredResponse(net::Exchange& ex);

private:
    // The failover loop itself over the chosen candidates of `model`.
    net::awaitable<RelayResult> relayOver(net::Exchange& ex, std::string body,
                                          std::optional<boost::json::object> parsed, bool stream, ResponseWriter writer,
                                          std::shared_ptr<const wire::Request> conversation, std::string model,
                                          std::vector<Upstream> candidates);
    net::awaitable<bool> requireKey(net::Exchange& ex);
    // The JSON admin API under /admin/api (local-only guard already applied to `g`).
    void installAdminAPI(net::Group g);

    boost::asio::io_context& io_;
    RouterState state_;
    Options opts_;
    net::StopSignal stop_;
    net::Client client_;
    std::optional<std::string> unifiedKey_;
    std::uint64_t keyGeneration_ = 0;
    ConversationAffinity affinity_;  // I/O thread
};

// The key a request offers: Bearer value, else X-Api-Key, else ?key=, else x-goog-api-key.
// A wrong earlier source is not replaced by a later one.
std::string offeredKey(const net::Exchange& ex);
// Pure decision of the key guard.
bool keyMatches(const std::string& stored, const std::string& offered);
// "http://" + addr, with "127.0.0.1" in front of an addr that starts with ":", and the
// port the listener was given in place of a port 0.
std::string displayAddress(const std::string& addr, unsigned short boundPort);

}  // namespace ombrix::router
