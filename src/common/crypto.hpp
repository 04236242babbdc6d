// Thin helpers over libsodium: OS randomness, hex, base64, SHA-256, constant-time compare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::crypto {

// 2n lowercase hex digits from n bytes of the OS cryptographic random source.
std::string randHex(std::size_t n);
std::vector<unsigned char> randomBytes(std::size_t n);

std::string toHex(const unsigned char* data, std::size_t n);
inline std::string toHex(std::string_view s) {
    return toHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// Accepts digits of either case; nullopt on any other character or odd length.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex);

std::string toBase64(const unsigned char* data, std::size_t n);  // standard alphabet, padded
std::optional<std::vector<unsigned char>> fromBase64(std::string_view b64);

std::array<unsigned char, 32> sha256(std::string_view data);

// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ombrix::crypto
