// The public site and the visit log through the real route table against a real MariaDB:
// pages, titles and canonical addresses, the listing and model pages, the public JSON,
// page-view recording with the visitor cookie, and the administrators' traffic figures.
#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "hub/handlers.hpp"
#include "hub/site.hpp"
#include "hub/stats.hpp"
#include "hub/templates.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

std::string titleOf(const std::string& html) {
    std::smatch m;
    static const std::regex re("<title>([^<]*)</title>");
    return std::regex_search(html, m, re) ? m[1].str() : std::string("(none)");
}

std::string canonicalOf(const std::string& html) {
    std::smatch m;
    static const std::regex re(R"re(<link rel="canonical" href="([^"]*)")re");
    return std::regex_search(html, m, re) ? m[1].str() : std::string("(none)");
}

// 2025-06-14 12:00 local time.
std::int64_t fixedNoon() {
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 5;
    tm.tm_mday = 14;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&tm));
}

}  // namespace

class Site : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
        auto set = LoadTemplates(std::string(OMBRIX_SOURCE_DIR) + "/web/templates");
        ASSERT_TRUE(set) << set.error().text;
        templates_ = std::move(*set);
        templates_->makerImgDir = std::string(OMBRIX_SOURCE_DIR) + "/web/img/makers";
        resetPruneClockForTesting();
        serveUnder("");
    }
    void TearDown() override {
        clock::setNowForTesting({});
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    void serveUnder(std::string base) {
        server_ = std::make_unique<Server>();
        server_->db = db_;
        server_->base = std::move(base);
        routes_ = std::make_unique<net::Routes>();
        RegisterRoutes(*server_, *routes_, templates_.get());
    }

    void exec(const std::string& sql, const Params& params = {}) {
        auto r = db_->exec(Ctx::background(), sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    void provider(const std::string& id, int sort, int enabled = 1, int verified = 0) {
        exec(
            "INSERT INTO ox_providers (id, name, kind, signup_url, sort, enabled, verified) VALUES (?, ?, 'openai', ?, "
            "?, ?, ?)",
            {id, "Provider " + id, "https://" + id + ".example/keys", sort, enabled, verified});
    }
    void model(const std::string& id, const std::string& maker, std::int64_t context,
               const std::string& types = R"(["chat"])", int enabled = 1) {
        exec(
            "INSERT INTO ox_models (id, slug, display_name, maker, types, capabilities, context_window, max_output, "
            "notes, "
            "enabled) VALUES (?, ?, ?, ?, ?, '[\"tools\"]', ?, 4096, 'notes of the model', ?)",
            {id, id, "Model " + id, maker, types, context, enabled});
    }
    void endpoint(const std::string& modelId, const std::string& providerId, int rpm = 0, int enabled = 1) {
        exec(
            "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model, rpm, rpd, tpm, free_budget, enabled) "
            "VALUES (?, ?, ?, ?, 100, 5000, 'free tier', ?)",
            {modelId, providerId, "up-" + modelId, rpm, enabled});
    }

    Reply get(const std::string& path, std::vector<net::Header> headers = {}) {
        bool hasHost = false;
        for (const auto& h : headers) hasHost = hasHost || h.name == "Host";
        if (!hasHost) headers.push_back({"Host", "hub.test:8400"});
        return call(*routes_, "GET", server_->base + path, std::move(headers));
    }
    // Counts the log after the queued views are written.
    std::int64_t visits(const std::string& where = "1=1") {
        visitQueueOf(*server_).flush();
        return countQuery(*db_, "SELECT COUNT(*) FROM ox_visit_log WHERE " + where);
    }

    // The log as it is, without writing the queue first.
    std::int64_t visitsNow() { return countQuery(*db_, "SELECT COUNT(*) FROM ox_visit_log"); }

    std::unique_ptr<Templates> templates_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<net::Routes> routes_;
};

TEST_F(Site, EveryPageWithItsTitleAndType) {
    provider("p1", 1);
    model("alpha", "qwen", 131072);
    endpoint("alpha", "p1", 10);

    struct Case {
        const char* path;
        int status;
        const char* title;
    };
    const Case cases[] = {
        {"/", 200, "Ombrix — The free LLM API. Every model. Live."},
        {"/models", 200, "Model Catalog — Ombrix"},
        {"/model/alpha", 200, "Model alpha — Free on Ombrix"},
        {"/model/nope", 404, "Page Not Found — Ombrix"},
        {"/faq", 200, "FAQ — Ombrix"},
        {"/about", 200, "About — Ombrix"},
        {"/terms", 200, "Terms of Service — Ombrix"},
        {"/privacy", 200, "Privacy Policy — Ombrix"},
        {"/admin/", 200, "管理后台 — Ombrix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        // The canonical address comes from Host and X-Forwarded-Proto.
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["vary"], "Host, X-Forwarded-Proto");
        EXPECT_EQ(titleOf(r.body), c.title);
        EXPECT_NE(r.body.find("</html>"), std::string::npos);
    }
    auto modelPage = get("/model/alpha");
    EXPECT_NE(
        modelPage.body.find(
            R"(<meta name="description" content="Model alpha — free via 1 provider(s), 131072 context. One Ombrix key, every free model.">)"),
        std::string::npos);
    EXPECT_EQ(canonicalOf(modelPage.body), "http://hub.test:8400/model/alpha");
    EXPECT_EQ(canonicalOf(get("/model/nope").body), "http://hub.test:8400/404");
    // A path that matches no route gets the framework's plain 404, not the page.
    auto unrouted = get("/nothing-here");
    EXPECT_EQ(unrouted.status, 404);
    EXPECT_EQ(unrouted.body.find("<html"), std::string::npos);
}

TEST_F(Site, CanonicalAddressAndHostChecks) {
    serveUnder("/ombrix");
    struct Case {
        const char* name;
        std::vector<net::Header> headers;
        int status;
        const char* canonical;
    };
    const Case cases[] = {
        {"behind a TLS proxy",
         {{"Host", "hub.example.com"}, {"X-Forwarded-Proto", "https"}},
         200,
         "https://hub.example.com/ombrix/models"},
        {"plain connection", {{"Host", "hub.example.com:8400"}}, 200, "http://hub.example.com:8400/ombrix/models"},
        {"proto other than http(s) counts as absent",
         {{"Host", "[::1]:8400"}, {"X-Forwarded-Proto", "javascript"}},
         200,
         "http://[::1]:8400/ombrix/models"},
        {"host with markup", {{"Host", "x\"><script>"}}, 400, "(none)"},
        {"host with shell syntax", {{"Host", "$(id).example.com"}}, 400, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get("/models", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(canonicalOf(r.body), c.canonical);
        EXPECT_EQ(r.headers["cache-control"], "no-store");
        EXPECT_EQ(r.headers["vary"], "Host, X-Forwarded-Proto");
        if (c.status == 400) EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
    // Links of the pages stay below the base path; the route without it does not exist.
    auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(href="/ombrix/models")"), std::string::npos);
    EXPECT_EQ(call(*routes_, "GET", "/models", {{"Host", "hub.test"}}).status, 404);
}

TEST_F(Site, ListingOrderFeaturedAndApi) {
    provider("p1", 1);
    provider("p2", 2);
    provider("p3", 3);
    provider("off", 0, /*enabled=*/0);
    // Twelve listed models: chat models of descending context, one with equal context and
    // more providers, and an embeddings model with the largest context.
    model("embed", "bge", 9000000, R"(["embedding"])");
    endpoint("embed", "p1", 5);
    for (int i = 0; i < 9; ++i) {
        const std::string id = "chat" + std::to_string(i);
        model(id, i < 4 ? "qwen" : "meta", 1000000 - i * 1000);
        endpoint(id, "p1", 1);
    }
    model("tie-b", "meta", 500);
    endpoint("tie-b", "p2");
    model("tie-a", "meta", 500);
    endpoint("tie-a", "p1");
    endpoint("tie-a", "p3");  // more providers: before tie-b despite the id
    // Not listed: disabled model, endpoint only at a disabled provider, no enabled endpoint.
    model("hidden", "qwen", 2000000, R"(["chat"])", /*enabled=*/0);
    endpoint("hidden", "p1", 7);
    model("stranded", "qwen", 3000000);
    endpoint("stranded", "off", 11);
    model("idle", "qwen", 4000000);
    endpoint("idle", "p1", 13, /*enabled=*/0);

    auto api = get("/api/models");
    ASSERT_EQ(api.status, 200);
    EXPECT_EQ(api.headers["content-type"], "application/json; charset=utf-8");
    auto doc = json::parseObject(api.body);
    ASSERT_TRUE(doc) << api.body;
    const auto& models = doc->at("models").as_array();
    std::vector<std::string> order;
    int featured = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i].as_object();
        order.emplace_back(m.at("id").as_string());
        EXPECT_EQ(m.at("featured").as_bool(), i < 10) << i;
        featured += m.at("featured").as_bool() ? 1 : 0;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"chat0", "chat1", "chat2", "chat3", "chat4", "chat5", "chat6", "chat7",
                                               "chat8", "tie-a", "tie-b", "embed"}));
    EXPECT_EQ(featured, 10);
    EXPECT_EQ(json::write(models[9].at("provider_ids")), R"(["p1","p3"])");
    EXPECT_EQ(models[9].at("providers").as_int64(), 2);
    // Keys: models, then stats; stats as /api/stats gives them.
    EXPECT_EQ(api.body.find("{\"models\":["), 0u);
    auto stats = get("/api/stats");
    EXPECT_NE(api.body.find(",\"stats\":" + stats.body + "}"), std::string::npos);
    // Figures: enabled rows; endpoints only where model and provider are enabled; the
    // estimate ignores the model's flag and rpm of 0 but not a disabled endpoint's model.
    auto s = json::parseObject(stats.body);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at("models").as_int64(), 14);  // all but "hidden"
    EXPECT_EQ(s->at("providers").as_int64(), 3);
    EXPECT_EQ(s->at("endpoints").as_int64(), 13);
    EXPECT_EQ(s->at("month_tokens").as_int64(), (5 + 9 * 1 + 7) * 43200);
    EXPECT_EQ(s->at("human_tokens").as_string(), "90.7W");
    EXPECT_EQ(s->at("version").as_int64(), 0);
    EXPECT_EQ(s->at("published_at").as_int64(), 0);

    // The home page shows the ten featured models.
    auto home = get("/");
    EXPECT_EQ(occurrences(home.body, "class=\"card model-card\""), 10u);
    EXPECT_NE(home.body.find("/model/tie-a"), std::string::npos);
    EXPECT_EQ(home.body.find("/model/tie-b"), std::string::npos);
    EXPECT_EQ(home.body.find("/model/embed"), std::string::npos);
}

