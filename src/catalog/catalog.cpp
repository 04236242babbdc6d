// Catalog records to and from JSON, canonical bytes, Ed25519 signature over their digest.
#include "catalog/catalog.hpp"

#include <sodium.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace ombrix::catalog {
namespace {

// sodium_init runs once, through the function-local static, and its result is cached. Each later
// call only checks that cached code, so a failed start throws on every use rather than only the
// first. Code 1 (already initialised) counts as success.
void ensureSodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium initialisation failed");
}

template <class T>
void writeList(json::Writer& w, const List<T>& list) {
    if (!list) {
        w.null();
        return;
    }
    w.beginArray();
    for (const auto& item : *list) WriteJSON(w, item);
    w.endArray();
}

// ---- decoding -------------------------------------------------------------------------

// Decoding stops at the first member that does not fit; `fail` records it.
class Reader {
public:
    bool failed() const { return error_.has_value(); }
    // Precondition: failed() is true, since it dereferences the stored error.
    Error error() const { return *error_; }

    // Only the first failure is kept and later calls are ignored, so the error names the first
    // member that did not fit.
    void fail(const std::string& path, std::string_view want) {
        if (!error_) error_ = makeError(fmt::format("ombrix: 目录字段 {} 类型错误，应为{}", path, want));
    }

    // A null leaves `out` at its prior value, which for a fresh record is the default. Any
    // non-string type fails.
    void text(const boost::json::value& v, const std::string& path, std::string& out) {
        if (v.is_null()) return;
        if (!v.is_string()) return fail(path, "字符串");
        out = std::string(v.get_string());
    }

    // A uint64 here is a non-negative number above the int64 range, for example
    // 9223372036854775808, and gets its own message. Doubles such as 1.0 and all other types fail
    // as "integer".
    void integer(const boost::json::value& v, const std::string& path, std::int64_t& out) {
        if (v.is_null()) return;
        if (v.is_int64()) {
            out = v.get_int64();
            return;
        }
        if (v.is_uint64()) return fail(path, "64 位整数（数值超出范围）");
        fail(path, "整数");
    }

    void boolean(const boost::json::value& v, const std::string& path, bool& out) {
        if (v.is_null()) return;
        if (!v.is_bool()) return fail(path, "布尔值");
        out = v.get_bool();
    }

    // `out` is reset first, so null decodes as an unset list. A bad element returns with `out`
    // still unset and discards the items read so far. Element paths look like
    // "models[2].types[0]".
    void strings(const boost::json::value& v, const std::string& path, List<std::string>& out) {
        out.reset();
        if (v.is_null()) return;
        if (!v.is_array()) return fail(path, "字符串列表");
        std::vector<std::string> items;
        std::size_t i = 0;
        for (const auto& e : v.get_array()) {
            std::string s;
            text(e, fmt::format("{}[{}]", path, i++), s);
            if (failed()) return;
            items.push_back(std::move(s));
        }
        out = std::move(items);
    }

    // Same shape as strings(): reset, null left unset, and the first failing element leaves the
    // list unset. Each element goes through the record() overload for T, starting from a
    // value-initialised T.
    template <class T>
    void records(const boost::json::value& v, const std::string& path, List<T>& out) {
        out.reset();
        if (v.is_null()) return;
        if (!v.is_array()) return fail(path, "对象列表");
        std::vector<T> items;
        std::size_t i = 0;
        for (const auto& e : v.get_array()) {
            T item{};
            record(e, fmt::format("{}[{}]", path, i++), item);
            if (failed()) return;
            items.push_back(std::move(item));
        }
        out = std::move(items);
    }

    void record(const boost::json::value& v, const std::string& path, Provider& p) {
        // Keys not listed are skipped, and a member whose key is absent keeps its default.
        forEachMember(v, path, [&](std::string_view k, const boost::json::value& m, const std::string& at) {
            if (k == "id") text(m, at, p.ID);
            else if (k == "name") text(m, at, p.Name);
            else if (k == "kind") text(m, at, p.Kind);
            else if (k == "base_url") text(m, at, p.BaseURL);
            else if (k == "signup_url") text(m, at, p.SignupURL);
            else if (k == "home_url") text(m, at, p.HomeURL);
            else if (k == "notes") text(m, at, p.Notes);
            else if (k == "sort") integer(m, at, p.Sort);
        });
    }

    void record(const boost::json::value& v, const std::string& path, Endpoint& e) {
        forEachMember(v, path, [&](std::string_view k, const boost::json::value& m, const std::string& at) {
            if (k == "provider_id") text(m, at, e.ProviderID);
            else if (k == "upstream_model") text(m, at, e.UpstreamModel);
            else if (k == "rpm") integer(m, at, e.RPM);
            else if (k == "rpd") integer(m, at, e.RPD);
            else if (k == "tpm") integer(m, at, e.TPM);
            else if (k == "free_budget") text(m, at, e.FreeBudget);
            else if (k == "notes") text(m, at, e.Notes);
            else if (k == "enabled") boolean(m, at, e.Enabled);
        });
    }

