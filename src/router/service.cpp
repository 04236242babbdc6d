#include "router/service.hpp"

#include <utility>

#include "common/crypto.hpp"

namespace ombrix::router {

Router::Router(boost::asio::io_context& io, std::shared_ptr<Store> store, Options opts)
    : io_(io), state_(io, std::move(store)), opts_(std::move(opts)), client_(io) {}

Router::~Router() = default;

std::string offeredKey(const net::Exchange& ex) {
    std::string_view auth = ex.header("Authorization");
    if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
    std::string_view apiKey = ex.header("X-Api-Key");
    if (!apiKey.empty()) return std::string(apiKey);
    std::string fromQuery = ex.query("key");
    if (!fromQuery.empty()) return fromQuery;
    // Current Gemini client libraries send the key in this header instead of the query.
    return std::string(ex.header("x-goog-api-key"));
}

bool keyMatches(const std::string& stored, const std::string& offered) {
    if (stored.empty() || offered.empty()) return false;
    return crypto::constantTimeEqual(stored, offered);
}

net::awaitable<bool> Router::checkUnifiedKey(net::Exchange& ex) {
    if (unifiedKey_) co_return keyMatches(*unifiedKey_, offeredKey(ex));
    const auto generation = keyGeneration_;
    auto readKey = [](Store& s) { return getSetting(s, "unified_key"); };
    std::string stored = co_await db(readKey);
    // A reset that landed while this read was out must not be undone by a stale value.
    if (generation == keyGeneration_) unifiedKey_ = stored;
    co_return keyMatches(stored, offeredKey(ex));
}

std::string displayAddress(const std::string& addr, unsigned short boundPort) {
    std::string shown = addr;
    // Port 0 asks the system for a free port; the one it gave is the only one anybody can use.
    if (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, ":0") == 0 && boundPort != 0) {
        shown.replace(shown.size() - 1, 1, std::to_string(boundPort));
    }
    if (!shown.empty() && shown[0] == ':') return "http://127.0.0.1" + shown;
    return "http://" + shown;
}

}  // namespace ombrix::router