TEST_F(Site, EmptyListingAndUnreadableLists) {
    auto empty = get("/api/models");
    EXPECT_EQ(empty.body.find("{\"models\":null,\"stats\":{"), 0u) << empty.body;
    EXPECT_NE(empty.body.find("\"human_tokens\":\"—\""), std::string::npos);
    // The rows below stand for edits through this hub, which show at once.
    siteCacheOf(*server_).invalidate();

    provider("p1", 1);
    model("a", "qwen", 3, "");
    model("b", "qwen", 2, "not json");
    model("c", "qwen", 1, "[]");
    for (const char* m : {"a", "b", "c"}) endpoint(m, "p1");
    auto r = get("/api/models");
    auto doc = json::parseObject(r.body);
    ASSERT_TRUE(doc);
    const auto& models = doc->at("models").as_array();
    ASSERT_EQ(models.size(), 3u);
    EXPECT_TRUE(models[0].at("types").is_null());
    EXPECT_TRUE(models[1].at("types").is_null());
    EXPECT_EQ(json::write(models[2].at("types")), "[]");
}

TEST_F(Site, ModelPageEndpointsRelatedAndMissingModels) {
    provider("zeta", 1, 1, /*verified=*/1);
    provider("alpha", 1);  // same sort: provider id decides
    provider("late", 5, 1, 1);
    provider("off", 0, 0, 1);
    model("main", "qwen", 100000);
    endpoint("main", "late", 30);
    endpoint("main", "zeta", 10);
    endpoint("main", "alpha", 20);
    endpoint("main", "off", 40);
    for (int i = 0; i < 6; ++i) {
        model("q" + std::to_string(i), "qwen", 5000 - i);
        endpoint("q" + std::to_string(i), "alpha");
    }
    model("lonely", "meta", 1);  // enabled, no endpoint: a page, but in no list
    model("gone", "qwen", 1, R"(["chat"])", /*enabled=*/0);
    endpoint("gone", "alpha");

    auto page = get("/model/main");
    ASSERT_EQ(page.status, 200);
    const auto& b = page.body;
    auto alphaAt = b.find("Provider alpha"), zetaAt = b.find("Provider zeta"), lateAt = b.find("Provider late");
    ASSERT_NE(alphaAt, std::string::npos);
    EXPECT_LT(alphaAt, zetaAt);
    EXPECT_LT(zetaAt, lateAt);
    EXPECT_EQ(b.find("Provider off"), std::string::npos);
    EXPECT_EQ(occurrences(b, "✓ Verified"), 2u);  // zeta and late
    EXPECT_NE(b.find("https://zeta.example/keys"), std::string::npos);
    EXPECT_NE(b.find("<code>up-main</code>"), std::string::npos);
    // Related: the first four of the maker's listed models, never the model itself.
    for (int i = 0; i < 4; ++i) EXPECT_NE(b.find("/model/q" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_EQ(b.find("/model/q4\""), std::string::npos);
    EXPECT_EQ(b.find(R"(href="/model/main")"), std::string::npos);

    // A stored address of another scheme is shown as no link at all.
    exec("UPDATE ox_providers SET signup_url = 'javascript:alert(1)' WHERE id = 'late'");
    exec("UPDATE ox_providers SET signup_url = 'data:text/html,x' WHERE id = 'alpha'");
    serveUnder("");  // a fresh hub reads the rows as they are now
    const auto unsafe = get("/model/main");
    ASSERT_EQ(unsafe.status, 200);
    EXPECT_EQ(unsafe.body.find("javascript:"), std::string::npos);
    EXPECT_EQ(unsafe.body.find("data:text"), std::string::npos);
    EXPECT_EQ(occurrences(unsafe.body, "Get a key ↗"), 1u) << "only zeta's https address is a link";

    auto lonely = get("/model/lonely");
    EXPECT_EQ(lonely.status, 200);
    EXPECT_NE(lonely.body.find("Model lonely — free via 0 provider(s), 1 context."), std::string::npos);
    EXPECT_EQ(get("/api/models").body.find("lonely"), std::string::npos);

    for (const char* missing : {"/model/gone", "/model/unknown-slug"}) {
        SCOPED_TRACE(missing);
        auto r = get(missing);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(titleOf(r.body), "Page Not Found — Ombrix");
    }
}

TEST_F(Site, PageViewsAreRecordedWithTheVisitorCookie) {
    clock::setNowForTesting([] { return fixedNoon(); });
    provider("p1", 1);
    model("m", "qwen", 10);
    endpoint("m", "p1");

    auto first = get("/", {{"Referer", "https://www.example.org:8443/blog/post?x=1"}});
    ASSERT_EQ(first.status, 200);
    const std::string cookie = first.headers["set-cookie"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cookie, m, std::regex("ox_uid=([0-9a-f]{32}); Path=/; Max-Age=31536000; HttpOnly")))
        << cookie;
    const std::string uid = m[1];
    visitQueueOf(*server_).flush();
    auto row = db_->queryRow(Ctx::background(), "SELECT day, path, uid, ref FROM ox_visit_log");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), "2025-06-14");
    EXPECT_EQ((*row)->text(1), "/");
    EXPECT_EQ((*row)->text(2), uid);
    EXPECT_EQ((*row)->text(3), "www.example.org:8443");

    auto again = get("/models", {{"Cookie", "theme=dark; ox_uid=" + uid}, {"Referer", "/models"}});
    EXPECT_EQ(again.headers.count("set-cookie"), 0u);
    EXPECT_EQ(visits("uid = '" + uid + "' AND path = '/models' AND ref = ''"), 1);

    auto emptyCookie = get("/faq", {{"Cookie", "ox_uid="}});
    ASSERT_EQ(emptyCookie.headers.count("set-cookie"), 1u);
    EXPECT_EQ(emptyCookie.headers["set-cookie"].find("ox_uid=" + uid), std::string::npos);

    // Not counted: other methods, excluded prefixes, files; counted: a 404 model page.
    const std::int64_t before = visits();
    EXPECT_EQ(call(*routes_, "POST", "/admin/api/login", {{"Host", "hub.test"}}, "not json").status, 400);
    call(*routes_, "HEAD", "/assets/img/favicon.svg", {{"Host", "hub.test"}});
    for (const char* path : {"/assets/img/favicon.svg", "/api/models", "/api/stats", "/admin/", "/favicon.ico"}) {
        get(path);
    }
    EXPECT_EQ(visits(), before);
    EXPECT_EQ(get("/model/no-such-model").status, 404);
    EXPECT_EQ(visits("path = '/model/no-such-model'"), 1);

    const std::string longSlug(200, 'x');
    get("/model/" + longSlug);
    EXPECT_EQ(visits("path = '" + ("/model/" + longSlug).substr(0, 128) + "'"), 1);
}

