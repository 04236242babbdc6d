// Release manifest decoding, the version document, download rows and script placeholders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/build_config.hpp"
#include "hub/release.hpp"

using namespace ombrix::hub;
using namespace std::string_literals;

namespace {

// parseManifest and loadManifest fall back to this compiled-in version when no usable one is
// given.
const std::string kBuiltin = ombrix::build::kVersion;

// The pid and the per-process counter make each directory name distinct. The destructor removes
// the tree through the error_code overload, so a failed removal does not throw.
struct TempDir {
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("ombrix-release-unit-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // Binary mode writes the bytes as given, with no newline translation.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path / name, std::ios::binary) << bytes;
    }
    std::filesystem::path path;
    static inline int counter = 0;
};

}  // namespace

TEST(ReleaseManifest, DecodingAndFallbacks) {
    // The first file's url is kept as decoded; the second has size 0 and no url.
    const std::string twoFiles =
        R"({"version":"v2.0.0","notes":"n","files":[)"
        R"({"os":"linux","arch":"amd64","name":"a.tar.gz","url":"ignored","sha256":"ab","size":12897280},)"
        R"({"os":"windows","arch":"arm64","name":"b.zip","sha256":"cd","size":0}]})";
    struct Case {
        const char* name;
        std::string bytes;
        std::string version;
        std::string notes;
        std::size_t files;
    };
    // Any decoding fault, such as broken JSON, trailing bytes, a non-object, a wrong member type
    // or a size that is not a whole number within int64, drops the whole manifest to the fallback.
    // An empty or absent version alone falls back to kBuiltin but keeps notes and files. Keys
    // match in any letter case, and only one leading byte-order mark is skipped.
    const Case cases[] = {
        {"complete", twoFiles, "v2.0.0", "n", 2},
        {"byte-order mark skipped", "\xEF\xBB\xBF" + twoFiles, "v2.0.0", "n", 2},
        {"empty version keeps notes and files", R"({"version":"","notes":"kept","files":[{"name":"a"},{"name":"b"}]})",
         kBuiltin, "kept", 2},
        {"absent version", R"({"files":[{"name":"a"}]})", kBuiltin, "", 1},
        {"null members read as empty", R"({"version":null,"notes":null,"files":null})", kBuiltin, "", 0},
        {"keys in other letter case", R"({"Version":"v3","NOTES":"x","Files":[{"Name":"a"}]})", "v3", "x", 1},
        {"unknown members ignored", R"({"version":"v3","channel":{"x":[1,2]}})", "v3", "", 0},
        {"JSON null document", "null", kBuiltin, "", 0},
        {"not JSON", "{version: v3}", kBuiltin, "", 0},
        {"trailing bytes", twoFiles + "x", kBuiltin, "", 0},
        {"empty file", "", kBuiltin, "", 0},
        {"array document", "[]", kBuiltin, "", 0},
        {"version not text", R"({"version":3,"notes":"n"})", kBuiltin, "", 0},
        {"size as text", R"({"version":"v3","notes":"n","files":[{"name":"a","size":"12"}]})", kBuiltin, "", 0},
        {"size with a fraction", R"({"version":"v3","files":[{"name":"a","size":1.5}]})", kBuiltin, "", 0},
        {"size beyond 64 bits", R"({"version":"v3","files":[{"size":18446744073709551615}]})", kBuiltin, "", 0},
        {"file not an object", R"({"version":"v3","files":["a"]})", kBuiltin, "", 0},
        {"BOM twice is not JSON", "\xEF\xBB\xBF\xEF\xBB\xBF{}", kBuiltin, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = parseManifest(c.bytes);
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.notes, c.notes);
        EXPECT_EQ(m.files.size(), c.files);
    }

    const auto m = parseManifest(twoFiles);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].os, "linux");
    EXPECT_EQ(m.files[0].arch, "amd64");
    EXPECT_EQ(m.files[0].name, "a.tar.gz");
    // The decoded url is stored, but download rows build their URL from the base path and name
    // instead.
    EXPECT_EQ(m.files[0].url, "ignored");
    EXPECT_EQ(m.files[0].sha256, "ab");
    EXPECT_EQ(m.files[0].size, 12897280);
    EXPECT_EQ(m.files[1].name, "b.zip");
}

