// The real executable killed outright (SIGKILL) while it applies a large signed catalog and
// while it relays bursts of requests: after every kill the store passes SQLite's integrity
// check, holds exactly the old or the new catalog, and the router starts again and serves.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <random>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <SQLiteCpp/Transaction.h>

#include "catalog/catalog.hpp"
#include "router/state/router_state.hpp"
#include "router_fixture.hpp"
#include "support/child_process.hpp"
#include "support/mock_upstream.hpp"

namespace ombrix::testing {

constexpr auto kFlushInterval = router::RouterState::kFlushInterval;
namespace {

using namespace std::chrono_literals;

// A router process started by this test; its standard error goes to a file, standard output
// (one access line per request) to /dev/null so that it never blocks on a full pipe. Killed
// outright (SIGKILL) when the test leaves it running.
ChildProcess::Options routerProcess(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), OMBRIX_BINARY);
    return {.argv = std::move(args),
            .cwd = dir,
            .streams = ChildProcess::Streams::errToFile,
            .errFile = dir + "/stderr.log",
            .ending = ChildProcess::Ending::kill,
            .waitLimit = 20s};
}

// Resident memory of a running process in KiB, from /proc; 0 when unknown.
long rssKiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

constexpr int kProviders = 20;
constexpr int kModels = 2500;

// Two catalogs over the same ids that differ in every row they write, so that a store
// holding part of each is told apart from both.
catalog::Catalog bigCatalog(std::int64_t version, const std::string& tag, const std::string& upstreamBase) {
    catalog::Catalog c;
    c.Version = version;
    c.GeneratedAt = 1700000000;
    std::vector<catalog::Provider> providers;
    for (int p = 0; p < kProviders; ++p) {
        providers.push_back(
            {fmt::format("p{}", p), fmt::format("Provider {} {}", p, tag), "openai", upstreamBase, "", "", tag, p});
    }
    std::vector<catalog::Model> models;
    const int shift = tag == "A" ? 0 : 7;
    for (int m = 0; m < kModels; ++m) {
        catalog::Model mo{fmt::format("m{}", m),
                          fmt::format("m{}", m),
                          fmt::format("Model {} {}", m, tag),
                          "maker",
                          std::vector<std::string>{"chat"},
                          std::vector<std::string>{},
                          8192,
                          1024,
                          tag,
                          {}};
        std::vector<catalog::Endpoint> eps;
        for (int k = 0; k < 3; ++k) {
            eps.push_back({fmt::format("p{}", (m + k * 5 + shift) % kProviders), fmt::format("up-{}-{}-{}", m, k, tag),
                           0, 0, 0, "", "", true});
        }
        mo.Endpoints = eps;
        models.push_back(std::move(mo));
    }
    c.Providers = providers;
    c.Models = models;
    return c;
}

// What the catalog tables and the version setting hold, as comparable text rows.
struct CatalogState {
    std::set<std::string> providers, models, endpoints;
    std::string version;
    bool operator==(const CatalogState&) const = default;
};

CatalogState expected(const catalog::Catalog& c) {
    CatalogState s;
    for (const auto& p : *c.Providers) s.providers.insert(p.ID + "|" + p.Name + "|" + p.Notes);
    for (const auto& m : *c.Models) {
        s.models.insert(m.ID + "|" + m.DisplayName + "|" + m.Notes);
        for (const auto& e : *m.Endpoints) s.endpoints.insert(m.ID + "|" + e.ProviderID + "|" + e.UpstreamModel);
    }
    s.version = std::to_string(c.Version);
    return s;
}

struct StoreCheck {
    std::string integrity;
    CatalogState state;
};

// True when some connection holds the store's write lock, i.e. a write transaction is open.
// Probed with BEGIN IMMEDIATE and no busy wait; a probe that gets the lock lets go at once.
bool writeLockHeld(SQLite::Database& db) {
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
        return e.getErrorCode() == SQLITE_BUSY;
    }
    db.exec("ROLLBACK");
    return false;
}

