// The catalog editing API through the real route table against a real MariaDB: what the
// saves store, the list orders and members, the reference guards on deletes, and store
// refusals.
#include <boost/json.hpp>
#include <atomic>
#include <thread>

#include "hub/handlers.hpp"
#include "hub_fixture.hpp"

using namespace hubtest;

namespace {

// Each test gets a migrated database, a Server bound to it, the hub's route table and an admin
// session whose token every helper request carries.
class Editing : public TestDatabase {
protected:
    void SetUp() override {
        TestDatabase::SetUp();
        // When the base setup skipped the test or failed, db_ cannot be used, so nothing further
        // is built.
        if (IsSkipped() || HasFatalFailure()) return;
        migrate();
        server_ = std::make_unique<Server>();
        server_->db = db_;
        routes_ = std::make_unique<net::Routes>();
        // No templates are passed; these tests only call the admin JSON API.
        RegisterRoutes(*server_, *routes_, nullptr);
        // The session token is sent as X-Ombrix-Admin by get, post and del, so every request
        // passes the admin check.
        token_ = openSession();
    }
    void TearDown() override {
        server_.reset();  // its visit queue writes what it holds while the database is there
        TestDatabase::TearDown();
    }

    // Requests go straight to the route table through the fixture's call(), and the Reply holds
    // status and body.
    Reply get(const std::string& path) { return call(*routes_, "GET", path, {{"X-Ombrix-Admin", token_}}); }
    Reply post(const std::string& path, const std::string& body) {
        return call(*routes_, "POST", path, {{"X-Ombrix-Admin", token_}}, body);
    }
    Reply del(const std::string& path) { return call(*routes_, "DELETE", path, {{"X-Ombrix-Admin", token_}}); }

    // Every successful editing call answers exactly {"ok":true}, so any other body fails the test.
    void ok(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"ok":true})");
    }
    // ASSERT inside a helper only ends the helper, so the calling test goes on after a failed
    // statement.
    void exec(const std::string& sql) {
        auto r = db_->exec(Ctx::background(), sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().text;
    }
    // One column of a query as "a|b|c" lines.
    std::vector<std::string> rows(const std::string& sql) {
        // A failed query records a non-fatal failure and yields an empty vector, so the comparison
        // that follows fails as well.
        auto r = db_->query(Ctx::background(), sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().text);
        std::vector<std::string> out;
        if (!r) return out;
        for (const auto& row : *r) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i)
                line += (i ? "|" : "") + (row.isNull(i) ? "NULL" : row.text(i));
            out.push_back(line);
        }
        return out;
    }

    std::unique_ptr<Server> server_;
    std::unique_ptr<net::Routes> routes_;
    std::string token_;
};

}  // namespace

// A save with only id and name fills the defaults: kind openai, empty addresses and notes, sort
// 100 and enabled 1.
TEST_F(Editing, ProviderSavesReplaceEveryColumnWithCoercedValues) {
    ok(post("/admin/api/providers", R"({"id":"p1","name":"One"})"));
    EXPECT_EQ(rows("SELECT id, name, kind, base_url, signup_url, home_url, notes, sort, enabled FROM ox_providers"),
              std::vector<std::string>{"p1|One|openai|||||100|1"});

    // verified is set outside the editor to show that a save leaves columns it does not edit.
    exec("UPDATE ox_providers SET verified = 1");
    // The sort 7.9 is stored as 7, and the string "0" is taken as the integer 0 for enabled.
    ok(post("/admin/api/providers",
            R"({"id":"p1","name":"Uno","kind":"gemini","base_url":"https://b","signup_url":"https://s",
        "home_url":"http://h","notes":"n","sort":7.9,"enabled":"0"})"));
    EXPECT_EQ(
        rows("SELECT name, kind, base_url, signup_url, home_url, notes, sort, enabled, verified FROM ox_providers"),
        std::vector<std::string>{"Uno|gemini|https://b|https://s|http://h|n|7|0|1"})
        << "every edited column replaced; the seed's verified flag is not the editor's";

    // Absent members revert to their defaults; false is not an integer, so enabled is 1.
    ok(post("/admin/api/providers", R"({"id":"p1","name":"Uno","enabled":false})"));
    EXPECT_EQ(rows("SELECT kind, base_url, notes, sort, enabled FROM ox_providers"),
              std::vector<std::string>{"openai|||100|1"});

    ok(post("/admin/api/providers", R"({"id":"b","name":"B","sort":5,"notes":"<&>"})"));
    // a and b share sort 5 and come out a then b, while p1 at sort 100 comes last; the members of
    // each object appear in alphabetical key order.
    ok(post("/admin/api/providers", R"({"id":"a","name":"A","sort":5,"enabled":0})"));
    auto list = get("/admin/api/providers");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(
        list.body,
        R"([{"base_url":"","enabled":0,"home_url":"","id":"a","kind":"openai","name":"A","notes":"","signup_url":"","sort":5},)"
        R"({"base_url":"","enabled":1,"home_url":"","id":"b","kind":"openai","name":"B","notes":"\u003c\u0026\u003e","signup_url":"","sort":5},)"
        R"({"base_url":"","enabled":1,"home_url":"","id":"p1","kind":"openai","name":"Uno","notes":"","signup_url":"","sort":100}])");
}

