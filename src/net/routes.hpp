// The route table: methods and path patterns mapped to handlers, with groups that share a
// prefix and middleware. Patterns take ":name" segments and a trailing "*name" wildcard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/exchange.hpp"
#include "net/static_files.hpp"

namespace ombrix::net {

using Handler = std::function<awaitable<void>(Exchange&)>;
// Runs before a handler; answers and returns false to stop the request there.
using Middleware = std::function<awaitable<bool>(Exchange&)>;

class Routes;

class Group {
public:
    Group& use(Middleware m);
    Group group(const std::string& prefix) const;
    void add(std::string method, const std::string& path, Handler h, std::vector<Middleware> mw = {});
    void get(const std::string& path, Handler h, std::vector<Middleware> mw = {});
    void post(const std::string& path, Handler h, std::vector<Middleware> mw = {});
    void del(const std::string& path, Handler h, std::vector<Middleware> mw = {});
    // GET and HEAD of every file below `dir` under `prefix` (no listings, nothing outside).
    void staticDir(const std::string& prefix, std::string dir);
    // GET and HEAD of one file.
    void staticFile(const std::string& path, std::string file);
    const std::string& prefix() const { return prefix_; }

private:
    friend class Routes;
    Group(Routes* routes, std::string prefix, std::vector<Middleware> mw)
        : routes_(routes), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
    Routes* routes_;
    std::string prefix_;
    std::vector<Middleware> mw_;
};

class Routes {
public:
    Routes();
    Routes(const Routes&) = delete;
    Routes& operator=(const Routes&) = delete;

    Group root() { return Group(this, "", {}); }
    Group group(const std::string& prefix, std::vector<Middleware> mw = {}) {
        return Group(this, prefix, std::move(mw));
    }

    // Matches and runs the request: middleware, handler, trailing-slash redirect, 404.
    // A handler that throws is answered with `recoveryStatus` and an empty body, unless
    // the reply already started; the exception's text never reaches the client.
    awaitable<void> serve(Exchange& ex) const;

    // Called with each request after its reply, with the pattern of the route that served
    // it ("" when none matched): a fixed set of texts, fit for a metrics label.
    using Observer = std::function<void(const Exchange&, std::string_view pattern)>;
    void setObserver(Observer o) { observer_ = std::move(o); }

    // Called with each request after its reply; the server writes the access line.
    void setRecoveryBody(std::string contentType, std::string body) {
        recoveryType_ = std::move(contentType);
        recoveryBody_ = std::move(body);
    }

private:
    friend class Group;
    struct Route;
    struct Match;
    awaitable<void> dispatch(Exchange& ex, const Route*& served) const;
    void addRoute(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw);
    std::vector<std::shared_ptr<Route>> routes_;
    std::string recoveryType_;
    std::string recoveryBody_;
    Observer observer_;
};

}  // namespace ombrix::net
