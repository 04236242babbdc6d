// Router releases: manifest, version document, release files, rendered install scripts and
// the download page.
#include "hub/release.hpp"

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/build_config.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "hub/db.hpp"
#include "hub/site.hpp"
#include "net/offload.hpp"

namespace ombrix::hub {

// ---------------------------------------------------------------- manifest

std::string builtinReleaseVersion() { return build::kVersion; }

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

using text::equalFold;

// A text member: null leaves the target alone, anything but text makes the document invalid.
bool readText(const boost::json::value& v, std::string& into) {
    // Null counts as absent, so the target keeps whatever it already held, which is the default
    // for a fresh entry; only a non-null, non-string value makes the member, and with it the whole
    // manifest, invalid.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    into = std::string(v.get_string());
    return true;
}

// Whole numbers only, as the manifest's sizes are written; 1.5 or 1e3 are not sizes.
bool readInt(const boost::json::value& v, std::int64_t& into) {
    if (v.is_null()) return true;
    // Boost.JSON keeps a non-negative integer above the int64 range as uint64, so the second
    // branch accepts those values only up to int64 max; 9223372036854775808 is refused, and a
    // number written with a fraction or exponent arrives as a double and is refused.
    if (v.is_int64()) {
        into = v.get_int64();
        return true;
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        into = static_cast<std::int64_t>(v.get_uint64());
        return true;
    }
    return false;
}

// Keys are matched without regard to letter case and unknown keys are skipped. A null array item
// yields an entry with empty strings and size 0, while any other non-object item rejects the
// manifest.
bool readFile(const boost::json::value& v, releaseFile& f) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (const auto& m : v.get_object()) {
        bool ok = true;
        if (equalFold(m.key(), "os")) ok = readText(m.value(), f.os);
        else if (equalFold(m.key(), "arch")) ok = readText(m.value(), f.arch);
        else if (equalFold(m.key(), "name")) ok = readText(m.value(), f.name);
        else if (equalFold(m.key(), "url")) ok = readText(m.value(), f.url);
        else if (equalFold(m.key(), "sha256")) ok = readText(m.value(), f.sha256);
        else if (equalFold(m.key(), "size")) ok = readInt(m.value(), f.size);
        if (!ok) return false;
    }
    return true;
}

// Returns nullopt when the text is not JSON or any recognised member has the wrong type;
// parseManifest turns that into a manifest with the built-in version and nothing else, so one bad
// member also discards the valid ones.
std::optional<releaseManifest> decodeManifest(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    releaseManifest m;
    // The literal document "null" is accepted as an empty manifest; its empty version is filled in
    // by parseManifest.
    if (doc.is_null()) return m;
    if (!doc.is_object()) return std::nullopt;
    for (const auto& member : doc.get_object()) {
        const auto& v = member.value();
        if (equalFold(member.key(), "version")) {
            if (!readText(v, m.version)) return std::nullopt;
        } else if (equalFold(member.key(), "notes")) {
            if (!readText(v, m.notes)) return std::nullopt;
        } else if (equalFold(member.key(), "files")) {
            // Clearing first means a repeated "files" key replaces the earlier list instead of
            // adding to it, and "files": null leaves an empty list.
            m.files.clear();
            if (v.is_null()) continue;
            if (!v.is_array()) return std::nullopt;
            for (const auto& item : v.get_array()) {
                releaseFile f;
                if (!readFile(item, f)) return std::nullopt;
                m.files.push_back(std::move(f));
            }
        }
    }
    return m;
}

}  // namespace

releaseManifest parseManifest(std::string_view bytes) {
    // The prefix is removed at most once, and only when all three bytes are present at the start.
    if (bytes.substr(0, kBOM.size()) == kBOM) bytes.remove_prefix(kBOM.size());
    auto decoded = decodeManifest(bytes);
    releaseManifest m = decoded ? std::move(*decoded) : releaseManifest{};
    // An empty version is replaced even when the document parsed, so {"files":[...]} keeps its
    // files and takes the executable's version.
    if (m.version.empty()) m.version = builtinReleaseVersion();
    return m;
}

namespace {
// Returns nullopt for a missing path, a directory or other non-regular file, an open failure or a
// read error; the error_code overload keeps is_regular_file from throwing. An empty file gives an
// empty string, which parseManifest treats as invalid JSON.
std::optional<std::string> readWhole(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}
}  // namespace

releaseManifest loadManifest(const std::string& distDir) {
    auto bytes = readWhole(distDir + "/" + std::string(kManifestName));
    // An unreadable file is treated as invalid JSON: the built-in version and nothing else.
    return parseManifest(bytes ? std::string_view(*bytes) : std::string_view("!"));
}

