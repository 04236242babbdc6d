/*
 * Tests the catalog document's canonical JSON, Ed25519 signing and verification, decoding,
 * staleness and key generation. Most signing tests sign a document built by trickyCatalog with a
 * key from a fixed seed. They then check that Verify accepts it unchanged and rejects it once any
 * signed member changes. The canonical form leaves out signature and pubkey, and SignPayload is
 * the SHA-256 of those canonical bytes. Decoding must keep an absent list apart from an empty one,
 * because the two give different canonical bytes.
 */
#include "catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace ombrix::catalog {
namespace {

// Deterministic key pair from a one-byte seed pattern.
PrivateKey keyFromSeed(unsigned char fill) {
    // Every byte of the seed is `fill`, so for example 0x11 yields the same key pair on every run;
    // libsodium writes the 64-byte secret key as the seed followed by the public key.
    std::array<unsigned char, 32> seed;
    seed.fill(fill);
    unsigned char pk[32];
    PrivateKey sk{};
    crypto_sign_seed_keypair(pk, sk.data(), seed.data());
    return sk;
}

// Bytes 32 to 63 of a libsodium secret key are the public key, so this gives 64 hex digits.
std::string publicHex(const PrivateKey& sk) { return crypto::toHex(sk.data() + 32, 32); }

// Used to show that Verify accepts the public key hex in upper case as well.
std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// A document whose strings exercise every escaping rule of the writer.
Catalog trickyCatalog() {
    // Covers markup characters, tabs and newlines, an embedded NUL (the explicit length 11 keeps
    // it), control bytes, line and paragraph separators, CJK text and a negative sort.
    // Capabilities is an empty list while the second model's Types is absent, so both list states
    // are signed.
    Catalog c;
    c.Version = 202401150003;
    c.GeneratedAt = 1705300000;
    c.Providers = std::vector<Provider>{
        {"p1", "Provider <One> & \"Co\"", "openai", "https://api.example.test/v1", "", "", "tab\there\nnew line", 1},
        {"p2", "第二家 \xe2\x80\xa8 sep \xe2\x80\xa9", "gemini", "https://g.example.test", "s", "h",
         std::string("nul\0ctl\x01\x1f\x7f/", 11), -5},
    };
    Model m;
    m.ID = "model-a";
    m.Slug = "model-a";
    m.DisplayName = "Model A — 模型";
    m.Maker = "google";
    m.Types = std::vector<std::string>{"chat", "<embeddings>"};
    m.Capabilities = std::vector<std::string>{};
    m.ContextWindow = 1048576;
    m.MaxOutput = 8192;
    m.Notes = "back\\slash \b\f\r";
    m.Endpoints = std::vector<Endpoint>{
        {"p1", "up/a", 30, 1000, 60000, "100万 tokens/天 & more", "", true},
        {"p2", "up-b", 0, 0, 0, "", "n", true},
    };
    Model bare;
    bare.ID = "bare";
    bare.Endpoints = std::vector<Endpoint>{};
    c.Models = std::vector<Model>{m, bare};
    return c;
}

// Resets the injected clock after each test so a faked time cannot leak into later tests.
class FixedClock : public ::testing::Test {
protected:
    void TearDown() override { clock::setNowForTesting({}); }
};

// The canonical text has no whitespace, writes members in fixed order and drops signature and
// pubkey even when they are set.
TEST(CatalogCanonical, ExampleBytes) {
    Catalog c;
    c.Version = 7;
    c.GeneratedAt = 1700000000;
    c.Signature = "ignored";
    c.PubKey = "ignored";
    c.Providers = std::vector<Provider>{{"a", "A", "openai", "", "", "", "", 0}};
    c.Models = std::vector<Model>{};
    const std::string want =
        R"({"version":7,"generated_at":1700000000,"providers":[{"id":"a","name":"A","kind":"openai","base_url":"","signup_url":"","home_url":"","notes":"","sort":0}],"models":[]})";
    EXPECT_EQ(CanonicalJSON(c), want);
    EXPECT_EQ(c.SignPayload(), crypto::sha256(want));
}

// An absent list is written as null, never as []; ToJSON puts signature and pubkey right after
// generated_at.
TEST(CatalogCanonical, EveryMemberInFieldOrder) {
    Catalog c;
    c.Version = -1;
    Model m;
    m.ID = "x";
    m.Types = std::vector<std::string>{"chat"};
    m.Endpoints = std::vector<Endpoint>{{"p", "u", 1, 2, 3, "f", "n", true}};
    c.Models = std::vector<Model>{m};
    EXPECT_EQ(CanonicalJSON(c),
              R"({"version":-1,"generated_at":0,"providers":null,"models":[{"id":"x","slug":"","display_name":"",)"
              R"("maker":"","types":["chat"],"capabilities":null,"context_window":0,"max_output":0,"notes":"",)"
              R"("endpoints":[{"provider_id":"p","upstream_model":"u","rpm":1,"rpd":2,"tpm":3,"free_budget":"f",)"
              R"("notes":"n","enabled":true}]}]})");
    c.Signature = "c2ln";
    c.PubKey = "ab";
    // Dropping Endpoints shows that an absent nested list is also written as null in the wire
    // form.
    c.Models->front().Endpoints.reset();
    EXPECT_EQ(ToJSON(c),
              R"({"version":-1,"generated_at":0,"signature":"c2ln","pubkey":"ab","providers":null,"models":[{"id":"x",)"
              R"("slug":"","display_name":"","maker":"","types":["chat"],"capabilities":null,"context_window":0,)"
              R"("max_output":0,"notes":"","endpoints":null}]})");
}

TEST(CatalogSignature, SignSerialiseDecodeVerify) {
    auto sk = keyFromSeed(0x11);
    Catalog c = trickyCatalog();
    c.Sign(sk);
    // A 64-byte Ed25519 signature in padded base64 is 88 characters; Verify("") checks against the
    // document's own pubkey.
    EXPECT_EQ(c.Signature.size(), 88u);
    EXPECT_EQ(c.PubKey, publicHex(sk));
    EXPECT_TRUE(c.Verify(""));

    std::string wire = ToJSON(c);
    EXPECT_EQ(wire.find('<'), std::string::npos);
    EXPECT_NE(wire.find(R"(\u003cOne\u003e \u0026 \"Co\")"), std::string::npos);
    EXPECT_NE(wire.find(R"(\u2028 sep \u2029)"), std::string::npos);
    EXPECT_NE(wire.find("nul\\u0000ctl\\u0001\\u001f\x7f/"), std::string::npos);

    // The decoded document equals the signed one and re-encodes to identical bytes, so the
    // signature survives a round trip.
    auto back = Decode(wire);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, c);
    EXPECT_TRUE(back->Verify(""));
    EXPECT_TRUE(back->Verify(publicHex(sk)));
    EXPECT_TRUE(back->Verify(upper(publicHex(sk))));
    EXPECT_EQ(ToJSON(*back), wire);
}

