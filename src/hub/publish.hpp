// Catalog publishing and serving: the hub's signing key pair, version numbers, building the
// document from the enabled rows, signing and recording a version, and the catalog route
// with its one-slot cache.
//
// The store operations block; handlers run them on the pool's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "hub/db.hpp"
#include "hub/handlers.hpp"
#include "net/exchange.hpp"

namespace ombrix::hub {

inline constexpr std::string_view kPubKeySetting = "catalog_pubkey";
inline constexpr std::string_view kPrivKeySetting = "catalog_privkey";
inline constexpr std::string_view kNoPrivateKey = "ombrix hub: 签名私钥不存在（先 EnsureKeys）";
inline constexpr std::string_view kNotPublished = "目录尚未发布";
inline constexpr std::string_view kCatalogCacheControl = "public, max-age=300";
inline constexpr std::int64_t kVersionListLimit = 20;
// How long a publish waits for its turn (this process's, then the database's named lock).
inline constexpr std::int64_t kPublishLockWaitSeconds = 10;
inline constexpr std::string_view kPublishBusy = "另一个目录发布正在进行，请稍后再试";
// Prefix of the refusal when other publishes kept taking the chosen number.
inline constexpr std::string_view kVersionTaken = "目录版本号已被其他发布占用";
inline constexpr int kPublishAttempts = 3;

// ---------------------------------------------------------------- pure pieces

// The local date of `unixSeconds` as eight digits, 20250614.
std::int64_t localDateDigits(std::int64_t unixSeconds);

// The version after `highestFromDate` (the largest stored version not below date × 10000),
// or date × 10000 + 1 when there is none. Numbers only grow: a day past its 9999th publish
// runs into the next date's range, and a clock set back continues from the highest.
std::int64_t nextVersionAfter(std::int64_t dateDigits, std::optional<std::int64_t> highestFromDate);

// A stored types/capabilities text as a list: an array of texts (null elements read as
// ""); nullopt for "", text that is not JSON, JSON null, or anything else.
std::optional<std::vector<std::string>> decodeStoredList(std::string_view text);

// An endpoint row as read for building, with the model it belongs to.
struct EndpointRow {
    std::string modelId;
    catalog::Endpoint endpoint;
};

// The document from rows already selected and ordered: every provider; each endpoint
// appended to the model whose id equals its modelId exactly (others dropped); only
// models that received an endpoint, in the given order. Signature and key left empty.
catalog::Catalog assembleCatalog(std::int64_t version, std::int64_t generatedAt,
                                 std::vector<catalog::Provider> providers, std::vector<catalog::Model> models,
                                 std::vector<EndpointRow> endpoints);

struct CatalogCounts {
    std::int64_t providers = 0;
    std::int64_t models = 0;
    std::int64_t endpoints = 0;  // summed over the models

    bool operator==(const CatalogCounts&) const = default;
};
CatalogCounts countCatalog(const catalog::Catalog& c);

// ---------------------------------------------------------------- store operations

// The signer's public key in hex. The first call on a database generates the pair and
// stores both halves in one transaction; later calls return the stored key unchanged.
Result<std::string> EnsureKeys(const Ctx& ctx, Pool& db);
inline Result<std::string> EnsureKeys(Pool& db) { return EnsureKeys(Ctx::background(), db); }

// The stored private key's bytes. Missing, empty or unreadable: kNoPrivateKey; text that
// is not hex: its own error. The length is checked by the signer (PublishCatalog).
Result<std::vector<unsigned char>> GetPrivateKey(const Ctx& ctx, Pool& db);

// The number for the next publish, from today's local date and the stored versions.
Result<std::int64_t> NextCatalogVersion(const Ctx& ctx, Pool& db);

// The unsigned document of the enabled rows (see assembleCatalog). Providers by sort, id;
// models by context_window descending, id; endpoints by model, then their provider's sort
// and id, so a rebuild reproduces the signed order. Any failed read, a NULL text column
// included, fails the build.
Result<catalog::Catalog> BuildCatalog(const Ctx& ctx, Pool& db, std::int64_t version, std::int64_t generatedAt);

// Keys, then the publish turn (kPublishLockName, waiting at most kPublishLockWaitSeconds:
// Errc::busy with kPublishBusy), next version, build at the current time, sign, record
// the version row with the signed document as served. Publishes of all processes on one
// database server run one at a time; a number taken all the same (hubs on different nodes
// of a cluster) is never overwritten: the publish chooses again, up to kPublishAttempts
// times, then fails with Errc::conflict and kVersionTaken. The first failure ends it; no
// version row is written then.
Result<catalog::Catalog> PublishCatalog(const Ctx& ctx, Pool& db);
// The same on the server's store; on success the new document becomes the cached one, so
// the next catalog request serves the new version.
Result<catalog::Catalog> PublishCatalog(const Ctx& ctx, Server& s);

// A store made before versions kept their document: the latest version gets one, rebuilt
// from the current rows with its number and time and signed as a publish signs (its row's
// signature and counts follow). Gives the version filled, or nullopt when the latest
// version has its document already or nothing is published. Blocks.
Result<std::optional<std::int64_t>> FillLatestDocument(const Ctx& ctx, Pool& db);

// What the catalog route serves without reading the store: the cached document, unless this
// caller is the one of this second to look for a newer version (`read`). Before any look
// has succeeded, nothing is cached and `read` is false for the callers that must read on
// their own.
struct CatalogPick {
    std::shared_ptr<const std::string> text;
    bool read = false;
};
CatalogPick pickCatalog(Server& s);

// Reads the latest version number (one indexed read) and, when it is not the cached one,
// that version's stored document exactly as it was signed, which then becomes the cache.
// Rows edited since are not in it until the next publish. nullptr when nothing is
// published or the latest version has no stored document; the cached document when the
// store cannot be read. `claimed`: the caller won pickCatalog's read and finishes it. Blocks.
std::shared_ptr<const std::string> refreshCatalog(const Ctx& ctx, Server& s, bool claimed);

// Whether the rows now differ from what the latest version signed.
struct PublishState {
    std::int64_t version = 0;  // the latest version; 0 when none
    bool unpublished = true;   // also when nothing (or no document) is published
};
Result<PublishState> ReadPublishState(const Ctx& ctx, Pool& db);

// ---------------------------------------------------------------- handlers

// POST /admin/api/publish: 200 {"endpoints","models","ok","providers","pubkey","version"};
// 503 {"error"} with Retry-After 1 when the publish turn could not be had in time, 409
// {"error"} when the number kept being taken, 500 {"error"} otherwise.
net::awaitable<void> handlePublish(Server& s, net::Exchange& ex);
// GET /admin/api/versions: the 20 highest versions, highest first.
net::awaitable<void> handleVersions(Server& s, net::Exchange& ex);
// GET /admin/api/publish-state: 200 {"unpublished","version"} or 500 {"error"}.
net::awaitable<void> handlePublishState(Server& s, net::Exchange& ex);
// GET /api/catalog: the document with Cache-Control, or 503 {"error":"目录尚未发布"}.
net::awaitable<void> handleCatalog(Server& s, net::Exchange& ex);

}  // namespace ombrix::hub