    void record(const boost::json::value& v, const std::string& path, Model& md) {
        forEachMember(v, path, [&](std::string_view k, const boost::json::value& m, const std::string& at) {
            if (k == "id") text(m, at, md.ID);
            else if (k == "slug") text(m, at, md.Slug);
            else if (k == "display_name") text(m, at, md.DisplayName);
            else if (k == "maker") text(m, at, md.Maker);
            else if (k == "types") strings(m, at, md.Types);
            else if (k == "capabilities") strings(m, at, md.Capabilities);
            else if (k == "context_window") integer(m, at, md.ContextWindow);
            else if (k == "max_output") integer(m, at, md.MaxOutput);
            else if (k == "notes") text(m, at, md.Notes);
            else if (k == "endpoints") records(m, at, md.Endpoints);
        });
    }

    void record(const boost::json::value& v, const std::string& path, Catalog& c) {
        // signature and pubkey are read here although CanonicalJSON leaves them out, so they
        // survive a round trip through ToJSON without entering the signed digest.
        forEachMember(v, path, [&](std::string_view k, const boost::json::value& m, const std::string& at) {
            if (k == "version") integer(m, at, c.Version);
            else if (k == "generated_at") integer(m, at, c.GeneratedAt);
            else if (k == "signature") text(m, at, c.Signature);
            else if (k == "pubkey") text(m, at, c.PubKey);
            else if (k == "providers") records(m, at, c.Providers);
            else if (k == "models") records(m, at, c.Models);
        });
    }

private:
    // A null record decodes as the zero record. Member names match exactly; others are skipped.
    template <class F>
    void forEachMember(const boost::json::value& v, const std::string& path, F&& onMember) {
        // A null record decodes as the zero record. Paths join with dots from the top level, whose
        // path is empty: "models" then "models[0].endpoints[1].rpm".
        if (v.is_null()) return;
        if (!v.is_object()) return fail(path, "对象");
        for (const auto& kv : v.get_object()) {
            std::string at = path.empty() ? std::string(kv.key())
                                          : fmt::format("{}.{}", path, std::string_view(kv.key()));
            onMember(kv.key(), kv.value(), at);
            // Iteration stops after the first failing member, so no later member overwrites
            // anything.
            if (failed()) return;
        }
    }

    std::optional<Error> error_;
};

}  // namespace

// These carry Errc codes, so callers can tell a missing signature from a bad one. Verify wraps the
// invalid one with the reason.
Error ErrSignatureInvalid() { return makeError(Errc::signatureInvalid, "ombrix: 目录签名验证失败"); }
Error ErrSignatureMissing() { return makeError(Errc::signatureMissing, "ombrix: 目录缺少签名"); }

void WriteJSON(json::Writer& w, const Provider& p) {
    // Key names and order are fixed. Models and catalogs are written into CanonicalJSON, which is
    // hashed for signing, so changing a key, its order or its type changes every digest and no
    // existing signature would verify.
    w.beginObject();
    w.key("id").value(p.ID);
    w.key("name").value(p.Name);
    w.key("kind").value(p.Kind);
    w.key("base_url").value(p.BaseURL);
    w.key("signup_url").value(p.SignupURL);
    w.key("home_url").value(p.HomeURL);
    w.key("notes").value(p.Notes);
    w.key("sort").value(p.Sort);
    w.endObject();
}

void WriteJSON(json::Writer& w, const Endpoint& e) {
    w.beginObject();
    w.key("provider_id").value(e.ProviderID);
    w.key("upstream_model").value(e.UpstreamModel);
    w.key("rpm").value(e.RPM);
    w.key("rpd").value(e.RPD);
    w.key("tpm").value(e.TPM);
    w.key("free_budget").value(e.FreeBudget);
    w.key("notes").value(e.Notes);
    w.key("enabled").value(e.Enabled);
    w.endObject();
}

void WriteJSON(json::Writer& w, const Model& m) {
    w.beginObject();
    w.key("id").value(m.ID);
    w.key("slug").value(m.Slug);
    w.key("display_name").value(m.DisplayName);
    w.key("maker").value(m.Maker);
    w.key("types").value(m.Types);
    w.key("capabilities").value(m.Capabilities);
    w.key("context_window").value(m.ContextWindow);
    w.key("max_output").value(m.MaxOutput);
    w.key("notes").value(m.Notes);
    w.key("endpoints");
    writeList(w, m.Endpoints);
    w.endObject();
}

