#include "net/routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "common/log.hpp"

namespace ombrix::net {
namespace {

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
            co_await ex.redirect(ex.method() == "GET" ? 301 : 307, loc);
            co_return;
        }
        co_await ex.replyStatus(404);
        co_return;
    }
    ex.setParams(std::move(m.params));
    served = m.route;

    bool failed = false;
    std::string what;
    try {
        bool go = true;
        for (const auto& mw : m.route->mw) {
            const bool pass = co_await mw(ex);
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

Group Group::group(const std::string& prefix) const {
    return Group(routes_, joinPath(prefix_, prefix), mw_);
}

void Group::add(std::string method, const std::string& path, Handler h, std::vector<Middleware> mw) {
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

namespace {
awaitable<void> serveFromDir(Exchange& ex, std::string dir) {
    std::string rel = ex.param("filepath");
    std::string file = resolveInside(dir, rel);
    if (file.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    co_await sendFile(ex, file);
}
awaitable<void> serveOne(Exchange& ex, std::string file) { co_await sendFile(ex, file); }
}  // namespace

void Group::staticDir(const std::string& prefix, std::string dir) {
    std::string pattern = prefix;
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    pattern += "*filepath";
    auto h = [dir](Exchange& ex) { return serveFromDir(ex, dir); };
    add("GET", pattern, h);
    add("HEAD", pattern, h);
}

void Group::staticFile(const std::string& path, std::string file) {
    auto h = [file](Exchange& ex) { return serveOne(ex, file); };
    add("GET", path, h);
    add("HEAD", path, h);
}

std::string resolveInside(const std::string& dir, const std::string& rel) {
    namespace fs = std::filesystem;
    if (rel.find('\0') != std::string::npos) return {};
    std::error_code ec;
    fs::path base = fs::canonical(dir, ec);
    if (ec) return {};
    fs::path want = base;
    for (const auto& part : fs::path(rel).relative_path()) {
        if (part == "..") return {};
        if (part.empty() || part == ".") continue;
        want /= part;
    }
    // canonical() follows symlinks, so a link that points outside is caught here too.
    fs::path real = fs::canonical(want, ec);
    if (ec) return {};
    auto b = base.native(), r = real.native();
    if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || r[b.size()] != '/') return {};
    if (!fs::is_regular_file(real, ec)) return {};
    return r;
}

std::string contentTypeFor(const std::string& file) {
    static const std::array<std::pair<const char*, const char*>, 20> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".sh", "text/x-sh; charset=utf-8"},
        {".ps1", "text/plain; charset=utf-8"},
        {".bat", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".xml", "text/xml; charset=utf-8"},
    }};
    auto dot = file.rfind('.');
    if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return "application/octet-stream";
    std::string ext = file.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : kTypes) {
        if (ext == e) return t;
    }
    return "application/octet-stream";
}

namespace {

std::string httpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::time_t parseHttpDate(std::string_view s) {
    std::tm tm{};
    std::string str(s);
    if (!strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
    return timegm(&tm);
}

// Parses a single "bytes=a-b" range against `size`. Returns false when absent or
// unsupported (then the whole file is sent); sets unsatisfiable when it cannot be served.
bool parseRange(std::string_view h, std::uint64_t size, std::uint64_t& first, std::uint64_t& last,
                bool& unsatisfiable) {
    unsatisfiable = false;
    if (h.rfind("bytes=", 0) != 0) return false;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return false;
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return false;
    auto num = [](std::string_view s, std::uint64_t& v) {
        if (s.empty()) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {  // suffix range: the last y bytes
        if (!num(b, y)) return false;
        if (y == 0 || size == 0) {
            unsatisfiable = true;
            return true;
        }
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return true;
    }
    if (!num(a, x)) return false;
    if (x >= size) {
        unsatisfiable = true;
        return true;
    }
    first = x;
    last = size - 1;
    if (!b.empty()) {
        if (!num(b, y) || y < x) return false;
        last = std::min(y, size - 1);
    }
    return true;
}

}  // namespace

awaitable<void> sendFile(Exchange& ex, const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        co_await ex.replyStatus(404);
        co_return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        co_await ex.replyStatus(404);
        co_return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string lastModified = httpDate(st.st_mtime);
    const std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_mtime), size);
    ex.setHeader("Content-Type", contentTypeFor(file));
    ex.setHeader("Last-Modified", lastModified);
    ex.setHeader("ETag", etag);
    ex.setHeader("Accept-Ranges", "bytes");

    auto inm = ex.header("If-None-Match");
    if (!inm.empty()) {
        if (inm == etag || inm == "*" || inm.find(etag) != std::string_view::npos) {
            co_await ex.reply(304, "", "");
            co_return;
        }
    } else if (auto ims = ex.header("If-Modified-Since"); !ims.empty()) {
        auto t = parseHttpDate(ims);
        if (t >= 0 && st.st_mtime <= t) {
            co_await ex.reply(304, "", "");
            co_return;
        }
    }

    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    int status = 200;
    auto range = ex.header("Range");
    bool ifRangeOk = true;
    if (auto ir = ex.header("If-Range"); !ir.empty()) ifRangeOk = (ir == etag || ir == lastModified);
    if (!range.empty() && ifRangeOk) {
        bool unsatisfiable = false;
        if (parseRange(range, size, first, last, unsatisfiable)) {
            if (unsatisfiable) {
                ex.setHeader("Content-Range", fmt::format("bytes */{}", size));
                co_await ex.reply(416, "text/plain; charset=utf-8", "invalid range\n");
                co_return;
            }
            status = 206;
            ex.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
        }
    }
    std::uint64_t length = size == 0 ? 0 : last - first + 1;
    const bool headSent = co_await ex.sendRaw(status, length);
    if (!headSent || ex.headOnly() || length == 0) co_return;
    in.seekg(static_cast<std::streamoff>(first));
    std::string buf;
    while (length > 0) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64 * 1024)));
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            ex.setKeepAlive(false);  // file shrank under us; the promised length can't be met
            co_return;
        }
        buf.resize(got);
        length -= got;
        const bool wrote = co_await ex.writeRaw(std::move(buf));
        if (!wrote) co_return;
        buf = std::string();
    }
}

}  // namespace ombrix::net
