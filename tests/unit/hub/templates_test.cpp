// Page machinery: the template functions, loading the set and rendering with escaping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <kainjow/mustache.hpp>

#include "common/crypto.hpp"
#include "hub/templates.hpp"

using namespace ombrix::hub;
namespace fs = std::filesystem;

namespace {

// A fresh directory under the system temp dir, removed at the end of the test.
class TempDir {
public:
    // A random six-byte hex suffix gives each instance its own directory name under the temp dir.
    TempDir() : path_(fs::temp_directory_path() / ("ombrix-tpl-" + ombrix::crypto::randHex(6))) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const {
        // Parent directories are created first so that nested names such as "img/qwen.webp" can be
        // written. Binary mode writes the text bytes unchanged.
        fs::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

private:
    fs::path path_;
};

}  // namespace

// Units are powers of 1000 with one decimal that is dropped when it is zero: 8192 gives 8.2K and
// 1048576 gives 1M. 999999 rounds to 1000K rather than moving up to M.
TEST(TemplateFunctions, Fmtctx) {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0"},         {999, "999"},       {1000, "1K"},      {1500, "1.5K"},    {8192, "8.2K"},
        {32768, "32.8K"}, {131072, "131.1K"}, {200000, "200K"},  {999999, "1000K"}, {1048576, "1M"},
        {2000000, "2M"},  {1500000, "1.5M"},  {10000000, "10M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(fmtctx(c.n), c.want);
    }
}

// Below 10000 the number is printed plain. W divides by 10000 and B by 100000000, each always with
// one decimal, so 43200 gives 4.3W and 1500000000 gives 15.0B. 99999999 stays in W as 10000.0W.
TEST(TemplateFunctions, HumanCount) {
    struct Case {
        std::int64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0"},
        {9999, "9999"},
        {10000, "1.0W"},
        {43200, "4.3W"},
        {99999999, "10000.0W"},
        {100000000, "1.0B"},
        {123456789, "1.2B"},
        {1500000000, "15.0B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(HumanCount(c.n), c.want);
    }
}

// Known keys map to display names, and an empty key gives "AI". The lookup is case-sensitive, so
// "Qwen" falls through. Unknown keys are upper-cased and cut to six characters, so "foobarbaz"
// gives "FOOBAR".
TEST(TemplateFunctions, MakerName) {
    struct Case {
        const char* key;
        const char* want;
    };
    const Case cases[] = {
        {"qwen", "Qwen"},         {"zhipu", "智谱"}, {"01ai", "01.AI"}, {"shanghaiailab", "上海AI"},
        {"nousresearch", "Nous"}, {"grok", "Grok"},  {"", "AI"},        {"foobar", "FOOBAR"},
        {"foobarbaz", "FOOBAR"},  {"groq", "GROQ"},  {"Qwen", "QWEN"},  {"a-b_c", "A-B_C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(makerName(c.key), c.want);
    }
}

TEST(TemplateFunctions, Joincaps) {
    EXPECT_EQ(joincaps({}), "");
    EXPECT_EQ(joincaps({"tools"}), "tools");
    // Items are joined with a space, U+00B7 and a space; a single item has no separator.
    EXPECT_EQ(joincaps({"tools", "vision", "reasoning"}), "tools \u00b7 vision \u00b7 reasoning");
}

TEST(TemplateFunctions, MakerImagesFollowTheDirectory) {
    TempDir dir;
    // Both an empty directory and a missing one give "{}".
    EXPECT_EQ(makerImgMap(dir.path()), "{}");
    EXPECT_EQ(makerImgMap(dir.path() / "absent"), "{}");
    EXPECT_EQ(makerImg("qwen", dir.path()), "");

    dir.write("qwen.webp", "x");
    dir.write("meta.webp", "x");
    dir.write("notes.txt", "x");
    dir.write("a<b.webp", "x");
    // The map still lists the dir.webp directory under key "dir", but makerImg rejects it below.
    fs::create_directories(dir.path() / "dir.webp");  // a directory is no image for makerImg
    // Keys in byte order; the JSON writer keeps "<" out of the script element.
    EXPECT_EQ(makerImgMap(dir.path()),
              R"({"a\u003cb":"a\u003cb.webp","dir":"dir.webp","meta":"meta.webp","qwen":"qwen.webp"})");

    // makerImg returns a URL under /assets/img/makers/ only when a regular .webp file with exactly
    // that stem exists directly in the directory. Traversal, dotfiles, directories and other
    // extensions give "".
    struct Case {
        const char* maker;
        const char* want;
    };
    const Case cases[] = {
        {"qwen", "/assets/img/makers/qwen.webp"},
        {"meta", "/assets/img/makers/meta.webp"},
        {"google", ""},  // no file
        {"", ""},
        {"dir", ""},
        {"../qwen", ""},  // never outside the directory
        {".hidden", ""},
        {"notes.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maker);
        EXPECT_EQ(makerImg(c.maker, dir.path()), c.want);
    }
    // A file added while the hub runs shows at once.
    dir.write("google.webp", "x");
    // The file written after the earlier lookups is found by the very next call.
    EXPECT_EQ(makerImg("google", dir.path()), "/assets/img/makers/google.webp");
}

TEST(LoadTemplates, Errors) {
    TempDir dir;
    // A directory that does not exist is an error.
    auto missing = LoadTemplates(dir.path() / "nope");
    ASSERT_FALSE(missing);

    dir.write("readme.txt", "not a template");
    auto empty = LoadTemplates(dir.path());
    // A directory holding no .html file is an error whose text names the directory.
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "ombrix hub: 模板目录为空: " + dir.path().string());

    dir.write("bad.html", "{{#open}} never closed");
    auto bad = LoadTemplates(dir.path());
    ASSERT_FALSE(bad);
    // A parse error names the offending file.
    EXPECT_NE(bad.error().text.find("bad.html"), std::string::npos) << bad.error().text;
}

TEST(LoadTemplates, RendersWithPartialsFunctionsAndEscaping) {
    TempDir dir;
    // The sections fmtctx, joincaps, makerName and makerImg act as functions: their inner text
    // names a field of the current card. Their results and all variables are HTML-escaped.
    dir.write("head.html", "<title>{{Title}}</title>");
    dir.write(
        "page.html",
        "{{> head.html}}|{{Base}}{{Path}}|{{Stats.HumanTokens}}|{{Year}}|"
        "{{#Featured}}[{{Name}}:{{#fmtctx}}Context{{/fmtctx}}:{{#joincaps}}Caps{{/joincaps}}:"
        "{{#makerName}}Maker{{/makerName}}:{{#makerImg}}Maker{{/makerImg}}:{{#Featured}}F{{/Featured}}]{{/Featured}}|"
        "{{#Model}}{{Name}}/{{MaxOutput}}/{{#Endpoints}}{{ProviderID}}{{#Verified}}+{{/Verified}};{{/Endpoints}}{{/"
        "Model}}"
        "{{^Model}}no model{{/Model}}|"
        "<script>var m={{#makerImgMap}}{{/makerImgMap}};</script>");
    dir.write("img/qwen.webp", "x");
    auto set = LoadTemplates(dir.path());
    ASSERT_TRUE(set) << set.error().text;
    (*set)->makerImgDir = dir.path() / "img";
    EXPECT_TRUE((*set)->has("page.html"));
    EXPECT_TRUE((*set)->has("head.html"));

    pageData d;
    d.Title = "A & B <x>";
    d.Base = "/ombrix";
    d.Path = "/models";
    d.Stats.HumanTokens = "4.3W";
    d.Year = 2025;
    cardModel c;
    c.Name = "<b>Qwen</b>";
    c.Maker = "qwen";
    c.Context = 131072;
    c.Caps = std::vector<std::string>{"tools", "<v>"};
    c.Featured = true;
    d.Featured.push_back(c);
    cardModel other;
    other.Name = "Other";
    other.Maker = "zhipu";
    d.Featured.push_back(other);

    auto out = (*set)->render("page.html", d);
    ASSERT_FALSE(out.error) << *out.error;
    // The inner {{#Featured}} reads the card's own flag, so only the first card prints F. The
    // second card, with nothing set, prints 0 for context, an empty caps list and no image. The
    // makerImgMap output is JSON and is not HTML-escaped.
    EXPECT_EQ(out.html,
              "<title>A &amp; B &lt;x&gt;</title>|/ombrix/models|4.3W|2025|"
              "[&lt;b&gt;Qwen&lt;/b&gt;:131.1K:tools \u00b7 &lt;v&gt;:Qwen:/assets/img/makers/qwen.webp:F]"
              "[Other:0::智谱::]|no model|"
              R"(<script>var m={"qwen":"qwen.webp"};</script>)");

    modelDetail m;
    m.Name = "M";
    m.MaxOutput = 8192;
    // The endpoint fields drive a nested list with a boolean section, and the quote in the second
    // ProviderID must be escaped as &quot;.
    m.Endpoints.push_back({.ProviderID = "groq", .Verified = true});
    m.Endpoints.push_back({.ProviderID = "x\"y", .Verified = false});
    d.Featured.clear();
    d.Model = m;
    out = (*set)->render("page.html", d);
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_NE(out.html.find("|M/8192/groq+;x&quot;y;|"), std::string::npos) << out.html;

    auto none = (*set)->render("absent.html", d);
    // An unknown template name sets error and leaves html empty.
    EXPECT_TRUE(none.error);
    EXPECT_EQ(none.html, "");
}

TEST(LoadTemplates, ShippedSiteTemplatesLoadAndRender) {
    // OMBRIX_SOURCE_DIR comes from the build and points at the source tree, so the site's real
    // templates are loaded.
    auto set = LoadTemplates(fs::path(OMBRIX_SOURCE_DIR) / "web/templates");
    ASSERT_TRUE(set) << set.error().text;
    (*set)->makerImgDir = fs::path(OMBRIX_SOURCE_DIR) / "web/img/makers";
    pageData d;
    d.Title = "T";
    d.Base = "/b";
    d.Stats.HumanTokens = "—";
    cardModel c;
    c.ID = "m";
    c.Slug = "m";
    c.Name = "Model";
    c.Maker = "qwen";
    d.Featured.push_back(c);
    modelDetail m;
    m.ID = "m";
    m.Name = "Model";
    d.Model = m;
    for (const char* name : {"home.html", "models.html", "model.html", "404.html", "faq.html", "about.html",
                             "terms.html", "privacy.html", "admin.html"}) {
        SCOPED_TRACE(name);
        auto out = (*set)->render(name, d);
        ASSERT_FALSE(out.error) << *out.error;
        // Every page must render with this minimal data, carry the escaped title and close its
        // html element.
        EXPECT_NE(out.html.find("<title>T</title>"), std::string::npos);
        EXPECT_NE(out.html.find("</html>"), std::string::npos);
        // Every link and asset stays below the base path.
        static const std::regex outsideBase(R"re((href|src|action|data-api)="/(?!b[/"?#]))re");
        std::smatch hit;
        EXPECT_FALSE(std::regex_search(out.html, hit, outsideBase)) << hit.str();
    }
}

// A loaded set is parsed once and looked at again at most once per check interval: an
// unchanged directory is not parsed again, a changed, added or broken file is seen at the
// first render after the interval (a broken one keeps the last good parse), and the maker
// images directory is listed again when it changes.
TEST(LoadTemplates, ReparsedOnlyWhenAFileChangedAfterTheCheckInterval) {
    TempDir dir;
    dir.write("part.html", "p1");
    dir.write("page.html",
              "[{{> part.html}}]{{#Featured}}<{{> part.html}}:{{#makerImg}}Maker{{/makerImg}}>{{/Featured}}");
    auto loaded = LoadTemplates(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    // The set is used through a reference into loaded, so loaded must stay alive for the whole
    // test.
    Templates& set = **loaded;
    set.makerImgDir = dir.path() / "img";
    pageData d;
    cardModel c;
    c.Maker = "qwen";
    d.Featured.push_back(c);
    // A failed render returns its error text, so a failure shows up inside the expectation instead
    // of as an empty string.
    auto html = [&](std::string_view name = "page.html") {
        auto out = set.render(name, d);
        return out.error ? "error: " + *out.error : out.html;
    };
    // Moves a file's time on, so a rewrite within the clock's resolution still counts.
    auto touch = [&](const std::string& name, int seconds) {
        auto p = dir.path() / name;
        fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
    };

    // With a one-hour interval, no render in this test looks at the directory.
    set.checkEvery = std::chrono::hours(1);
    EXPECT_EQ(html(), "[p1]<p1:>");
    const auto first = set.generation();
    dir.write("part.html", "p2");
    touch("part.html", 5);
    EXPECT_EQ(html(), "[p1]<p1:>") << "not looked at before the interval has passed";

    // A zero interval makes every render check, and generation() rises by one per reparse.
    set.checkEvery = std::chrono::milliseconds(0);
    EXPECT_EQ(html(), "[p2]<p2:>");
    EXPECT_EQ(set.generation(), first + 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(html(), "[p2]<p2:>");
    EXPECT_EQ(set.generation(), first + 1) << "an unchanged set is not parsed again";

    // A new file is picked up without moving its time, and it costs one more reparse.
    dir.write("extra.html", "new {{Title}}");
    d.Title = "T";
    EXPECT_EQ(html("extra.html"), "new T");
    EXPECT_EQ(set.generation(), first + 2);

    // After the broken edit the page still renders the p2 text, with no error reported.
    dir.write("part.html", "{{#open}} never closed");
    touch("part.html", 10);
    EXPECT_EQ(html(), "[p2]<p2:>") << "a broken edit keeps the last good parse";
    dir.write("part.html", "p3");
    touch("part.html", 15);
    EXPECT_EQ(html(), "[p3]<p3:>");

    const auto beforeImage = set.generation();
    dir.write("img/qwen.webp", "x");
    // The images directory's time is moved on so the added file is seen as a change. The next
    // render then both finds the image and counts one reparse.
    fs::last_write_time(dir.path() / "img", fs::last_write_time(dir.path() / "img") + std::chrono::seconds(5));
    EXPECT_EQ(html(), "[p3]<p3:/assets/img/makers/qwen.webp>");
    EXPECT_EQ(set.generation(), beforeImage + 1);
}

// Partials are written into their pages at load; the bytes are the engine's own partial
// rendering, standalone lines and indentation included, and a partial that includes itself
// stops instead of recursing without end.
TEST(LoadTemplates, PartialsWrittenInRenderAsTheEngineRendersThem) {
    TempDir dir;
    // The partial is indented and ends in a newline, so standalone-line and indentation handling
    // show in the output bytes.
    dir.write("row.html", "  <li>{{Name}}</li>\n");
    dir.write("list.html", "<ul>\n{{#Featured}}\n{{> row.html}}\n{{/Featured}}\n</ul>\n{{> nothing.html}}end");
    dir.write("loop.html", "x{{> loop.html}}");
    auto set = LoadTemplates(dir.path());
    ASSERT_TRUE(set) << set.error().text;
    pageData d;
    for (const char* n : {"a", "b"}) {
        cardModel c;
        c.Name = n;
        d.Featured.push_back(c);
    }
    auto out = (*set)->render("list.html", d);
    ASSERT_FALSE(out.error) << *out.error;

    // The reference renders the same list text directly with kainjow, with row.html supplied in
    // the data and no nothing.html at all. The loaded set must match it byte for byte.
    kainjow::mustache::data ref;
    kainjow::mustache::data list(kainjow::mustache::data::type::list);
    for (const char* n : {"a", "b"}) {
        kainjow::mustache::data item;
        item.set("Name", std::string(n));
        list.push_back(item);
    }
    ref.set("Featured", list);
    ref.set("row.html", std::string("  <li>{{Name}}</li>\n"));
    kainjow::mustache::mustache engine{
        std::string("<ul>\n{{#Featured}}\n{{> row.html}}\n{{/Featured}}\n</ul>\n{{> nothing.html}}end")};
    EXPECT_EQ(out.html, engine.render(ref));

    auto loop = (*set)->render("loop.html", d);
    ASSERT_FALSE(loop.error) << *loop.error;
    // The self-including partial still renders without error, and its output must begin with at
    // least eight x's.
    EXPECT_EQ(loop.html.rfind("xxxxxxxx", 0), 0u) << loop.html;
}
