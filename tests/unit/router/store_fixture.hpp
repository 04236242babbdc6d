// A fresh router store in a private temp directory, with the clock under the test's control.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "router/state/db.hpp"
#include "router/relay/select.hpp"

namespace ombrix::router::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-store-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Unix seconds of a local wall-clock time, so window keys are predictable in any time zone.
inline std::int64_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// "provider/model" of each candidate, the shortest way to compare orders.
inline std::vector<std::string> route(const std::vector<Upstream>& ups) {
    std::vector<std::string> out;
    for (const auto& u : ups) out.push_back(u.ProviderID + "/" + u.ModelID);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        now = localTime(2024, 1, 15, 10, 30, 0);
        clock::setNowForTesting([this] { return now; });
        auto opened = OpenDB(dir.file("router.db"));
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        store = *opened;
        // Durability on power loss is not under test; skipping the per-commit flush keeps
        // the hundreds of single-statement writes below fast.
        store->db.exec("PRAGMA synchronous = OFF");
    }
    void TearDown() override { clock::setNowForTesting({}); }

    // Runs one statement with text parameters bound in order.
    template <class... Args>
    void exec(const std::string& sql, const Args&... args) {
        SQLite::Statement q(store->db, sql);
        int i = 0;
        (q.bind(++i, args), ...);
        q.exec();
    }
    std::int64_t count(const std::string& sql) {
        SQLite::Statement q(store->db, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }

    TempDir dir;
    std::int64_t now = 0;
    std::shared_ptr<Store> store;
};

}  // namespace ombrix::router::testing
