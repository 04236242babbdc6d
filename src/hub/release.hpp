// Router releases as the hub distributes them: the manifest beside the release files, the
// version document for routers' update checks, the release files themselves, the install
// and start scripts rendered for the requesting hub address, and the download page's rows.
//
// Nothing here is cached: the manifest, the script templates and the release files are read
// on every request, so a release is published by replacing files on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/handlers.hpp"
#include "hub/templates.hpp"
#include "net/exchange.hpp"
#include "net/routes.hpp"

namespace ombrix::hub {

inline constexpr std::string_view kDistDir = "deploy/dist";
inline constexpr std::string_view kInstallDir = "deploy/install";
inline constexpr std::string_view kManifestName = "manifest.json";

// One downloadable file as the manifest lists it. `url` is accepted and not used.
struct releaseFile {
    std::string os;
    std::string arch;
    std::string name;
    std::string url;
    std::string sha256;
    std::int64_t size = 0;
};

struct releaseManifest {
    std::string version;
    std::string notes;
    std::vector<releaseFile> files;
};

// The version routers fall back to: the executable's own version.
std::string builtinReleaseVersion();

// The manifest from the bytes of manifest.json; never fails. A UTF-8 byte-order mark is
// skipped. Bytes that are not a JSON object (or a member of the wrong type) give the
// built-in version, no notes and no files; an empty `version` becomes the built-in one
// while notes and files stay as read.
releaseManifest parseManifest(std::string_view bytes);
// parseManifest of the file; a file that cannot be read counts as not valid.
releaseManifest loadManifest(const std::string& distDir = std::string(kDistDir));

// The /api/router/version document: download_available, latest, notes (in that order).
std::string versionDocument(const releaseManifest& m);

// "Windows（amd64）", "macOS（arm64）", "Linux（amd64）" for the three known systems
// (exact, case-sensitive), otherwise os " · " arch.
std::string releaseLabel(std::string_view os, std::string_view arch);
// Bytes as MiB with one decimal: 12897280 -> "12.3 MB", 0 -> "0.0 MB".
std::string releaseSize(std::int64_t bytes);
// The download page's rows in manifest order; URLs are base "/downloads/bin/" name.
std::vector<releaseFileInfo> releaseFileRows(const releaseManifest& m, std::string_view base);
// releaseFileRows of the manifest on disk under the server's base path.
std::vector<releaseFileInfo> releaseFiles(const Server& s, const std::string& distDir = std::string(kDistDir));

// What the script placeholders stand for.
struct InstallValues {
    std::string hubURL;          // {{HUB_URL}}: scheme "://" host base, no trailing slash
    std::string pubKey;          // {{PUBKEY}}
    std::string defaultVersion;  // {{DEFAULT_VERSION}}
};
// One left-to-right pass: each placeholder is replaced where it starts, inserted text is
// never scanned again, and every other byte is kept as it is.
std::string fillPlaceholders(std::string_view tpl, const InstallValues& v);

// Replies with the rendered template: 200 with `contentType`, Content-Disposition inline
// and marked origin-dependent (markOriginDependent); 404 "install template missing:
// <path>" when the file cannot be read; 400 with a plain-text reason when the Host header
// could not be put into an address safely.
net::awaitable<void> renderInstall(Server& s, net::Exchange& ex, std::string templatePath, std::string contentType,
                                   std::string distDir = std::string(kDistDir));

// The download page: the release rows, the catalog public key and the newest version.
pageData downloadPageData(pageData base, const releaseManifest& m, std::string pubKey);
net::awaitable<void> handleDownloadPage(Server& s, const Templates* t, net::Exchange& ex,
                                        std::string distDir = std::string(kDistDir));

inline constexpr std::string_view kDownloadTitle = "Download — Ombrix";
inline constexpr std::string_view kDownloadDesc =
    "One-click install of the Ombrix router: Windows / Linux / macOS. Single binary, zero dependencies.";

// /api/router/version, /downloads/bin/..., and the four scripts from `installDir`, on
// `routes` (the caller's group under the base path, without visit tracking). `distDir`
// holds the manifest and the release files.
void RegisterReleaseRoutes(Server& s, net::Group routes, std::string installDir,
                           std::string distDir = std::string(kDistDir));

}  // namespace ombrix::hub