// null and [] give different canonical bytes, so each must decode back to the same state it was
// signed in.
TEST(CatalogSignature, AbsentAndEmptyListsSignDifferently) {
    auto sk = keyFromSeed(0x22);
    Catalog absent = trickyCatalog();
    (*absent.Models)[0].Types.reset();
    Catalog empty = trickyCatalog();
    (*empty.Models)[0].Types = std::vector<std::string>{};
    EXPECT_NE(CanonicalJSON(absent), CanonicalJSON(empty));

    for (Catalog* c : {&absent, &empty}) {
        c->Sign(sk);
        auto back = Decode(ToJSON(*c));
        ASSERT_TRUE(back);
        EXPECT_EQ((*back->Models)[0].Types, (*c->Models)[0].Types);
        EXPECT_TRUE(back->Verify(""));
    }
    // A reader that turned null into [] (or the reverse) would break the signature.
    Catalog swapped = *Decode(ToJSON(absent));
    (*swapped.Models)[0].Types = std::vector<std::string>{};
    EXPECT_TRUE(swapped.Verify("").error().is(Errc::signatureInvalid));

    // A missing member reads as absent, like null.
    auto missing = Decode(R"({"providers":[],"models":[{"id":"m"}]})");
    ASSERT_TRUE(missing);
    EXPECT_FALSE((*missing->Models)[0].Types);
    EXPECT_FALSE((*missing->Models)[0].Endpoints);
    EXPECT_TRUE(missing->Providers && missing->Providers->empty());
}

