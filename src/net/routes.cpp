/*
 * Matches requests to handlers by method and path segments, and runs each route's middleware
 * before its handler. `Group` builds routes under a path prefix with inherited middleware and adds
 * them to a shared `Routes`. `serve` calls `dispatch`, which picks the highest-scoring route
 * matching the method and decoded path. Failing a match, it tries the path with its trailing slash
 * added or removed and redirects there. Handler exceptions become a 500 reply or a closed
 * connection, and afterwards the observer receives the served pattern.
 */
#include "net/routes.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace ombrix::net {
namespace {

// A leading '/' is skipped and every other '/' splits. "/a/b" gives {"a","b"}, "/a/" gives
// {"a",""}, and both "/" and "" give {""}.
std::vector<std::string> splitPath(std::string_view p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!p.empty() && p[0] == '/') i = 1;
    while (i <= p.size()) {
        auto j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        out.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// A decoded path written back as a URL path: bytes that are not path characters (RFC 3986
// pchar or "/") are percent-encoded, so "?", "#", "%", blanks, markup, backslashes and
// UTF-8 stay inside the path when a client follows the address.
std::string encodePath(std::string_view path) {
    static constexpr boost::urls::grammar::lut_chars kPathChars = boost::urls::pchars + '/';
    return boost::urls::encode(path, kPathChars);
}

// "/api/" and "/x" give "/api/x". An empty prefix keeps the path, or gives "/" when it too is
// empty. No slash is added between the parts.
std::string joinPath(const std::string& prefix, const std::string& path) {
    if (prefix.empty()) return path.empty() ? "/" : path;
    std::string p = prefix;
    if (!p.empty() && p.back() == '/' && !path.empty() && path[0] == '/') p.pop_back();
    return p + path;
}

}  // namespace

struct Routes::Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;  // ":name" param, "*name" rest
    std::vector<Middleware> mw;
    Handler handler;
    int score = 0;  // static segments count, to prefer exact routes over parameters
};

struct Routes::Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
};

namespace {

bool matchRoute(const std::vector<std::string>& segs, const std::vector<std::string>& path,
                std::vector<std::pair<std::string, std::string>>& params) {
    // Cleared because `findFor` reuses one vector for every route it tries.
    params.clear();
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& s = segs[i];
        if (!s.empty() && s[0] == '*') {
            std::string rest;
            for (std::size_t k = i; k < path.size(); ++k) {
                rest += '/';
                rest += path[k];
            }
            if (rest.empty()) rest = "/";
            params.emplace_back(s.substr(1), rest);
            return true;
        }
        if (i >= path.size()) return false;
        if (!s.empty() && s[0] == ':') {
            if (path[i].empty()) return false;
            params.emplace_back(s.substr(1), path[i]);
            continue;
        }
        if (s != path[i]) return false;
    }
    return segs.size() == path.size();
}

}  // namespace

Routes::Routes() = default;

void Routes::addRoute(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw) {
    auto r = std::make_shared<Route>();
    r->method = std::move(method);
    // The segments are split from `pattern` before it is moved into the route.
    r->segs = splitPath(pattern);
    r->pattern = std::move(pattern);
    r->mw = std::move(mw);
    r->handler = std::move(h);
    for (const auto& s : r->segs) {
        if (s.empty() || (s[0] != ':' && s[0] != '*')) r->score += 2;
        else if (s[0] == ':') r->score += 1;
    }
    routes_.push_back(std::move(r));
}

awaitable<void> Routes::serve(Exchange& ex) const {
    const Route* served = nullptr;
    co_await dispatch(ex, served);
    // Called for 404s and redirects too, with an empty pattern when no route served. Passing the
    // pattern rather than the raw path keeps the label values few.
    if (observer_) observer_(ex, served ? std::string_view(served->pattern) : std::string_view());
}