// loadManifest reads manifest.json in the given directory. A missing file, or a directory of that
// name, gives the same fallback as an empty manifest.
TEST(ReleaseManifest, LoadsFromTheReleaseDirectory) {
    TempDir dir;
    EXPECT_EQ(loadManifest(dir.path.string()).version, kBuiltin) << "no manifest file";
    EXPECT_TRUE(loadManifest(dir.path.string()).files.empty());

    std::filesystem::create_directory(dir.path / "manifest.json");
    EXPECT_EQ(loadManifest(dir.path.string()).version, kBuiltin) << "a directory is not a manifest";
    std::filesystem::remove(dir.path / "manifest.json");

    // The file starts with a byte-order mark, which must be skipped just as it is by
    // parseManifest.
    dir.write("manifest.json", "\xEF\xBB\xBF{\"version\":\"v9\",\"notes\":\"bom\",\"files\":[{\"name\":\"x\"}]}");
    const auto m = loadManifest(dir.path.string());
    EXPECT_EQ(m.version, "v9");
    EXPECT_EQ(m.notes, "bom");
    EXPECT_EQ(m.files.size(), 1u);
}

TEST(ReleaseManifest, VersionDocument) {
    EXPECT_EQ(versionDocument(parseManifest("")),
              R"({"download_available":false,"latest":")" + kBuiltin + R"(","notes":""})");
    EXPECT_EQ(versionDocument(parseManifest(R"({"version":"","files":[{"name":"a"},{"name":"b"}]})")),
              R"({"download_available":true,"latest":")" + kBuiltin + R"(","notes":""})");
    EXPECT_EQ(versionDocument(parseManifest(R"({"version":"v2","notes":"<b>fix</b> & \"more\"","files":[]})")),
              R"({"download_available":false,"latest":"v2","notes":"\u003cb\u003efix\u003c/b\u003e \u0026 \"more\""})");
}

// Exact lower-case windows, darwin and linux get product names with full-width parentheses. Any
// other os, including "Windows", is joined to its arch with " · ".
TEST(ReleaseRows, LabelsAndSizes) {
    struct Label {
        const char* os;
        const char* arch;
        const char* want;
    };
    const Label labels[] = {
        {"windows", "amd64", "Windows（amd64）"}, {"darwin", "arm64", "macOS（arm64）"},
        {"linux", "amd64", "Linux（amd64）"},     {"freebsd", "arm64", "freebsd · arm64"},
        {"Windows", "amd64", "Windows · amd64"},  {"", "", " · "},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
        EXPECT_EQ(releaseLabel(c.os, c.arch), c.want);
    }

    struct Size {
        std::int64_t bytes;
        const char* want;
    };
    // The size is bytes / 1048576 shown with one decimal, rounded to nearest. For example,
    // 12897280 gives 12.2998, shown as 12.3, while 52428 gives just under 0.05, shown as 0.0, and
    // 52429 gives just over it, shown as 0.1.
    const Size sizes[] = {
        {12897280, "12.3 MB"}, {0, "0.0 MB"},       {1048576, "1.0 MB"},         {52428, "0.0 MB"},
        {52429, "0.1 MB"},     {1572864, "1.5 MB"}, {10485760000, "10000.0 MB"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(releaseSize(c.bytes), c.want);
    }
}

TEST(ReleaseRows, RowsInManifestOrderUnderTheBasePath) {
    const auto m = parseManifest(
        R"({"version":"v2","files":[{"os":"windows","arch":"amd64","name":"router.exe","sha256":"ff","size":12897280},)"
        R"({"os":"linux","arch":"arm64","name":"b.tar.gz","sha256":"ee","size":0}]})");
    // Rows keep manifest order. Each URL is base + "/downloads/bin/" + name, and an empty base
    // gives a path from the root.
    const auto rows = releaseFileRows(m, "/ombrix");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Name, "router.exe");
    EXPECT_EQ(rows[0].Label, "Windows（amd64）");
    EXPECT_EQ(rows[0].OS, "windows");
    EXPECT_EQ(rows[0].Arch, "amd64");
    EXPECT_EQ(rows[0].Size, "12.3 MB");
    EXPECT_EQ(rows[0].SHA256, "ff");
    EXPECT_EQ(rows[0].URL, "/ombrix/downloads/bin/router.exe");
    EXPECT_EQ(rows[1].Label, "Linux（arm64）");
    EXPECT_EQ(releaseFileRows(m, "")[1].URL, "/downloads/bin/b.tar.gz");

    pageData base;
    base.Base = "/ombrix";
    base.Title = "kept";
    // The base page's own fields, such as Title, are kept. Files, PubKey and LatestVersion are
    // filled in from the manifest and key.
    const auto page = downloadPageData(base, m, std::string(64, 'a'));
    EXPECT_EQ(page.Title, "kept");
    EXPECT_EQ(page.Files.size(), 2u);
    EXPECT_EQ(page.Files[0].URL, "/ombrix/downloads/bin/router.exe");
    EXPECT_EQ(page.PubKey, std::string(64, 'a'));
    EXPECT_EQ(page.LatestVersion, "v2");
    EXPECT_EQ(downloadPageData({}, parseManifest(""), "").LatestVersion, kBuiltin);
}

