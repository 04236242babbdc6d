/*
 * Wraps libsodium in helpers for randomness, hex, base64, SHA-256 and byte comparison. The
 * randomness, base64 and SHA-256 helpers first run ensureInit. randHex is randomBytes passed
 * through toHex. The decoders return nullopt rather than throwing when text is malformed or only
 * partly consumed.
 */
#include "common/crypto.hpp"

#include <sodium.h>
#include <stdexcept>

namespace ombrix::crypto {
namespace {
void ensureInit() {
    // The static runs sodium_init only on the first call, and rc keeps its result, so a failed
    // initialisation throws again on every later call.
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium initialisation failed");
}
}  // namespace

std::vector<unsigned char> randomBytes(std::size_t n) {
    ensureInit();
    std::vector<unsigned char> b(n);
    randombytes_buf(b.data(), n);
    return b;
}

std::string randHex(std::size_t n) {
    auto b = randomBytes(n);
    return toHex(b.data(), b.size());
}

std::string toHex(const unsigned char* data, std::size_t n) {
    if (n == 0) return {};  // libsodium's arguments must not be null, as an empty buffer's may be
    // sodium_bin2hex writes 2n digits plus a NUL, so 3 bytes need a 7-byte buffer and leave 6
    // digits.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, n);
    out.pop_back();  // the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    if (hex.empty()) return std::vector<unsigned char>{};  // see toHex: no null buffers for libsodium
    std::vector<unsigned char> out(hex.size() / 2);
    std::size_t len = 0;
    const char* end = nullptr;
    // The ignore set is null, so no separators are skipped: "0a FF" fails while "0aFF" gives two
    // bytes.
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0) return std::nullopt;
    // The decoder stops at the first non-hex character; all of the text must be digits.
    if (end != hex.data() + hex.size() || len != out.size()) return std::nullopt;
    return out;
}

std::string toBase64(const unsigned char* data, std::size_t n) {
    ensureInit();
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view b64) {
    ensureInit();
    // Every 4 characters decode to at most 3 bytes, and the extra 3 cover a short final group: 8
    // characters give room for 9 bytes. len then trims the vector to what was decoded.
    std::vector<unsigned char> out(b64.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Text left after the decoder stopped rejects the whole input rather than returning a decoded
    // prefix.
    if (end != b64.data() + b64.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    ensureInit();
    std::array<unsigned char, 32> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Different lengths answer false at once. Two empty views are equal without calling
    // sodium_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ombrix::crypto
