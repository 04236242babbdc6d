// Files served from disk: a path resolved inside its directory, the content type, and the
// reply with validators, conditional requests and byte ranges. Disk work (resolving,
// stat, reads) runs on a small pool of its own, never on the I/O thread.
#include "net/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/calendar.hpp"
#include "net/offload.hpp"

namespace ombrix::net {
namespace {

// Each read on the pool takes at most this many bytes, so a large file goes out in pieces and is
// never held whole in memory; a 150 KiB range is read as 64, 64 and 22 KiB.
constexpr std::uint64_t kChunkBytes = 64 * 1024;

// Never destroyed: a read still queued when the process exits has nobody to join it.
boost::asio::thread_pool& fileReaders() {
    // Two threads: at most two disk operations run at once across all requests, and the rest wait
    // in the pool's queue.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

// An open file and what stat said of it, shared with the reads on the pool.
struct OpenFile {
    // Filled by stat inside openFile; ok is set only when stat reports a regular file and the
    // stream opened, and callers check ok before touching st or in.
    struct stat st {};
    // The stream's position carries from one chunk read to the next; each read is awaited before
    // the next is queued, so two threads never read it at once.
    std::ifstream in;
    bool ok = false;
};

#ifdef _WIN32
bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
#else
bool isSeparator(char c) { return c == '/'; }
#endif

}  // namespace

// Returns the canonical path of `rel` inside `dir`, or an empty string for any failure: a NUL
// byte, a missing base or target, any ".." segment, a result outside the base, or a target that is
// not a regular file. relative_path drops a leading root, so "/css/a.css" is taken as "css/a.css".
std::string resolveInside(const std::string& dir, const std::string& rel) {
    namespace fs = std::filesystem;
    if (rel.find('\0') != std::string::npos) return {};
    std::error_code ec;
    fs::path base = fs::canonical(dir, ec);
    if (ec) return {};
    fs::path want = base;
    for (const auto& part : fs::path(rel).relative_path()) {
        // ".." is refused outright rather than resolved, so even "a/../b" is not served.
        if (part == "..") return {};
        if (part.empty() || part == ".") continue;
        want /= part;
    }
    // canonical() follows symlinks, so a link that points outside is caught here too.
    fs::path real = fs::canonical(want, ec);
    if (ec) return {};
    const auto& b = base.native();
    const auto& r = real.native();
    // With base /srv/www, /srv/www2/x shares the prefix but the next character is '2', not a
    // separator, so it is refused; the size test also refuses the base itself when `rel` is empty.
    if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || !isSeparator(r[b.size()])) return {};
    // A directory fails here, which is why no listing is ever produced.
    if (!fs::is_regular_file(real, ec)) return {};
#ifdef _WIN32
    // Windows paths are wide; the narrow form is what stat and the file stream take there.
    try {
        return real.string();
    } catch (const std::system_error&) {
        return {};  // a name the narrow code page cannot spell
    }
#else
    return r;
#endif
}

// Matches the last extension without regard to case: "app.JS" becomes ".js" and gets
// text/javascript; anything not in the table is octet-stream.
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
    // A dot before the last '/' belongs to a directory name: "v1.2/readme" has no extension.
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

// Returns -1 when the text does not parse, which the caller treats as no condition at all.
std::time_t parseHttpDate(std::string_view s) {
    std::tm tm{};
    std::string str(s);
    if (!calendar::readTime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
    return calendar::utcSeconds(&tm);
}

// Parses a single "bytes=a-b" range against `size`. Returns false when absent or
// unsupported (then the whole file is sent); sets unsatisfiable when it cannot be served.
bool parseRange(std::string_view h, std::uint64_t size, std::uint64_t& first, std::uint64_t& last,
                bool& unsatisfiable) {
    // With size 1000: "bytes=-200" gives 800-999, "bytes=-5000" gives 0-999, "bytes=500-" and
    // "bytes=500-2000" give 500-999, "bytes=1000-" is unsatisfiable, and "bytes=600-500" or any
    // list with a comma returns false, so the whole file is sent.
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

// The file comes from the route's "filepath" parameter; every resolve failure is a plain 404,
// whether the path is missing, outside the directory or a directory.
awaitable<void> serveFromDir(Exchange& ex, std::string dir) {
    auto resolve = [dir = std::move(dir), rel = ex.param("filepath")] { return resolveInside(dir, rel); };
    std::string file = co_await offload(fileReaders(), resolve);
    if (file.empty()) {
        co_await ex.replyStatus(404);
        co_return;
    }
    co_await sendFile(ex, std::move(file));
}

awaitable<void> sendFile(Exchange& ex, std::string file) {
    auto openFile = [file] {
        auto f = std::make_shared<OpenFile>();
        if (::stat(file.c_str(), &f->st) != 0 || !S_ISREG(f->st.st_mode)) return f;
        f->in.open(file, std::ios::binary);
        f->ok = static_cast<bool>(f->in);
        return f;
    };
    const std::shared_ptr<OpenFile> opened = co_await offload(fileReaders(), openFile);
    if (!opened->ok) {
        co_await ex.replyStatus(404);
        co_return;
    }
    const struct stat& st = opened->st;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string lastModified = httpDate(st.st_mtime);
    // Hex of mtime and size: mtime 0x5f with 1024 bytes gives "5f-400" in quotes.
    const std::string etag = fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_mtime), size);
    ex.setHeader("Content-Type", contentTypeFor(file));
    ex.setHeader("Last-Modified", lastModified);
    ex.setHeader("ETag", etag);
    ex.setHeader("Accept-Ranges", "bytes");

    auto inm = ex.header("If-None-Match");
    if (!inm.empty()) {
        // If-None-Match takes precedence over If-Modified-Since; the substring test lets a
        // comma-separated list containing this tag match, and "*" matches any file.
        if (inm == etag || inm == "*" || inm.find(etag) != std::string_view::npos) {
            co_await ex.reply(304, "", "");
            co_return;
        }
    } else if (auto ims = ex.header("If-Modified-Since"); !ims.empty()) {
        auto t = parseHttpDate(ims);
        // 304 when the file is not newer than the given time; an unparsable date leaves the full
        // reply.
        if (t >= 0 && st.st_mtime <= t) {
            co_await ex.reply(304, "", "");
            co_return;
        }
    }

    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    int status = 200;
    auto range = ex.header("Range");
    bool ifRangeOk = true;
    // The range is honoured only when If-Range equals the ETag or the Last-Modified text exactly;
    // otherwise the whole file is sent with 200.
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
    // Bounds are inclusive, so 500-999 is 500 bytes; an empty file sends no body and reads
    // nothing.
    std::uint64_t length = size == 0 ? 0 : last - first + 1;
    // Status and length are committed before any byte is read; a false return means the head could
    // not be written, so nothing more is sent. A HEAD request stops after the head.
    const bool headSent = co_await ex.sendRaw(status, length);
    if (!headSent || ex.headOnly() || length == 0) co_return;
    opened->in.seekg(static_cast<std::streamoff>(first));
    while (length > 0) {
        // `want` is fixed when the lambda is made, so the last chunk asks only for what remains.
        auto readChunk = [opened, want = std::min<std::uint64_t>(length, kChunkBytes)] {
            std::string buf(static_cast<std::size_t>(want), '\0');
            opened->in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.resize(static_cast<std::size_t>(opened->in.gcount()));
            return buf;
        };
        std::string buf = co_await offload(fileReaders(), readChunk);
        const std::size_t got = buf.size();
        if (got == 0) {
            // Fewer bytes than the declared length went out, so the connection must close rather
            // than let the client take the next reply as the rest of this body.
            ex.setKeepAlive(false);  // file shrank under us; the promised length can't be met
            co_return;
        }
        length -= got;
        const bool wrote = co_await ex.writeRaw(std::move(buf));
        // A failed write means the client is gone; reading further chunks would be wasted work.
        if (!wrote) co_return;
    }
}

}  // namespace ombrix::net