// Only the exact forms {{HUB_URL}}, {{PUBKEY}} and {{DEFAULT_VERSION}} are replaced. Other brace
// text and all other bytes, including NUL and invalid UTF-8, pass through unchanged. In
// "{{{HUB_URL}}}" the first brace is literal, and the placeholder starting one byte later is
// replaced.
TEST(InstallPlaceholders, OnePassLeftToRight) {
    const InstallValues v{"https://hub.example/ombrix", "k3y", "v1.2.3"};
    struct Case {
        const char* name;
        std::string tpl;
        std::string want;
    };
    const Case cases[] = {
        {"all three", "a={{HUB_URL}} b={{PUBKEY}} c={{DEFAULT_VERSION}}",
         "a=https://hub.example/ombrix b=k3y c=v1.2.3"},
        {"twice", "{{HUB_URL}}/x {{HUB_URL}}/y", "https://hub.example/ombrix/x https://hub.example/ombrix/y"},
        {"adjacent", "{{PUBKEY}}{{PUBKEY}}{{DEFAULT_VERSION}}", "k3yk3yv1.2.3"},
        {"other letter case stays", "{{hub_url}} {{Pubkey}}", "{{hub_url}} {{Pubkey}}"},
        {"inner spaces stay", "{{ HUB_URL }} {{HUB_URL }}", "{{ HUB_URL }} {{HUB_URL }}"},
        {"unknown name stays", "{{VERSION}} {{}}", "{{VERSION}} {{}}"},
        {"extra brace before", "{{{HUB_URL}}}", "{https://hub.example/ombrix}"},
        {"unterminated", "x {{HUB_URL", "x {{HUB_URL"},
        {"braces at the end", "x {{", "x {{"},
        {"other bytes unchanged", "a\r\nb\0c\xEF\xBB\xBF\xff{{PUBKEY}}\r\n"s, "a\r\nb\0c\xEF\xBB\xBF\xffk3y\r\n"s},
        {"empty template", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fillPlaceholders(c.tpl, v), c.want);
    }

    // Inserted text is never scanned again, even when it spells a placeholder.
    const InstallValues tricky{"{{PUBKEY}}", "{{HUB_URL}}", "{{DEFAULT_VERSION}}"};
    EXPECT_EQ(fillPlaceholders("{{HUB_URL}}|{{PUBKEY}}|{{DEFAULT_VERSION}}", tricky),
              "{{PUBKEY}}|{{HUB_URL}}|{{DEFAULT_VERSION}}");
    const InstallValues halves{"{{", "PUBKEY}}", ""};
    // The two inserted values join to spell {{PUBKEY}}, but the scan has already moved past them,
    // so the joined text stays as it is.
    EXPECT_EQ(fillPlaceholders("{{HUB_URL}}{{PUBKEY}}", halves), "{{PUBKEY}}");
}