// Signature and PubKey are omitted, so Sign can set them after hashing without changing the digest
// that Verify recomputes.
std::string CanonicalJSON(const Catalog& c) {
    json::Writer w;
    w.beginObject();
    w.key("version").value(c.Version);
    w.key("generated_at").value(c.GeneratedAt);
    w.key("providers");
    writeList(w, c.Providers);
    w.key("models");
    writeList(w, c.Models);
    w.endObject();
    return w.take();
}

std::string ToJSON(const Catalog& c) {
    json::Writer w;
    w.beginObject();
    w.key("version").value(c.Version);
    w.key("generated_at").value(c.GeneratedAt);
    w.key("signature").value(c.Signature);
    w.key("pubkey").value(c.PubKey);
    w.key("providers");
    writeList(w, c.Providers);
    w.key("models");
    writeList(w, c.Models);
    w.endObject();
    return w.take();
}

Result<Catalog> Decode(std::string_view text) {
    // Nesting is capped at 64 levels. Invalid UTF-8 is accepted rather than refused.
    boost::json::parse_options opt;
    opt.max_depth = 64;
    opt.allow_invalid_utf8 = true;  // kept as bytes; the writer turns them into \ufffd
    boost::json::stream_parser parser({}, opt);
    boost::system::error_code ec;
    parser.write_some(text.data(), text.size(), ec);
    // For input "42", write_some cannot tell the number has ended, so finish() is what completes
    // it. For an object the parser is already done and finish is skipped.
    if (!ec && !parser.done()) parser.finish(ec);  // a bare number ends only at the end of input
    if (ec) return makeError(fmt::format("ombrix: 目录不是有效的 JSON: {}", ec.message()));
    auto value = parser.release();
    // Valid JSON that is an array, string or number is still refused, because records are read
    // only from an object.
    if (!value.is_object()) return makeError("ombrix: 目录 JSON 顶层应为对象");
    Catalog c;
    Reader reader;
    reader.record(value, "", c);
    if (reader.failed()) return reader.error();
    return c;
}

// The signature covers this 32-byte SHA-256 digest of the canonical bytes, not the JSON text
// itself.
std::array<unsigned char, 32> Catalog::SignPayload() const { return crypto::sha256(CanonicalJSON(*this)); }

// In libsodium's 64-byte secret key layout, the last 32 bytes are the public key. That is why
// PubKey is the hex of privateKey[32..64) and needs no separate derivation. The signature is
// stored as base64.
void Catalog::Sign(std::span<const unsigned char, 64> privateKey) {
    ensureSodium();
    auto digest = SignPayload();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest.data(), digest.size(), privateKey.data());
    Signature = crypto::toBase64(sig, sizeof sig);
    PubKey = crypto::toHex(privateKey.data() + 32, 32);
}

// A non-empty pubKeyHex takes precedence over the embedded PubKey. Checks run in order: a missing
// signature, then a key that is not 32 bytes of hex, then a signature that is not base64, then one
// that is not 64 bytes. Only after all of these is the digest verified.
Result<void> Catalog::Verify(std::string_view pubKeyHex) const {
    if (Signature.empty()) return ErrSignatureMissing();
    std::string_view keyText = pubKeyHex.empty() ? std::string_view(PubKey) : pubKeyHex;
    auto key = crypto::fromHex(keyText);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return wrap("%w: 公钥格式非法", ErrSignatureInvalid());
    auto sig = crypto::fromBase64(Signature);
    if (!sig) return wrap("%w: 签名格式非法", ErrSignatureInvalid());
    if (sig->size() != crypto_sign_BYTES) return ErrSignatureInvalid();
    ensureSodium();
    auto digest = SignPayload();
    if (crypto_sign_verify_detached(sig->data(), digest.data(), digest.size(), key->data()) != 0) {
        return ErrSignatureInvalid();
    }
    return {};
}

// Both values are taken as seconds. Example: hours 24 gives a threshold of 86400, so a catalog
// generated 90000 s ago is stale. A GeneratedAt in the future gives a negative age and is never
// stale. A negative `hours` makes even a fresh catalog stale.
bool Catalog::Stale(std::int64_t hours) const {
    // Wide arithmetic: neither the age nor hours × 3600 may overflow for any input.
    __int128 age = static_cast<__int128>(clock::now()) - GeneratedAt;
    return age > static_cast<__int128>(hours) * 3600;
}

// A random 32-byte seed yields the keypair. The separate public key buffer is discarded because
// the same bytes sit in the secret key's second half. The seed is wiped once used.
PrivateKey GenerateKey() {
    ensureSodium();
    auto seed = crypto::randomBytes(crypto_sign_SEEDBYTES);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    PrivateKey sk{};
    crypto_sign_seed_keypair(pk, sk.data(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    return sk;
}

}  // namespace ombrix::catalog