// Provider addresses are empty or http(s) addresses: pages make links of them.
TEST_F(Editing, ProviderAddressesMustBeWebLinks) {
    // Each case is tried in each of the three address members: accepted values must be stored
    // unchanged, and refused ones get 400 with one message shared by all three members.
    struct Case {
        const char* name;
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"https", "https://p.example/v1", true},
        {"http", "http://127.0.0.1:11434/v1", true},
        {"scheme in capitals", "HTTPS://p.example", true},
        {"javascript", "javascript:alert(1)", false},
        {"javascript in mixed case", "JavaScript:alert(1)", false},
        {"data", "data:text/html,<script>alert(1)</script>", false},
        {"vbscript", "vbscript:msgbox(1)", false},
        {"no scheme", "p.example/v1", false},
        {"scheme-relative", "//p.example", false},
        {"no host", "https://", false},
        {"leading blank", " https://p.example", false},
        {"tab inside the scheme", "java\tscript:alert(1)", false},
        {"newline", "https://p.example/\nx", false},
        {"ftp", "ftp://p.example", false},
    };
    for (const char* member : {"base_url", "signup_url", "home_url"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(member) + ": " + c.name);
            // Building the body with boost::json escapes the tab and newline cases, so the handler
            // receives the raw control characters.
            boost::json::object body{{"id", "p"}, {"name", "P"}, {member, c.value}};
            auto r = post("/admin/api/providers", boost::json::serialize(body));
            if (c.accepted) {
                EXPECT_EQ(r.status, 200) << r.body;
                // Accepted values come back byte for byte, including the upper-case scheme.
                EXPECT_EQ(rows(std::string("SELECT ") + member + " FROM ox_providers"),
                          std::vector<std::string>{c.value});
            } else {
                EXPECT_EQ(r.status, 400) << r.body;
                EXPECT_EQ(r.body, R"({"error":"base_url / signup_url / home_url 须为 http:// 或 https:// 地址"})");
            }
        }
        // The table is cleared before the next member so that its rows start from nothing.
        exec("DELETE FROM ox_providers");
    }
}