TEST_F(Site, BasePathViewsAreRecordedWithoutIt) {
    serveUnder("/ombrix");
    auto redirect = get("");  // "/ombrix" itself
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers["location"], "/ombrix/");
    EXPECT_EQ(visits(), 0);
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(get("/about").status, 200);
    EXPECT_EQ(visits("path = '/'"), 1);
    EXPECT_EQ(visits("path = '/about'"), 1);
}

TEST_F(Site, TrafficFiguresWindowsAndPruning) {
    const std::int64_t now = fixedNoon();
    clock::setNowForTesting([now] { return now; });
    auto day = [now](int back) { return localDay(now, -back); };
    struct Row {
        int back;
        const char* path;
        const char* uid;
        const char* ref;
    };
    const Row rows[] = {
        {0, "/", "u1", "a.example"},    {0, "/", "u1", ""},
        {0, "/faq", "u2", "b.example"}, {1, "/", "u3", "a.example"},
        {6, "/models", "u4", ""},       {7, "/models", "u5", "a.example"},
        {29, "/about", "u6", ""},       {30, "/old", "u7", "c.example"},
        {100, "/ancient", "u8", ""},    {89, "/kept", "u9", ""},
    };
    for (const auto& r : rows) {
        exec("INSERT INTO ox_visit_log (day, path, uid, ref) VALUES (?, ?, ?, ?)", {day(r.back), r.path, r.uid, r.ref});
    }

    EXPECT_EQ(call(*routes_, "GET", "/admin/api/stats", {{"Host", "hub.test"}}).status, 401);
    const std::string token = openSession();
    auto read = [&] { return call(*routes_, "GET", "/admin/api/stats", {{"X-Ombrix-Admin", token}}); };
    auto r = read();
    ASSERT_EQ(r.status, 200);
    auto doc = json::parseObject(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_TRUE(doc->at("ok").as_bool());
    const auto& s = doc->at("stats").as_object();
    EXPECT_EQ(s.at("today_pv").as_int64(), 3);
    EXPECT_EQ(s.at("today_uv").as_int64(), 2);
    EXPECT_EQ(s.at("yesterday_pv").as_int64(), 1);
    EXPECT_EQ(s.at("week_pv").as_int64(), 5);
    EXPECT_EQ(s.at("week_uv").as_int64(), 4);
    EXPECT_EQ(s.at("month_pv").as_int64(), 7);
    EXPECT_EQ(s.at("total_pv").as_int64(), 10);
    const auto& days = s.at("days").as_array();
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.front().at("day").as_string(), day(29));
    EXPECT_EQ(days.front().at("pv").as_int64(), 1);
    EXPECT_EQ(days[1].at("pv").as_int64(), 0);  // a date without rows
    EXPECT_EQ(days[1].at("uv").as_int64(), 0);
    EXPECT_EQ(days.back().at("day").as_string(), day(0));
    EXPECT_EQ(days.back().at("pv").as_int64(), 3);
    EXPECT_EQ(days.back().at("uv").as_int64(), 2);
    EXPECT_EQ(json::write(s.at("top").as_array().front()), R"({"path":"/","pv":3})");
    EXPECT_EQ(s.at("top").as_array().size(), 4u);  // /, /models, /faq, /about
    EXPECT_EQ(json::write(s.at("refs")), R"([{"pv":3,"ref":"a.example"},{"pv":1,"ref":"b.example"}])");
    // Keys in byte order.
    EXPECT_EQ(r.body.find(R"({"ok":true,"stats":{"days":[)"), 0u);

    // A recorded view prunes rows older than 90 days.
    get("/");
    EXPECT_EQ(visits("path = '/ancient'"), 0);
    EXPECT_EQ(visits("path = '/kept'"), 1);
    EXPECT_EQ(json::parseObject(read().body)->at("stats").at("today_pv").as_int64(), 4);

    // An empty log: zeros and 30 dates ending today.
    exec("DELETE FROM ox_visit_log");
    auto none = json::parseObject(read().body);
    ASSERT_TRUE(none);
    const auto& z = none->at("stats").as_object();
    EXPECT_EQ(z.at("today_pv").as_int64(), 0);
    EXPECT_EQ(z.at("today_uv").as_int64(), 0);
    EXPECT_EQ(z.at("days").as_array().size(), 30u);
    EXPECT_EQ(z.at("days").as_array().back().at("day").as_string(), day(0));
    EXPECT_EQ(json::write(z.at("top")), "[]");
}

