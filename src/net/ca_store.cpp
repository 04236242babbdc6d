#include "net/ca_store.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ombrix::net {
namespace {

namespace fs = std::filesystem;

// Bundles, most common first. Alpine's /etc/ssl/cert.pem comes after the Debian name, which
// Alpine also provides; openSUSE's bundle lives under /var/lib with a link in /etc/ssl.
constexpr std::array kBundleFiles{
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (extracted)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine, LibreSSL systems
};

constexpr std::array kCertDirs{
    "/etc/ssl/certs",                    // Debian, Ubuntu, Alpine, openSUSE
    "/etc/pki/tls/certs",                // Fedora, RHEL
    "/var/lib/ca-certificates/openssl",  // openSUSE
};

bool usableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

bool usableDir(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return false;
    fs::directory_iterator it(p, ec);
    return !ec && it != fs::directory_iterator();
}

std::string under(std::string_view root, std::string_view path) {
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r + std::string(path);
}

}  // namespace

CaStore findCaStore(std::string_view root, const EnvLookup& env) {
    CaStore s;
    if (const char* f = env("SSL_CERT_FILE"); f && *f && usableFile(f)) s.file = f;
    if (const char* d = env("SSL_CERT_DIR"); d && *d) {
        // OpenSSL reads a list of directories here, separated like PATH.
        std::string_view list(d);
        while (s.dir.empty() && !list.empty()) {
            auto colon = list.find(':');
            std::string one(list.substr(0, colon));
            if (!one.empty() && usableDir(one)) s.dir = one;
            list = colon == list.npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    // A store named by the variables is the whole store: mixing in the distribution's would
    // trust what the person setting them meant to leave out.
    if (s.found()) return s;
    for (const char* f : kBundleFiles) {
        if (auto p = under(root, f); usableFile(p)) {
            s.file = p;
            break;
        }
    }
    for (const char* d : kCertDirs) {
        if (auto p = under(root, d); usableDir(p)) {
            s.dir = p;
            break;
        }
    }
    return s;
}

const CaStore& systemCaStore() {
    static const CaStore store = findCaStore("/", [](const char* name) { return std::getenv(name); });
    return store;
}

}  // namespace ombrix::net