StoreCheck readStore(const std::string& path) {
    StoreCheck out;
    SQLite::Database db(path, SQLite::OPEN_READWRITE);  // read-write: a crashed WAL is recovered on open
    out.integrity = db.execAndGet("PRAGMA integrity_check").getString();
    auto rows = [&db](const char* sql, std::set<std::string>& into) {
        SQLite::Statement q(db, sql);
        while (q.executeStep()) into.insert(q.getColumn(0).getString());
    };
    rows("SELECT id || '|' || name || '|' || notes FROM rt_providers", out.state.providers);
    rows("SELECT id || '|' || display_name || '|' || notes FROM rt_models", out.state.models);
    rows("SELECT model_id || '|' || provider_id || '|' || upstream_model FROM rt_endpoints", out.state.endpoints);
    SQLite::Statement v(db, "SELECT v FROM rt_settings WHERE k = 'catalog_version'");
    if (v.executeStep()) out.state.version = v.getColumn(0).getString();
    return out;
}

std::string describe(const CatalogState& s) {
    return fmt::format("version '{}', {} providers, {} models, {} endpoints", s.version, s.providers.size(),
                       s.models.size(), s.endpoints.size());
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        upstream.setHandler([](const Recorded& r) {
            if (r.body.find("\"stream\":true") != std::string::npos) {
                return Reply::events(
                    {R"({"id":"x","choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":null}]})",
                     R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
                    "\n");
            }
            return Reply::json(200, R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                                    R"("finish_reason":"stop"}]})");
        });
        docs[0] = bigCatalog(2026121600001, "A", upstream.baseURL());
        docs[1] = bigCatalog(2026121600002, "B", upstream.baseURL());
        for (auto& d : docs) {
            d.Sign(key);
            bodies.push_back(catalog::ToJSON(d));
            states.push_back(expected(d));
        }
        hub.setHandler([this](const Recorded& r) {
            if (r.target != "/api/catalog") return Reply::text(404, "no");
            return Reply::json(200, bodies[serving.load()]);
        });
        dbPath = dir.path() + "/router.db";
    }
    // The mock hub's handler reads `bodies`, which is destroyed before the mocks are: stop
    // their threads first.
    void TearDown() override {
        hub.stop();
        upstream.stop();
    }

    std::unique_ptr<ChildProcess> start() {
        return std::make_unique<ChildProcess>(
            routerProcess(dir.path(), {"router", "-addr", "127.0.0.1:0", "-db", dbPath, "-open=false", "-hub",
                                       hub.baseURL(), "-pubkey", docs[0].PubKey, "-sync", "1"}));
    }
    // Waits for the router's start line and takes its address from it.
    bool listening(ChildProcess& r) {
        const int port = portOf(r.waitForLine("Ombrix Router 已启动："));
        addr = "127.0.0.1:" + std::to_string(port);
        return port > 0;
    }
    std::size_t catalogFetches() {
        const auto seen = hub.requests();
        return static_cast<std::size_t>(
            std::count_if(seen.begin(), seen.end(), [](const Recorded& r) { return r.target == "/api/catalog"; }));
    }
    std::string url(const std::string& path) const { return "http://" + addr + path; }

    // The store after a kill: intact, and holding one of `allowed` (by index into states).
    // Gives the index it holds, or -1.
    int checkStore(std::initializer_list<int> allowed) {
        auto got = readStore(dbPath);
        EXPECT_EQ(got.integrity, "ok");
        for (int i : allowed) {
            if (i >= 0 && got.state == states[i]) return i;
            if (i < 0 && got.state == CatalogState{}) return -1;
        }
        ADD_FAILURE() << "the catalog tables hold neither catalog: " << describe(got.state);
        return -2;
    }

    // The day's request count over all providers and the newest log row's id, in one read.
    struct Bookkeeping {
        std::int64_t requests = 0;
        std::int64_t lastLogId = 0;
    };
    Bookkeeping bookkeeping() {
        SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
        db.exec("PRAGMA busy_timeout = 5000");
        SQLite::Transaction read(db);
        return {db.execAndGet("SELECT COALESCE(SUM(requests), 0) FROM rt_daily_usage").getInt64(),
                db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM rt_logs").getInt64()};
    }

    std::string unifiedKey() {
        SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT v FROM rt_settings WHERE k = 'unified_key'").getString();
    }

    HttpResult chat(const std::string& k, bool stream) {
        return httpCall({"POST",
                         url("/v1/chat/completions"),
                         stream ? R"({"model":"m1","stream":true})" : R"({"model":"m1"})",
                         {"Authorization: Bearer " + k, "Content-Type: application/json"},
                         5000});
    }

    TempDir dir;
    std::string dbPath, addr;
    MockUpstream upstream;
    MockUpstream hub;
    catalog::PrivateKey key = catalog::GenerateKey();
    catalog::Catalog docs[2];
    std::vector<std::string> bodies;
    std::vector<CatalogState> states;
    std::atomic<int> serving{0};
    std::mt19937 rng{20261216};  // fixed: the same kill points on every run
};

TEST_F(CrashTest, KilledDuringCatalogApplyAndRelayBursts) {
    constexpr int kKills = 20;

    // First start: catalog A applied whole. Its timing aims the kills below.
    int held = -1;
    std::chrono::milliseconds applyWindow{};
    {
        auto r = start();
        ASSERT_TRUE(listening(*r)) << r->err();
        const auto listening = std::chrono::steady_clock::now();
        ASSERT_TRUE(r->waitFor("[SYNC] 已应用目录 v2026121600001", 60s)) << r->err();
        applyWindow = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            listening);
        r->kill();
        held = checkStore({0});
        ASSERT_EQ(held, 0);
    }
    // Provider keys, so that chat requests have candidates; a sync keeps them.
    {
        SQLite::Database db(dbPath, SQLite::OPEN_READWRITE);
        for (int p = 0; p < kProviders; ++p) {
            db.exec(fmt::format(
                "INSERT OR REPLACE INTO rt_provider_keys(provider_id,api_key,updated_at) VALUES('p{}','k{}',0)", p, p));
        }
    }
    const std::string k = unifiedKey();

    // Kills while the other catalog is being fetched and applied: first at random points of
    // the measured window, then, until enough kills have landed inside the apply's
    // transaction, each as soon as the transaction is seen open (bounded in rounds).
    // A kill counts as inside when the fetched document's transaction held the store's write
    // lock right before the kill and the store still holds the old catalog after it.
    constexpr int kInsideWanted = 3, kMaxApplyRounds = 2 * kKills;
    int changed = 0, inside = 0, applyRounds = 0;
    // Fetching and checking the document come first, so the kills lean to the window's end.
    const int window = static_cast<int>(applyWindow.count());
    std::uniform_int_distribution<int> during(window * 2 / 5, window * 8 / 5 + 1);
    for (int round = 0; round < kMaxApplyRounds && (round < kKills || inside < kInsideWanted); ++round) {
        SCOPED_TRACE(fmt::format("apply kill {}", round));
        const bool aimed = round >= kKills;
        const int next = 1 - held;
        serving = next;
        const std::size_t fetchedBefore = catalogFetches();
        auto r = start();
        ASSERT_TRUE(listening(*r)) << r->err();
        bool locked = false;
        {
            SQLite::Database probe(dbPath, SQLite::OPEN_READWRITE);
            if (aimed) {
                const auto end = std::chrono::steady_clock::now() + 20s;
                while (!(locked = writeLockHeld(probe)) && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(during(rng)));
                locked = writeLockHeld(probe);
            }
            r->kill();
        }
        ++applyRounds;
        const int now = checkStore({held, next});
        ASSERT_GE(now, 0);
        changed += now != held;
        inside += locked && now == held && catalogFetches() > fetchedBefore;
        held = now;
    }
    EXPECT_GE(inside, kInsideWanted) << "kills that landed inside the catalog apply, of " << applyRounds;

    // Kills in the middle of bursts of relayed requests (JSON and streams).
    long idleRss = 0, burstRss = 0;
    std::uniform_int_distribution<int> burstFor(20, 300);
    // Each burst is killed only once this many requests have been answered and the first
    // answer is older than the margin within which a kill may lose it, and then at a random
    // point: a burst killed earlier would have nothing that must survive, and its check could
    // not fail.
    constexpr int kServedBeforeKill = 5;
    // Answers older than this at the kill must be in the store: one flush interval, with room
    // for a slow commit on a loaded machine.
    constexpr auto kMayLose = kFlushInterval + 1750ms;
    int served = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE(fmt::format("burst kill {}", round));
        serving = held;
        auto r = start();
        ASSERT_TRUE(listening(*r)) << r->err();
        // The restarted router serves at once.
        auto first = chat(k, round % 2 == 1);
        ASSERT_EQ(first.status, 200) << first.body << first.error;
        if (round == 0) {
            ASSERT_TRUE(r->waitFor("[SYNC] 已应用目录", 60s));
            idleRss = rssKiB(r->pid());
        }
        const Bookkeeping before = bookkeeping();
        std::atomic<bool> stop{false};
        std::atomic<int> ok{0};
        std::mutex answeredMutex;
        std::vector<std::chrono::steady_clock::time_point> answered;
        std::vector<std::thread> senders;
        for (int t = 0; t < 6; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 2000 && !stop; ++i) {
                    if (chat(k, (t + i) % 3 == 0).status != 200) continue;
                    ++ok;
                    std::lock_guard lock(answeredMutex);
                    answered.push_back(std::chrono::steady_clock::now());
                }
            });
        }
        auto settled = [&] {
            if (ok < kServedBeforeKill) return false;
            std::lock_guard lock(answeredMutex);
            return !answered.empty() && answered.front() < std::chrono::steady_clock::now() - kMayLose;
        };
        const auto servedBy = std::chrono::steady_clock::now() + 60s;
        while (!settled() && std::chrono::steady_clock::now() < servedBy) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(settled()) << "no answer older than " << kMayLose.count() << " ms within 60 s; " << ok.load()
                               << " answered";
        std::this_thread::sleep_for(std::chrono::milliseconds(burstFor(rng)));
        burstRss = std::max(burstRss, rssKiB(r->pid()));
        const auto killedAt = std::chrono::steady_clock::now();
        r->kill();
        stop = true;
        for (auto& s : senders) s.join();
        EXPECT_GE(ok.load(), kServedBeforeKill) << "requests answered in this burst";
        // Counts and log rows are written behind in the same entry: a kill loses both or
        // neither, and loses only what was answered within the last flush interval (with room
        // for a slow commit on a loaded machine).
        const Bookkeeping after = bookkeeping();
        const auto logged = after.lastLogId - before.lastLogId;
        EXPECT_EQ(after.requests - before.requests, logged) << "window counts and log rows apart";
        const auto settledBy = killedAt - kMayLose;
        const auto mustHave = std::count_if(answered.begin(), answered.end(), [&](auto t) { return t < settledBy; });
        EXPECT_GE(mustHave, 1) << "the kill came before any answer had to be in the store";
        EXPECT_GE(logged, mustHave) << "answered more than a flush interval before the kill, but lost";
        served += ok;
        const int now = checkStore({held});
        ASSERT_EQ(now, held);
        SQLite::Database db(dbPath, SQLite::OPEN_READONLY);
        EXPECT_LE(db.execAndGet("SELECT COUNT(*) FROM rt_logs").getInt64(), 500);
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM rt_logs WHERE status NOT IN (200, 499)").getInt64(), 0);
    }

    // A last, clean run: the store still opens, the catalog serves, and the router stops normally.
    auto r = start();
    ASSERT_TRUE(listening(*r)) << r->err();
    EXPECT_EQ(chat(k, false).status, 200);
    EXPECT_EQ(chat(k, true).status, 200);
    EXPECT_EQ(r->terminate(20s), 0) << r->err();
    EXPECT_GE(checkStore({held}), 0);

    // Memory under load stays within a generous bound of the idle figure.
    EXPECT_GT(idleRss, 0);
    EXPECT_LE(burstRss, idleRss + 128 * 1024) << "idle " << idleRss << " KiB";
    std::cout << fmt::format(
        "[ crash ] {} kills while a catalog was fetched and applied ({} inside the apply's "
        "transaction, {} left the new catalog), {} during bursts ({} requests answered); apply "
        "window {} ms; RSS idle {} KiB, under load {} KiB\n",
        applyRounds, inside, changed, kKills, served, applyWindow.count(), idleRss, burstRss);
}

}  // namespace
}  // namespace ombrix::testing