// The public figures and pages come from a snapshot of the store. Within its interval the
// snapshot and the pages made from it answer without the store; another hub's publish or
// a change of the rows shows once the interval has passed; an edit through this hub's
// admin API shows at once.
TEST_F(Site, SnapshotKeptWithinItsIntervalAndReadAgainAfterIt) {
    provider("p1", 1);
    model("alpha", "qwen", 1000);
    endpoint("alpha", "p1", 10);
    auto figures = [&] {
        auto doc = json::parseObject(get("/api/stats").body);
        return doc ? std::pair{doc->at("version").as_int64(), doc->at("models").as_int64()} : std::pair{-1L, -1L};
    };
    auto publishElsewhere = [&](int version) {
        exec("INSERT INTO ox_catalog_versions (version, published_at) VALUES (?, 1700000000)", {version});
    };

    // A long interval: nothing is read again while it runs.
    server_->siteCache = std::make_shared<SiteCache>(std::chrono::hours(1));
    const std::string home = get("/").body;
    const std::string modelPage = get("/model/alpha").body;
    EXPECT_EQ(figures(), std::pair(0L, 1L));
    publishElsewhere(7);
    model("beta", "qwen", 500);
    endpoint("beta", "p1", 10);
    exec("UPDATE ox_models SET display_name = 'Renamed' WHERE id = 'alpha'");
    EXPECT_EQ(figures(), std::pair(0L, 1L));
    EXPECT_EQ(get("/").body, home);
    EXPECT_EQ(get("/model/alpha").body, modelPage);
    // A model added since the snapshot has its page from the store already.
    EXPECT_EQ(titleOf(get("/model/beta").body), "Model beta — Free on Ombrix");
    // Another address is another page, from the same snapshot.
    EXPECT_EQ(canonicalOf(get("/", {{"Host", "other.test"}}).body), "http://other.test/");

    // An edit through the admin API: the next view reads the store.
    const std::string token = openSession();
    auto saved = call(*routes_, "POST", "/admin/api/providers", {{"X-Ombrix-Admin", token}},
                      R"({"id":"p2","name":"Two"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(figures(), std::pair(7L, 2L));
    EXPECT_EQ(titleOf(get("/model/alpha").body), "Renamed — Free on Ombrix");
    EXPECT_NE(get("/").body, home);

    // A short interval: a publish elsewhere shows within it.
    server_->siteCache = std::make_shared<SiteCache>(std::chrono::milliseconds(100));
    EXPECT_EQ(figures().first, 7);
    publishElsewhere(8);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = figures().first == 8 && get("/").body.find(">v8<") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << get("/").body.substr(0, 400);
}

// Views go to the store through the queue: by count, by time and on stop, exactly once
// each; the administrators' figures show a view once its batch is written.
TEST_F(Site, VisitQueueWritesByCountByTimeAndOnStop) {
    // Today's rows: older ones would go with the prune that follows a write.
    const std::string today = localDay(clock::now());
    auto row = [&today](int i) { return VisitRow{today, "/q" + std::to_string(i), "u", ""}; };
    auto waitForVisits = [&](std::int64_t want) {
        for (int i = 0; i < 200 && visitsNow() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return visitsNow();
    };
    {
        // By count: three wait (the time limit is far off), the fourth sends all four.
        VisitQueue q(db_, {.flushEvery = std::chrono::hours(1), .flushAt = 4});
        for (int i = 0; i < 3; ++i) q.add(row(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(visitsNow(), 0);
        EXPECT_EQ(q.batches(), 0u);
        q.add(row(3));
        EXPECT_EQ(waitForVisits(4), 4);
        q.flush();  // the writer has counted its batch (nothing was left to write)
        EXPECT_EQ(q.batches(), 1u);
    }
    exec("DELETE FROM ox_visit_log");
    {
        // By time: two rows, far below the count, go once the oldest has waited its time.
        VisitQueue q(db_, {.flushEvery = std::chrono::milliseconds(50), .flushAt = 1000});
        q.add(row(0));
        q.add(row(1));
        EXPECT_EQ(waitForVisits(2), 2);
        q.flush();
        EXPECT_EQ(q.batches(), 1u);
    }
    exec("DELETE FROM ox_visit_log");
    {
        // On stop: everything queued, in statements of up to 256 rows; a view after the stop
        // is written by its caller.
        VisitQueue q(db_, {.flushEvery = std::chrono::hours(1), .flushAt = 100000});
        for (int i = 0; i < 300; ++i) q.add(row(i));
        EXPECT_EQ(visitsNow(), 0);
        q.stop();
        EXPECT_EQ(visitsNow(), 300);
        EXPECT_EQ(countQuery(*db_, "SELECT COUNT(DISTINCT path) FROM ox_visit_log"), 300);
        q.add(row(300));
        EXPECT_EQ(visitsNow(), 301);
    }
    exec("DELETE FROM ox_visit_log");

    // Through the site: a view reaches the administrators' figures within the interval.
    server_->visitQueue = std::make_shared<VisitQueue>(db_,
                                                       VisitQueueOptions{.flushEvery = std::chrono::milliseconds(50)});
    const std::string token = openSession();
    auto todayPv = [&] {
        auto doc = json::parseObject(call(*routes_, "GET", "/admin/api/stats", {{"X-Ombrix-Admin", token}}).body);
        return doc ? doc->at("stats").at("today_pv").as_int64() : -1;
    };
    EXPECT_EQ(todayPv(), 0);
    EXPECT_EQ(get("/").status, 200);
    std::int64_t shown = 0;
    for (int i = 0; i < 200 && shown != 1; ++i) {
        shown = todayPv();
        if (shown != 1) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(shown, 1);
}

// One row the store cannot take (a path that is not UTF-8, a visitor id past its column)
// makes it refuse the whole statement; the rest of the batch is still written, once each.
TEST_F(Site, VisitQueueKeepsTheRowsAroundOneTheStoreRefuses) {
    const std::string today = localDay(clock::now());
    VisitQueue q(db_, {.flushEvery = std::chrono::hours(1), .flushAt = 100000});
    for (int i = 0; i < 10; ++i) {
        VisitRow row{today, "/ok" + std::to_string(i), "u" + std::to_string(i), "ref.example"};
        if (i == 3) row.path = "/bad\xff\xfe";
        if (i == 6) row.uid = std::string(41, 'a');
        q.add(std::move(row));
    }
    q.flush();
    EXPECT_EQ(q.batches(), 1u);
    auto kept = db_->query(Ctx::background(), "SELECT path, uid, ref FROM ox_visit_log ORDER BY path");
    ASSERT_TRUE(kept) << kept.error().text;
    std::vector<std::string> got;
    for (const auto& r : *kept) got.push_back(r.text(0) + " " + r.text(1) + " " + r.text(2));
    EXPECT_EQ(got, (std::vector<std::string>{"/ok0 u0 ref.example", "/ok1 u1 ref.example", "/ok2 u2 ref.example",
                                             "/ok4 u4 ref.example", "/ok5 u5 ref.example", "/ok7 u7 ref.example",
                                             "/ok8 u8 ref.example", "/ok9 u9 ref.example"}));

    // A batch of nothing but such rows writes nothing, and the queue goes on.
    q.add(VisitRow{today, "/bad\xc3", "u", ""});
    q.flush();
    q.add(VisitRow{today, "/after", "u", ""});
    q.stop();
    EXPECT_EQ(visitsNow(), 9);
}
