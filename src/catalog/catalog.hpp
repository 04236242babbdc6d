// The catalog document: the four records, their JSON form, the canonical bytes that
// the Ed25519 signature covers, signing, verification and the staleness test.
// The hub builds and signs documents; the router decodes and verifies them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ombrix::json {
class Writer;
}

namespace ombrix::catalog {

// Lists keep "absent" (nullopt, written as null) apart from "empty" ([]): a reader
// re-serialises what it received, so the difference is part of the signed bytes.
template <class T>
using List = std::optional<std::vector<T>>;

struct Endpoint {
    std::string ProviderID;
    std::string UpstreamModel;
    std::int64_t RPM = 0;  // 0 = no local limit
    std::int64_t RPD = 0;
    std::int64_t TPM = 0;
    std::string FreeBudget;
    std::string Notes;
    bool Enabled = false;

    bool operator==(const Endpoint&) const = default;
};

struct Model {
    std::string ID;
    std::string Slug;
    std::string DisplayName;
    std::string Maker;
    List<std::string> Types;
    List<std::string> Capabilities;
    std::int64_t ContextWindow = 0;
    std::int64_t MaxOutput = 0;
    std::string Notes;
    List<Endpoint> Endpoints;

    bool operator==(const Model&) const = default;
};

struct Provider {
    std::string ID;
    std::string Name;
    std::string Kind;  // "openai", "gemini", "horde"
    std::string BaseURL;
    std::string SignupURL;
    std::string HomeURL;
    std::string Notes;
    std::int64_t Sort = 0;

    bool operator==(const Provider&) const = default;
};

// Ed25519 private key as libsodium keeps it: 32-byte seed followed by the 32-byte public key.
using PrivateKey = std::array<unsigned char, 64>;

struct Catalog {
    std::int64_t Version = 0;
    std::int64_t GeneratedAt = 0;  // Unix seconds, UTC
    std::string Signature;         // base64 of the 64-byte signature; empty = unsigned
    std::string PubKey;            // lower-case hex of the signer's 32-byte public key
    List<Provider> Providers;
    List<Model> Models;

    // SHA-256 of the canonical bytes of the current values.
    std::array<unsigned char, 32> SignPayload() const;
    // Signs the payload digest; sets Signature and PubKey (the key's public half).
    void Sign(std::span<const unsigned char, 64> privateKey);
    // Checks Signature against `pubKeyHex`, or against PubKey when that text is empty.
    // Errors: ErrSignatureMissing; ErrSignatureInvalid, alone or wrapped with the
    // key-format or signature-format suffix. Changes nothing.
    Result<void> Verify(std::string_view pubKeyHex) const;
    // True when more than hours × 3600 seconds have passed since GeneratedAt.
    bool Stale(std::int64_t hours) const;

    bool operator==(const Catalog&) const = default;
};

// "ombrix: 目录签名验证失败"; code Errc::signatureInvalid.
Error ErrSignatureInvalid();
// "ombrix: 目录缺少签名"; code Errc::signatureMissing.
Error ErrSignatureMissing();

// The signed bytes: {version, generated_at, providers, models}, compact, every member written.
std::string CanonicalJSON(const Catalog& c);
// The whole document as served: the six members in field order.
std::string ToJSON(const Catalog& c);

// Record writers in field order, for callers that embed records in larger replies.
void WriteJSON(json::Writer& w, const Provider& p);
void WriteJSON(json::Writer& w, const Model& m);
void WriteJSON(json::Writer& w, const Endpoint& e);

// Decodes the first JSON value of `text` (anything after it is ignored). Unknown members
// are ignored; null or a missing member leaves a list absent and a scalar at its zero
// value. A member of the wrong type, a number that is not a 64-bit integer or text that is
// not JSON fails with a message that names the member.
Result<Catalog> Decode(std::string_view text);

// A fresh key pair from the OS random source, as the 64-byte private key.
PrivateKey GenerateKey();

}  // namespace ombrix::catalog
