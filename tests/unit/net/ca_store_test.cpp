// Lookup of the machine's CA store in scratch trees laid out like the distributions: which
// place wins when several exist, what the variables override, and what does not count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "net/ca_store.hpp"

namespace ombrix::net {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory under the temp directory, named with a random number, so
// findCaStore sees only what the test creates. TearDown removes the directory again.
class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ombrix-ca-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // rel starts with '/'. Dropping it makes operator/ append below root_, where an absolute
    // right-hand side would replace root_. The default content is non-empty, so the file counts as
    // a bundle.
    std::string put(const std::string& rel, const std::string& content = "-----BEGIN CERTIFICATE-----\n") {
        fs::path p = root_ / rel.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
        return p.string();
    }
    // Creates only the directory, which stays empty unless put() fills it.
    std::string dir(const std::string& rel) {
        fs::path p = root_ / rel.substr(1);
        fs::create_directories(p);
        return p.string();
    }
    // The lookup reads only the given map, so the machine's real SSL_CERT_FILE and SSL_CERT_DIR
    // never affect a case. The map is captured by value, so the returned pointers point into the
    // lambda's own copy.
    CaStore find(std::map<std::string, std::string> env = {}) {
        return findCaStore(root_.string(), [env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    }
    fs::path root_;
};

TEST_F(FakeRoot, EachDistributionsBundleIsFound) {
    struct Case {
        const char* distro;
        const char* bundle;
    };
    const Case cases[] = {
        {"debian", "/etc/ssl/certs/ca-certificates.crt"},
        {"fedora", "/etc/pki/tls/certs/ca-bundle.crt"},
        {"rhel-extracted", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {"opensuse", "/etc/ssl/ca-bundle.pem"},
        {"opensuse-var", "/var/lib/ca-certificates/ca-bundle.pem"},
        {"alpine", "/etc/ssl/cert.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.distro);
        // The tree is rebuilt for each distribution, so a bundle left from an earlier case cannot
        // be the one found.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // An empty tree yields nothing before the bundle is put in place.
        EXPECT_FALSE(find().found());
        const std::string want = put(c.bundle);
        CaStore s = find();
        EXPECT_EQ(s.file, want);
        EXPECT_TRUE(s.found());
    }
}

TEST_F(FakeRoot, MoreCommonPlacesWinAndADirectoryIsFoundBesideTheFile) {
    put("/etc/ssl/cert.pem");
    put("/etc/pki/tls/certs/ca-bundle.crt");
    const std::string debian = put("/etc/ssl/certs/ca-certificates.crt");
    // Three bundles exist, and the Debian path wins over the Fedora and Alpine ones.
    CaStore s = find();
    EXPECT_EQ(s.file, debian);
    // Debian's bundle lies inside its hashed directory, which counts as a directory too.
    EXPECT_EQ(s.dir, (root_ / "etc/ssl/certs").string());
}

TEST_F(FakeRoot, EmptyFilesAndEmptyDirectoriesDoNotCount) {
    // A zero-length bundle, directories with no entries and a directory at a bundle's path are all
    // skipped.
    put("/etc/ssl/ca-bundle.pem", "");
    dir("/etc/ssl/certs");
    dir("/etc/pki/tls/certs");
    dir("/etc/ssl/cert.pem");  // a directory where a bundle is expected
    EXPECT_FALSE(find().found());

    const std::string rhel = put("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
    CaStore s = find();
    EXPECT_EQ(s.file, rhel);
    // The RHEL bundle has no non-empty directory beside it, so dir stays empty.
    EXPECT_EQ(s.dir, "");
}

TEST_F(FakeRoot, VariablesReplaceTheDistributionsStore) {
    put("/etc/ssl/certs/ca-certificates.crt");
    const std::string own = put("/home/me/ca.pem");
    const std::string ownDir = dir("/home/me/certs");
    put("/home/me/certs/abcd1234.0");
    const std::string emptyDir = dir("/home/me/empty");

    // SSL_CERT_FILE alone replaces both parts of the store.
    CaStore s = find({{"SSL_CERT_FILE", own}});
    EXPECT_EQ(s.file, own);
    EXPECT_EQ(s.dir, "") << "the distribution's directory must not be mixed in";

    // SSL_CERT_DIR is a colon-separated list. The empty first entry is passed over and the next
    // one is used, with no file.
    s = find({{"SSL_CERT_DIR", emptyDir + ":" + ownDir}});
    EXPECT_EQ(s.file, "");
    EXPECT_EQ(s.dir, ownDir);

    s = find({{"SSL_CERT_FILE", own}, {"SSL_CERT_DIR", ownDir}});
    EXPECT_EQ(s.file, own);
    EXPECT_EQ(s.dir, ownDir);

    // Variables naming nothing usable fall back to the distribution's store.
    s = find({{"SSL_CERT_FILE", (root_ / "missing.pem").string()}, {"SSL_CERT_DIR", emptyDir}});
    EXPECT_EQ(s.file, (root_ / "etc/ssl/certs/ca-certificates.crt").string());
    // An empty variable is treated like an unset one.
    s = find({{"SSL_CERT_FILE", ""}});
    EXPECT_EQ(s.file, (root_ / "etc/ssl/certs/ca-certificates.crt").string());
}

}  // namespace
}  // namespace ombrix::net