// download_available depends only on whether the manifest lists a file; a manifest with version
// "1.2.0" and no files reports false, "1.2.0" and empty notes.
std::string versionDocument(const releaseManifest& m) {
    json::Writer w;
    w.beginObject()
        .key("download_available")
        .value(!m.files.empty())
        .key("latest")
        .value(m.version)
        .key("notes")
        .value(m.notes)
        .endObject();
    return w.take();
}

// ---------------------------------------------------------------- download rows

std::string releaseLabel(std::string_view os, std::string_view arch) {
    const std::string a(arch);
    if (os == "windows") return "Windows（" + a + "）";
    if (os == "darwin") return "macOS（" + a + "）";
    if (os == "linux") return "Linux（" + a + "）";
    // Any other system string, including "Windows" with a capital letter, takes this generic form,
    // e.g. "freebsd · amd64".
    return std::string(os) + " · " + a;
}

// Divides by 1048576 (2^20), so a negative size from the manifest prints with a minus sign, e.g.
// -1048576 gives "-1.0 MB".
std::string releaseSize(std::int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }

std::vector<releaseFileInfo> releaseFileRows(const releaseManifest& m, std::string_view base) {
    std::vector<releaseFileInfo> rows;
    rows.reserve(m.files.size());
    for (const auto& f : m.files) {
        // The URL is built from the file name and ignores f.url, pointing at the static directory
        // that RegisterReleaseRoutes serves; base "/x" and name "r.zip" give
        // "/x/downloads/bin/r.zip".
        rows.push_back(releaseFileInfo{
            .Name = f.name,
            .Label = releaseLabel(f.os, f.arch),
            .OS = f.os,
            .Arch = f.arch,
            .Size = releaseSize(f.size),
            .SHA256 = f.sha256,
            .URL = std::string(base) + "/downloads/bin/" + f.name,
        });
    }
    return rows;
}

// Reads the manifest from disk on each call, so the rows follow the file as it is now.
std::vector<releaseFileInfo> releaseFiles(const Server& s, const std::string& distDir) {
    return releaseFileRows(loadManifest(distDir), s.base);
}

// ---------------------------------------------------------------- scripts

std::string fillPlaceholders(std::string_view tpl, const InstallValues& v) {
    // No mark is a prefix of another, so the order of this table does not change which one
    // matches.
    const std::pair<std::string_view, const std::string*> marks[] = {
        {"{{HUB_URL}}", &v.hubURL},
        {"{{PUBKEY}}", &v.pubKey},
        {"{{DEFAULT_VERSION}}", &v.defaultVersion},
    };
    std::string out;
    out.reserve(tpl.size() + 128);
    std::size_t pos = 0;
    while (pos < tpl.size()) {
        // Scanning resumes after each replacement, so a value containing "{{HUB_URL}}" is copied
        // as text, not expanded.
        const std::size_t open = tpl.find("{{", pos);
        if (open == std::string_view::npos) break;
        out.append(tpl.substr(pos, open - pos));
        bool replaced = false;
        for (const auto& [mark, value] : marks) {
            // substr clamps at the end of the template, so a placeholder cut off at the end simply
            // fails to match. For "a{{X}}b" no mark matches: '{' is emitted, the next search from
            // "{X}}b" finds no "{{", and the tail is copied unchanged.
            if (tpl.substr(open, mark.size()) == mark) {
                out.append(*value);
                pos = open + mark.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // Only the first brace is consumed, so "{{{HUB_URL}}" still finds its placeholder.
            out.push_back('{');
            pos = open + 1;
        }
    }
    // Copies whatever follows the last "{{" or replacement; when the template has no "{{" at all,
    // this copies it whole.
    if (pos < tpl.size()) out.append(tpl.substr(pos));
    return out;
}

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kShellScript = "text/x-shellscript; charset=utf-8";

// Everything a script reply needs from disk and the store, read off the I/O thread.
struct ScriptInputs {
    // Left empty when the template cannot be read; the other two fields are then never filled.
    std::optional<std::string> tpl;
    std::string pubKey;
    std::string version;
};

}  // namespace

