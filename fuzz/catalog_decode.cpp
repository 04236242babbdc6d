// Catalog documents as they arrive from a hub: decoding never throws; a decoded catalog
// written out and decoded again is the same catalog with the same canonical bytes; Verify
// never throws and accepts exactly what was signed, including after that round trip.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/catalog.hpp"
#include "fuzz_check.hpp"

namespace {

using ombrix::fuzz::check;
namespace catalog = ombrix::catalog;

// A fixed key: runs must be repeatable, and the key's secrecy does not matter here.
const catalog::PrivateKey& fixedKey() {
    static const catalog::PrivateKey key = [] {
        catalog::PrivateKey k{};
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        if (sodium_init() < 0 || crypto_sign_seed_keypair(pk, k.data(), seed) != 0) std::abort();
        return k;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ombrix::Result<catalog::Catalog> decoded = ombrix::makeError("unset");
    try {
        decoded = catalog::Decode(text);
    } catch (...) {
        ombrix::fuzz::fail("Decode threw");
    }
    if (!decoded) {
        check(!decoded.error().text.empty(), "decode error without a message");
        return 0;
    }
    const catalog::Catalog& c = *decoded;

    const std::string doc = catalog::ToJSON(c);
    const std::string canonical = catalog::CanonicalJSON(c);
    check(ombrix::fuzz::strictParse(canonical).has_value(), "canonical bytes are not strict JSON", canonical);
    check(ombrix::fuzz::strictParse(doc).has_value(), "document is not strict JSON", doc);

    auto again = catalog::Decode(doc);
    check(again.has_value(), "written document does not decode", doc);
    // Broken bytes arrive escaped as \ufffd and are written back as a raw U+FFFD.
    check(catalog::CanonicalJSON(*again) == ombrix::fuzz::rawReplacementChars(canonical),
          "canonical bytes change through a round trip", doc);
    check(catalog::ToJSON(*again) == ombrix::fuzz::rawReplacementChars(doc), "document changes through a round trip",
          doc);

    // Verifying what arrived: never throws, and an unsigned document is refused.
    try {
        auto v = c.Verify("");
        if (c.Signature.empty()) check(!v, "unsigned catalog verified");
        auto w = c.Verify(c.PubKey);
        check(v.has_value() == w.has_value(), "explicit key differs from the embedded one");
    } catch (...) {
        ombrix::fuzz::fail("Verify threw");
    }

    // Signing what arrived once its texts are valid UTF-8 (a hub signs only such texts; one
    // with broken bytes is documented never to verify): the signature holds after a write
    // and decode, and fails once the version changes.
    catalog::Catalog signedCopy = *again;
    signedCopy.Sign(fixedKey());
    auto ok = signedCopy.Verify("");
    check(ok.has_value(), "own signature refused", ok ? "" : ok.error().text);
    auto back = catalog::Decode(catalog::ToJSON(signedCopy));
    check(back.has_value(), "signed document does not decode");
    auto okBack = back->Verify(signedCopy.PubKey);
    check(okBack.has_value(), "signature lost through a round trip", catalog::ToJSON(signedCopy));
    back->Version += 1;
    check(!back->Verify(signedCopy.PubKey), "changed catalog still verifies");
    return 0;
}