// Each case copies the signed document, makes one change and verifies with the caller's key.
// Replacing the embedded PubKey still verifies because the caller's key takes precedence over it.
TEST(CatalogSignature, TamperingBreaksVerification) {
    auto sk = keyFromSeed(0x33);
    const std::string pub = publicHex(sk);
    Catalog signedDoc = trickyCatalog();
    signedDoc.Sign(sk);

    struct Case {
        const char* name;
        std::function<void(Catalog&)> change;
        bool stillValid;
    };
    const Case cases[] = {
        {"version", [](Catalog& c) { c.Version++; }, false},
        {"generated_at", [](Catalog& c) { c.GeneratedAt--; }, false},
        {"provider text", [](Catalog& c) { (*c.Providers)[1].BaseURL += "/"; }, false},
        {"provider sort", [](Catalog& c) { (*c.Providers)[0].Sort = 2; }, false},
        {"provider removed", [](Catalog& c) { c.Providers->pop_back(); }, false},
        {"model capability added", [](Catalog& c) { (*c.Models)[0].Capabilities->push_back("tools"); }, false},
        {"endpoint rpm", [](Catalog& c) { (*(*c.Models)[0].Endpoints)[0].RPM = 31; }, false},
        {"endpoint enabled", [](Catalog& c) { (*(*c.Models)[0].Endpoints)[1].Enabled = false; }, false},
        {"models absent", [](Catalog& c) { c.Models.reset(); }, false},
        {"own pubkey changed, caller key given", [](Catalog& c) { c.PubKey = publicHex(keyFromSeed(0x44)); }, true},
        {"no change", [](Catalog&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog doc = signedDoc;
        c.change(doc);
        auto r = doc.Verify(pub);
        if (c.stillValid) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(Errc::signatureInvalid));
        EXPECT_EQ(r.error().text, "ombrix: 目录签名验证失败");
    }

    // Members outside the record are not signed and do not matter.
    std::string wire = ToJSON(signedDoc);
    wire.insert(1, R"("extra":{"x":[1,2]},"mirror":"https://m.example.test",)");
    auto back = Decode(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Verify(pub));
}

// Signing again replaces both signature and pubkey, so the first key no longer verifies.
TEST(CatalogSignature, KeyChoice) {
    auto first = keyFromSeed(0x55);
    auto second = keyFromSeed(0x66);
    Catalog doc = trickyCatalog();
    doc.Sign(first);
    doc.Sign(second);  // re-signed: the document now carries the second key
    EXPECT_EQ(doc.PubKey, publicHex(second));
    EXPECT_TRUE(doc.Verify(""));
    EXPECT_TRUE(doc.Verify(publicHex(first)).error().is(Errc::signatureInvalid));
    EXPECT_TRUE(doc.Verify(publicHex(second)));
}

// The cases pin the order and wording of format checks. An empty signature is reported before a
// bad key. The key must be exactly 64 hex digits. The signature must be padded base64 that decodes
// to 64 bytes. Each copy must be unchanged after Verify.
TEST(CatalogSignature, FormatErrors) {
    auto sk = keyFromSeed(0x77);
    const std::string pub = publicHex(sk);
    Catalog doc = trickyCatalog();
    doc.Sign(sk);
    // 63 zero bytes encode to valid base64 of the wrong decoded length, which yields the bare
    // failure message without a format suffix.
    std::array<unsigned char, 63> short63{};
    const std::string sig63 = crypto::toBase64(short63.data(), short63.size());

    struct Case {
        const char* name;
        std::string signature;
        std::string key;
        Errc code;
        const char* text;
    };
    const std::string keyErr = "ombrix: 目录签名验证失败: 公钥格式非法";
    const std::string sigErr = "ombrix: 目录签名验证失败: 签名格式非法";
    const Case cases[] = {
        {"missing signature wins over a bad key", "", "zz", Errc::signatureMissing, "ombrix: 目录缺少签名"},
        {"62 hex digits", doc.Signature, pub.substr(0, 62), Errc::signatureInvalid, keyErr.c_str()},
        {"63 hex digits", doc.Signature, pub.substr(0, 63), Errc::signatureInvalid, keyErr.c_str()},
        {"66 hex digits", doc.Signature, pub + "00", Errc::signatureInvalid, keyErr.c_str()},
        {"non-hex digit", doc.Signature, "g" + pub.substr(1), Errc::signatureInvalid, keyErr.c_str()},
        {"signature not base64", "!!!" + doc.Signature.substr(3), pub, Errc::signatureInvalid, sigErr.c_str()},
        {"signature without padding", doc.Signature.substr(0, 86), pub, Errc::signatureInvalid, sigErr.c_str()},
        {"signature of 63 bytes", sig63, pub, Errc::signatureInvalid, "ombrix: 目录签名验证失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog d = doc;
        d.Signature = c.signature;
        auto r = d.Verify(c.key);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.code));
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(d, [&] {
            Catalog e = doc;
            e.Signature = c.signature;
            return e;
        }());
    }

    // The document's own key is checked the same way when the caller passes none.
    Catalog bad = doc;
    bad.PubKey = "abc";
    EXPECT_EQ(bad.Verify("").error().text, keyErr);
}

// The writer replaces the stray 0xff with U+FFFD, but the signature covered the original byte, so
// the decoded document can never verify.
TEST(CatalogSignature, InvalidUtf8NeverVerifiesAfterTransport) {
    auto sk = keyFromSeed(0x88);
    Catalog doc = trickyCatalog();
    (*doc.Providers)[0].Notes = "bad \xff byte";
    doc.Sign(sk);
    std::string wire = ToJSON(doc);
    EXPECT_NE(wire.find(R"(bad \ufffd byte)"), std::string::npos);
    auto back = Decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back->Providers)[0].Notes, "bad \xef\xbf\xbd byte");
    EXPECT_TRUE(back->Verify("").error().is(Errc::signatureInvalid));
}