// Reads the template, the catalog key setting and the manifest on the store's worker threads, then
// checks the Host, fills the placeholders and replies, in that order.
net::awaitable<void> renderInstall(Server& s, net::Exchange& ex, std::string templatePath, std::string contentType,
                                   std::string distDir) {
    // Safe: the pool lives as long as the process.
    auto read = [pool = s.db.get(), templatePath, distDir] {
        ScriptInputs in;
        in.tpl = readWhole(templatePath);
        // A missing template returns at once, without touching the store or the manifest.
        if (!in.tpl) return in;
        // A key that cannot be read leaves the scripts without one; they then trust the
        // catalog's own key, as a router started without -pubkey does.
        auto key = GetSetting(Ctx::background(), *pool, "catalog_pubkey");
        if (key) in.pubKey = std::move(*key);
        // The manifest's version, or the built-in one when the manifest is unreadable or has none,
        // becomes {{DEFAULT_VERSION}}.
        in.version = loadManifest(distDir).version;
        return in;
    };
    // The lambda owns copies of both paths, so it does not depend on this coroutine's arguments
    // while it runs on a worker thread.
    ScriptInputs in = co_await net::offload(s.db->workers(), read);
    // The template check comes before the Host check, so a missing template is answered 404 even
    // for a request with a bad Host.
    if (!in.tpl) {
        co_await ex.reply(404, kPlainText, fmt::format("install template missing: {}", templatePath));
        co_return;
    }
    // Users pipe these scripts into a shell: only a Host that is a plain host name or IP
    // literal (with a port) and an http/https scheme ever reach the text.
    auto origin = requestOrigin(ex);
    if (!origin) {
        co_await replyBadHost(ex);
        co_return;
    }
    InstallValues values{*origin + s.base, std::move(in.pubKey), std::move(in.version)};
    ex.setHeader("Content-Disposition", "inline");
    markOriginDependent(ex);
    co_await ex.reply(200, contentType, fillPlaceholders(*in.tpl, values));
}

// ---------------------------------------------------------------- download page

pageData downloadPageData(pageData base, const releaseManifest& m, std::string pubKey) {
    // Rows are built under the page's own base path, the same one its links use.
    base.Files = releaseFileRows(m, base.Base);
    base.PubKey = std::move(pubKey);
    base.LatestVersion = m.version;
    return base;
}

namespace {
struct DownloadRead {
    siteStats figures;
    releaseManifest manifest;
};
}  // namespace

// The Host is checked before any store or disk read, so a refused request costs no worker-thread
// work.
net::awaitable<void> handleDownloadPage(Server& s, const Templates* t, net::Exchange& ex, std::string distDir) {
    if (!requestOrigin(ex)) {
        co_await replyBadHost(ex);
        co_return;
    }
    // Safe: the pool lives as long as the process.
    auto read = [pool = s.db.get(), distDir = std::move(distDir)] {
        DownloadRead r;
        r.figures = stats(Ctx::background(), *pool);
        r.manifest = loadManifest(distDir);
        return r;
    };
    DownloadRead got = co_await net::offload(s.db->workers(), read);
    pageData base = baseData(s, ex, std::string(kDownloadTitle), std::string(kDownloadDesc), "/download",
                             std::move(got.figures));
    // The page shows the server's own key (s.pub), not the catalog_pubkey setting the scripts read
    // from the store.
    pageData data = downloadPageData(std::move(base), got.manifest, s.pub);
    co_await replyPage(s, t, ex, "download.html", 200, std::move(data));
}

// ---------------------------------------------------------------- routes

namespace {
net::awaitable<void> handleRouterVersion(Server& s, net::Exchange& ex, std::string distDir) {
    // Both the manifest read and the JSON rendering run on a worker thread; only the reply is
    // written back on the I/O side.
    auto read = [distDir = std::move(distDir)] { return versionDocument(loadManifest(distDir)); };
    std::string body = co_await net::offload(s.db->workers(), read);
    co_await ex.replyJSON(200, std::move(body));
}
}  // namespace

// Each handler copies distDir and the template path into its lambda, so the strings passed in are
// not needed after registration; only the server is captured by reference.
void RegisterReleaseRoutes(Server& s, net::Group routes, std::string installDir, std::string distDir) {
    // Safe: the server outlives the route table's handlers.
    routes.get("/api/router/version", [&s, distDir](net::Exchange& ex) { return handleRouterVersion(s, ex, distDir); });
    routes.staticDir("/downloads/bin", distDir);

    struct Script {
        const char* path;
        const char* file;
        std::string_view type;
    };
    const Script scripts[] = {
        {"/downloads/install.ps1", "install.ps1.tpl", kPlainText},
        {"/downloads/install.sh", "install.sh.tpl", kShellScript},
        {"/downloads/start-router.bat", "start-router.bat.tpl", kPlainText},
        {"/downloads/start-router.sh", "start-router.sh.tpl", kShellScript},
    };
    // Each script route renders installDir "/" file with its own content type, e.g. installDir
    // "deploy/install" gives "deploy/install/install.sh.tpl" for /downloads/install.sh.
    for (const auto& sc : scripts) {
        // Safe: the server outlives the route table's handlers.
        routes.get(sc.path, [&s, tpl = installDir + "/" + sc.file, type = std::string(sc.type),
                             distDir](net::Exchange& ex) { return renderInstall(s, ex, tpl, type, distDir); });
    }
}

}  // namespace ombrix::hub