awaitable<void> Routes::dispatch(Exchange& ex, const Route*& served) const {
    auto findFor = [this](const std::string& method, const std::string& path, Match& m) {
        auto segs = splitPath(path);
        std::vector<std::pair<std::string, std::string>> params;
        int best = -1;
        for (const auto& r : routes_) {
            if (r->method != method) continue;
            if (!matchRoute(r->segs, segs, params)) continue;
            // The comparison is strict, so among routes of equal score the one added first wins.
            if (r->score > best) {
                best = r->score;
                m.route = r.get();
                m.params = params;
            }
        }
        return m.route != nullptr;
    };

    Match m;
    if (!findFor(ex.method(), ex.path(), m)) {
        // A path that differs from a route only by a trailing slash is redirected to it.
        const std::string& p = ex.path();
        std::string other = (p.size() > 1 && p.back() == '/') ? p.substr(0, p.size() - 1) : p + "/";
        Match alt;
        if (findFor(ex.method(), other, alt)) {
            // The route matched the decoded path; the client gets it encoded again.
            std::string loc = encodePath(other);
            if (!ex.rawQuery().empty()) loc += "?" + ex.rawQuery();
            // 307 keeps a non-GET method and its body on the retried request, where 301 may not.
            co_await ex.redirect(ex.method() == "GET" ? 301 : 307, loc);
            co_return;
        }
        co_await ex.replyStatus(404);
        co_return;
    }
    // The parameters are set only once a route has matched.
    ex.setParams(std::move(m.params));
    served = m.route;

    bool failed = false;
    std::string what;
    try {
        bool go = true;
        for (const auto& mw : m.route->mw) {
            const bool pass = co_await mw(ex);
            // A refusing middleware ends the chain: the handler is skipped and nothing more is
            // sent here.
            if (!pass) {
                go = false;
                break;
            }
        }
        if (go) co_await m.route->handler(ex);
    } catch (const std::exception& e) {
        failed = true;
        what = e.what();
    } catch (...) {
        failed = true;
        what = "unknown exception";
    }
    if (failed) {
        log::logLine(fmt::format("[!] 请求处理异常 {} {}: {}", ex.method(), ex.path(), what));
        // A 500 can only be sent while no part of the reply has been started.
        if (!ex.started()) {
            co_await ex.reply(500, recoveryType_, recoveryBody_);
        } else {
            // The reply is half written; the connection cannot be reused.
            ex.setKeepAlive(false);
            co_await ex.finish();
        }
    }
}

Group& Group::use(Middleware m) {
    mw_.push_back(std::move(m));
    return *this;
}

// The child shares `routes_` but copies the middleware list, so `use` on the child leaves the
// parent unchanged.
Group Group::group(const std::string& prefix) const { return Group(routes_, joinPath(prefix_, prefix), mw_); }

void Group::add(std::string method, const std::string& path, Handler h, std::vector<Middleware> mw) {
    // The group's middleware runs before the route's own, in the order it was added.
    std::vector<Middleware> all = mw_;
    for (auto& m : mw) all.push_back(std::move(m));
    routes_->addRoute(std::move(method), joinPath(prefix_, path), std::move(h), std::move(all));
}

void Group::get(const std::string& path, Handler h, std::vector<Middleware> mw) {
    add("GET", path, std::move(h), std::move(mw));
}
void Group::post(const std::string& path, Handler h, std::vector<Middleware> mw) {
    add("POST", path, std::move(h), std::move(mw));
}
void Group::del(const std::string& path, Handler h, std::vector<Middleware> mw) {
    add("DELETE", path, std::move(h), std::move(mw));
}

void Group::staticDir(const std::string& prefix, std::string dir) {
    std::string pattern = prefix;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "*filepath";
    auto h = [dir](Exchange& ex) { return serveFromDir(ex, dir); };
    add("GET", pattern, h);
    add("HEAD", pattern, h);
}

// One handler, holding the file path, serves both GET and HEAD.
void Group::staticFile(const std::string& path, std::string file) {
    auto h = [file](Exchange& ex) { return sendFile(ex, file); };
    add("GET", path, h);
    add("HEAD", path, h);
}

}  // namespace ombrix::net