// Every message starts with "ombrix: " and names the path of the offending member, such as
// models[1].endpoints[0].enabled. A value one past INT64_MAX (9223372036854775808) and a fraction
// are both type errors.
TEST(CatalogDecode, Errors) {
    struct Case {
        const char* name;
        const char* text;
        const char* wantText;  // substring of the message
    };
    const Case cases[] = {
        {"not json", "{\"version\":", "不是有效的 JSON"},
        {"empty input", "", "不是有效的 JSON"},
        {"array at top", "[1]", "顶层应为对象"},
        {"version as text", R"({"version":"7"})", "version 类型错误，应为整数"},
        {"fractional number", R"({"generated_at":1.5})", "generated_at 类型错误，应为整数"},
        {"integer too large", R"({"version":9223372036854775808})", "version 类型错误"},
        {"providers as object", R"({"providers":{}})", "providers 类型错误，应为对象列表"},
        {"provider not object", R"({"providers":[3]})", "providers[0] 类型错误，应为对象"},
        {"sort as bool", R"({"providers":[{"sort":true}]})", "providers[0].sort 类型错误，应为整数"},
        {"types element", R"({"models":[{"types":["chat",1]}]})", "models[0].types[1] 类型错误，应为字符串"},
        {"endpoint enabled", R"({"models":[{"id":"m"},{"endpoints":[{"enabled":"yes"}]}]})",
         "models[1].endpoints[0].enabled 类型错误，应为布尔值"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.rfind("ombrix: ", 0), 0u) << r.error().text;
        EXPECT_NE(r.error().text.find(c.wantText), std::string::npos) << r.error().text;
    }
}

// Member names are case-sensitive, so "Version" is ignored. A null scalar keeps its default, a
// null list element becomes a default Endpoint, and text after the first value is ignored.
TEST(CatalogDecode, LenientWhereTheWireIs) {
    // Unknown members, nulls for scalars, trailing data after the first value.
    auto r = Decode(
        R"({"version":9,"Version":1,"signature":null,"future":[{"a":1}],)"
        R"("models":[{"id":"m","context_window":-3,"endpoints":[null,{"rpm":5,"x":1}]}]} trailing garbage)");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Version, 9);
    EXPECT_EQ(r->Signature, "");
    EXPECT_FALSE(r->Providers);
    const Model& m = r->Models->at(0);
    EXPECT_EQ(m.ContextWindow, -3);
    ASSERT_EQ(m.Endpoints->size(), 2u);
    EXPECT_EQ(m.Endpoints->at(0), Endpoint{});
    EXPECT_EQ(m.Endpoints->at(1).RPM, 5);
    // With a duplicate member, the last value wins.
    auto last = Decode(R"({"version":1,"version":2})");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Version, 2);
}

// With hours 12 the limit is 12 × 3600 = 43200 seconds, so 43200 seconds after GeneratedAt is
// fresh and 43201 is stale. A document dated in the future is fresh, INT64_MAX hours never goes
// stale and INT64_MIN hours always does.
TEST_F(FixedClock, StaleBoundary) {
    Catalog c;
    c.GeneratedAt = 1700000000;
    struct Case {
        std::int64_t now;
        std::int64_t hours;
        bool want;
    };
    const Case cases[] = {
        {1700000000 + 43200, 12, false}, {1700000000 + 43201, 12, true},
        {1700000000 - 10, 0, false},  // generated in the future
        {1700000001, 0, true},           {1700000000 + 43201, INT64_MAX, false},
        {1700000000, INT64_MIN, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "now=" << tc.now << " hours=" << tc.hours);
        clock::setNowForTesting([t = tc.now] { return t; });
        EXPECT_EQ(c.Stale(tc.hours), tc.want);
    }
}

TEST(CatalogKeys, GeneratedKeySignsAndCarriesItsPublicHalf) {
    // Two calls must differ; the first 32 bytes act as the seed, and deriving from them must
    // reproduce the stored public half.
    PrivateKey a = GenerateKey();
    PrivateKey b = GenerateKey();
    EXPECT_NE(a, b);
    // The second half is the public key derived from the seed.
    unsigned char pk[32];
    unsigned char sk[64];
    crypto_sign_seed_keypair(pk, sk, a.data());
    EXPECT_EQ(crypto::toHex(pk, 32), publicHex(a));

    Catalog doc = trickyCatalog();
    doc.Sign(a);
    EXPECT_TRUE(doc.Verify(publicHex(a)));
    EXPECT_FALSE(doc.Verify(publicHex(b)));
}

}  // namespace
}  // namespace ombrix::catalog