// Without a slug, one is made from the id, as "Gemini 2.5 Flash" becomes "gemini-2-5-flash";
// without types the row gets ["chat"]; the context window string "1048576" is read as a number.
TEST_F(Editing, ModelSavesFillSlugAndTypes) {
    ok(post("/admin/api/models", R"({"id":"Gemini 2.5 Flash","display_name":"G","context_window":"1048576"})"));
    ok(post("/admin/api/models", R"({"id":"emb","display_name":"E","types":["chat","embedding"],
        "capabilities":"tools","context_window":8192,"max_output":1.9,"notes":"x"})"));
    ok(post("/admin/api/models",
            R"({"id":"aaa","display_name":"A","slug":"own-slug","context_window":8192,"enabled":0})"));
    // Written directly with an empty types text, a value the API itself never stores, to see how
    // the list renders it.
    exec("INSERT INTO ox_models (id, slug, display_name, types, capabilities) VALUES ('zero', 'zero', 'Z', '', '[]')");

    // The order aaa, emb, Gemini 2.5 Flash, zero shows that this ORDER BY ignores case.
    EXPECT_EQ(rows("SELECT id, slug, types, capabilities, max_output, enabled FROM ox_models ORDER BY id"),
              (std::vector<std::string>{"aaa|own-slug|[\"chat\"]|[]|0|0",
                                        "emb|emb|[\"chat\",\"embedding\"]|\"tools\"|1|1",
                                        "Gemini 2.5 Flash|gemini-2-5-flash|[\"chat\"]|[]|0|1", "zero|zero||[]|0|1"}));

    // The API list is not in id order: here the rows come out by falling context window, with the
    // two at 8192 given as aaa then emb.
    auto list = get("/admin/api/models");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(
        list.body,
        R"([{"capabilities":[],"context_window":1048576,"display_name":"G","enabled":1,"id":"Gemini 2.5 Flash","maker":"","max_output":0,"notes":"","slug":"gemini-2-5-flash","types":["chat"]},)"
        R"({"capabilities":[],"context_window":8192,"display_name":"A","enabled":0,"id":"aaa","maker":"","max_output":0,"notes":"","slug":"own-slug","types":["chat"]},)"
        R"({"capabilities":"tools","context_window":8192,"display_name":"E","enabled":1,"id":"emb","maker":"","max_output":1,"notes":"x","slug":"emb","types":["chat","embedding"]},)"
        R"({"capabilities":[],"context_window":0,"display_name":"Z","enabled":1,"id":"zero","maker":"","max_output":0,"notes":"","slug":"zero","types":[]}])");
}

