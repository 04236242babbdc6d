// Raw bytes over a loopback TCP socket, for requests that a real client would refuse to
// send (bad methods, raw "..", broken UTF-8 in the target, endless headers) and for
// clients that send their header one slow line at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

namespace ombrix::testing {

// One loopback connection; closed when it goes out of scope.
class RawConnection {
public:
    explicit RawConnection(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    // False once the peer no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what arrives until the peer closes or nothing more comes for `quiet`.
    // Sets closed() when the peer ended the connection.
    std::string receive(std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
        std::string out;
        char buf[16384];
        for (int rounds = 0; rounds < 100000; ++rounds) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True when the peer has closed (or reset) the connection, waiting at most `wait`.
    bool peerClosed(std::chrono::milliseconds wait) {
        if (closed_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
        closed_ = n <= 0;
        return closed_;
    }

    bool closed() const { return closed_; }
    const std::string& pending() const { return pending_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

// Sends `request` on a fresh connection and returns everything the server answers until
// it closes the connection (requests should say "Connection: close") or falls silent.
inline std::string rawRequest(unsigned short port, std::string_view request,
                              std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    RawConnection c(port);
    if (!c.connected() || !c.send(request)) return {};
    return c.receive(quiet);
}

// The status code of a raw answer's first response, 0 when there is none.
inline int rawStatus(std::string_view raw) {
    if (raw.size() < 12 || raw.substr(0, 5) != "HTTP/") return 0;
    auto sp = raw.find(' ');
    if (sp == std::string_view::npos || sp + 4 > raw.size()) return 0;
    int v = 0;
    for (char c : raw.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The body of a raw answer (everything after the first empty line).
inline std::string rawBody(std::string_view raw) {
    auto end = raw.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(raw.substr(end + 4));
}

// Percent-encodes every byte outside the unreserved set, for path segments.
inline std::string pathEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
inline bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        if (i + static_cast<std::size_t>(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

}  // namespace ombrix::testing
