// Files served from disk for the route table's static routes and for handlers that answer
// with a file.
#pragma once

#include <string>

#include "net/exchange.hpp"

namespace ombrix::net {

// Serves a file from disk as a download would: content type from the name, ETag and
// Last-Modified with conditional requests, single byte ranges. 404 when missing.
awaitable<void> sendFile(Exchange& ex, std::string file);
// Serves the file that the route's "filepath" parameter names below `dir`; 404 for one
// outside it, missing, or not a regular file.
awaitable<void> serveFromDir(Exchange& ex, std::string dir);
// Resolves `rel` below `dir`; "" when it would leave the directory or is not a regular file.
std::string resolveInside(const std::string& dir, const std::string& rel);
std::string contentTypeFor(const std::string& file);

}  // namespace ombrix::net