TEST_F(Editing, EndpointSavesByIdOrByPair) {
    ok(post("/admin/api/providers", R"({"id":"late","name":"Late","sort":9})"));
    ok(post("/admin/api/providers", R"({"id":"early","name":"Early","sort":1})"));
    // The string "30" and the fraction 2.5 are coerced like the provider integers.
    ok(post("/admin/api/endpoints", R"({"model_id":"m","provider_id":"late","upstream_model":"m-late","rpm":"30",
        "rpd":1000,"tpm":2.5,"free_budget":"fb"})"));
    ok(post("/admin/api/endpoints", R"({"model_id":"m","provider_id":"early","upstream_model":"m-early"})"));
    ok(post("/admin/api/endpoints", R"({"model_id":"a","provider_id":"late","upstream_model":"a-late","enabled":0})"));
    // The save succeeds although no provider "nowhere" exists.
    ok(post("/admin/api/endpoints", R"({"model_id":"m","provider_id":"nowhere","upstream_model":"x"})"));
    EXPECT_EQ(rows("SELECT COUNT(*), SUM(notes = '') FROM ox_endpoints"), std::vector<std::string>{"4|4"})
        << "neither the model nor the provider has to exist; new rows have empty notes";

    // A pair that exists is updated in place, keeping its notes.
    exec("UPDATE ox_endpoints SET notes = 'kept' WHERE provider_id = 'late' AND model_id = 'm'");
    const std::string lateId = rows("SELECT id FROM ox_endpoints WHERE provider_id = 'late' AND model_id = 'm'").at(0);
    // With id 0 and a pair that exists, the row is updated in place: the absent rpd and tpm become
    // 0, enabled "0" becomes 0, and the notes set above stay.
    ok(post("/admin/api/endpoints", R"({"id":0,"model_id":"m","provider_id":"late","upstream_model":"m-late-2","rpm":5,
        "enabled":"0"})"));
    EXPECT_EQ(rows("SELECT id, upstream_model, rpm, rpd, tpm, free_budget, notes, enabled FROM ox_endpoints "
                   "WHERE provider_id = 'late' AND model_id = 'm'"),
              std::vector<std::string>{lateId + "|m-late-2|5|0|0||kept|0"});

    // By id: the row keeps its model, provider and notes whatever the request names.
    ok(post("/admin/api/endpoints", R"({"id":)" + lateId +
                                        R"(,"model_id":"other","provider_id":"early","upstream_model":"by-id","tpm":9,
        "free_budget":"b"})"));
    // By id, model, provider and notes are kept, the absent rpm falls to 0 and the absent enabled
    // reverts to 1.
    EXPECT_EQ(
        rows("SELECT model_id, provider_id, upstream_model, rpm, tpm, free_budget, notes, enabled FROM ox_endpoints "
             "WHERE id = " +
             lateId),
        std::vector<std::string>{"m|late|by-id|0|9|b|kept|1"});
    // An id that names no row still answers ok, but it neither inserts nor falls back to the pair.
    ok(post("/admin/api/endpoints", R"({"id":987654,"model_id":"m","provider_id":"late","upstream_model":"x"})"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ox_endpoints"), std::vector<std::string>{"4"}) << "an unknown id adds nothing";

    // Lists: by model, then the provider's sort; endpoints of missing providers are left out.
    auto all = get("/admin/api/endpoints");
    ASSERT_EQ(all.status, 200);
    auto v = boost::json::parse(all.body).as_array();
    std::vector<std::string> order;
    // Each entry becomes "model@provider"; m@nowhere is absent because its provider row does not
    // exist.
    for (const auto& e : v)
        order.push_back(std::string(e.at("model_id").as_string()) + "@" + std::string(e.at("provider_id").as_string()));
    EXPECT_EQ(order, (std::vector<std::string>{"a@late", "m@early", "m@late"}));
    // v[2] is the m@late row, and provider_name is joined from the provider row.
    EXPECT_EQ(
        boost::json::serialize(v[2]),
        R"({"enabled":1,"free_budget":"b","id":)" + lateId +
            R"(,"model_id":"m","provider_id":"late","provider_name":"Late","rpd":0,"rpm":0,"tpm":9,"upstream_model":"by-id"})");
    // An empty model_id filter is treated as no filter.
    EXPECT_EQ(get("/admin/api/endpoints?model_id=").body, all.body);
    EXPECT_EQ(boost::json::parse(get("/admin/api/endpoints?model_id=m").body).as_array().size(), 2u);
    EXPECT_EQ(get("/admin/api/endpoints?model_id=none").body, "[]");
}

TEST_F(Editing, DeletesAreGuardedByReferences) {
    ok(post("/admin/api/providers", R"({"id":"p","name":"P"})"));
    ok(post("/admin/api/models", R"({"id":"m","display_name":"M"})"));
    ok(post("/admin/api/endpoints", R"({"model_id":"m","provider_id":"p","upstream_model":"u"})"));

    auto p = del("/admin/api/providers/p");
    EXPECT_EQ(p.status, 409);
    EXPECT_EQ(p.body, R"({"error":"仍有端点引用该提供商，请先删除端点"})");
    auto m = del("/admin/api/models/m");
    EXPECT_EQ(m.status, 409);
    EXPECT_EQ(m.body, R"({"error":"仍有端点引用该模型，请先删除端点"})");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ox_providers"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ox_models"), std::vector<std::string>{"1"});

    // A non-numeric id still answers ok and deletes nothing.
    ok(del("/admin/api/endpoints/abc"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ox_endpoints"), std::vector<std::string>{"1"}) << "abc matches no row";
    ok(del("/admin/api/endpoints/" + rows("SELECT id FROM ox_endpoints").at(0)));
    ok(del("/admin/api/providers/p"));
    ok(del("/admin/api/models/m"));
    // Deleting a model that never existed also answers ok.
    ok(del("/admin/api/models/never-there"));
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM ox_providers) + (SELECT COUNT(*) FROM ox_models) + "
                   "(SELECT COUNT(*) FROM ox_endpoints)"),
              std::vector<std::string>{"0"});
}

