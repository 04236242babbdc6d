// Where the machine keeps its trusted CA certificates. The release executable carries no
// bundle of its own and its libcurl has no built-in path, so the distribution's store is
// looked up at run time: SSL_CERT_FILE and SSL_CERT_DIR first (the variables OpenSSL
// itself honours), then the usual places of Debian/Ubuntu, Fedora/RHEL, Alpine and openSUSE.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrix::net {

struct CaStore {
    std::string file;  // a PEM bundle; empty when none was found
    std::string dir;   // a hashed certificate directory; empty when none was found
    bool found() const { return !file.empty() || !dir.empty(); }
};

// Reads an environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Looks the store up below `root` ("/" on a live system; tests pass a scratch tree).
// Paths in the result are the paths as seen from `root`: SSL_CERT_FILE/SSL_CERT_DIR are
// taken as the process sees them, the built-in places are prefixed with `root`.
// A file counts when it is a regular file that is not empty, a directory when it holds
// at least one entry. The first file and the first directory found are returned.
CaStore findCaStore(std::string_view root, const EnvLookup& env);

// The store of this machine, looked up once.
const CaStore& systemCaStore();

}  // namespace ombrix::net