TEST_F(Editing, GuardedDeletesReportTheRealOutcome) {
    ok(post("/admin/api/providers", R"({"id":"p","name":"P"})"));
    ok(post("/admin/api/models", R"({"id":"m","display_name":"M"})"));
    // Checks that both the provider and the model survived: their counts add up to 2.
    const auto kept = [&] {
        EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM ox_providers) + (SELECT COUNT(*) FROM ox_models)"),
                  std::vector<std::string>{"2"});
    };
    for (const char* path : {"/admin/api/providers/p", "/admin/api/models/m"}) {
        SCOPED_TRACE(path);
        // The reference count fails: an error, not a count of 0 that lets the delete through.
        exec("RENAME TABLE ox_endpoints TO ox_endpoints_away");
        auto countFailed = del(path);
        exec("RENAME TABLE ox_endpoints_away TO ox_endpoints");
        EXPECT_EQ(countFailed.status, 500);
        // The 500 body carries the database's message, which names the missing table.
        EXPECT_NE(countFailed.body.find("ox_endpoints"), std::string::npos) << countFailed.body;
        kept();

        // The delete itself fails.
        exec(
            "CREATE TRIGGER keep_rows BEFORE DELETE ON ox_providers FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by trigger'");
        exec(
            "CREATE TRIGGER keep_models BEFORE DELETE ON ox_models FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by trigger'");
        auto deleteFailed = del(path);
        exec("DROP TRIGGER keep_rows");
        exec("DROP TRIGGER keep_models");
        EXPECT_EQ(deleteFailed.status, 500);
        EXPECT_NE(deleteFailed.body.find("kept by trigger"), std::string::npos) << deleteFailed.body;
        kept();

        // An endpoint naming the row, added by another session that has not committed yet, is
        // waited for and counted: the delete is refused instead of orphaning it.
        auto other = db_->acquire(Ctx::background());
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->exec(Ctx::background(), "START TRANSACTION"));
        ASSERT_TRUE(
            other->exec(Ctx::background(),
                        "INSERT INTO ox_endpoints (model_id, provider_id, upstream_model) VALUES ('m', 'p', 'u')"));
        Reply raced;
        std::atomic<bool> done{false};
        // The delete runs on its own thread because it blocks on the lock of the uncommitted row.
        std::thread deleting([&] {
            raced = del(path);
            done = true;
        });
        // Commit once the delete waits on the uncommitted row (or has already answered).
        for (int i = 0; i < 200 && !done; ++i) {
            auto waiting = db_->queryRow(
                Ctx::background(), "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'");
            if (waiting && *waiting && (*waiting)->int64(0) > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After the commit, the delete's count sees the endpoint and the delete is refused with
        // 409.
        ASSERT_TRUE(other->exec(Ctx::background(), "COMMIT"));
        deleting.join();
        EXPECT_EQ(raced.status, 409) << raced.body;
        kept();
        // The endpoint is removed so the next path starts with no reference.
        exec("DELETE FROM ox_endpoints");
    }
}

TEST_F(Editing, BadBodiesAndStoreRefusals) {
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"no body", "/admin/api/providers", "", 400, R"({"error":"参数错误"})"},
        {"not an object", "/admin/api/models", "[1]", 400, R"({"error":"参数错误"})"},
        {"provider without name", "/admin/api/providers", R"({"id":"p"})", 400, R"({"error":"id 与 name 必填"})"},
        {"model without id", "/admin/api/models", R"({"display_name":"M"})", 400,
         R"({"error":"id 与 display_name 必填"})"},
        {"endpoint by id without upstream model", "/admin/api/endpoints",
         R"({"id":1,"model_id":"m","provider_id":"p"})", 400,
         R"({"error":"model_id / provider_id / upstream_model 必填"})"},
    };
    // Each bad body gets its exact status and message; a save by id still requires model_id,
    // provider_id and upstream_model even though those are not written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    // None of the refused saves left a provider row.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM ox_providers"), std::vector<std::string>{"0"});

    // The server refuses an id longer than its column; its message comes back.
    auto tooLong = post("/admin/api/providers", R"({"id":")" + std::string(65, 'x') + R"(","name":"N"})");
    // The database's refusal of 65 characters is passed through as a 500 whose body holds the
    // server's "Data too long" message.
    EXPECT_EQ(tooLong.status, 500);
    EXPECT_NE(tooLong.body.find("Data too long"), std::string::npos) << tooLong.body;

    // With the table dropped, the endpoint list query fails and the 500 body names the table.
    exec("DROP TABLE ox_endpoints");
    auto list = get("/admin/api/endpoints");
    EXPECT_EQ(list.status, 500);
    EXPECT_NE(list.body.find("ox_endpoints"), std::string::npos) << list.body;
}
