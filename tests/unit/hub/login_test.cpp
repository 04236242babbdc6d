// Login bodies and session expiry.
#include <gtest/gtest.h>

#include "hub/handlers.hpp"

using namespace ombrix::hub;

TEST(ParseLoginBody, MemberNamesInAnyCase) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<LoginRequest> want;
    };
    const Case cases[] = {
        {"lower case", R"({"username":"admin","password":"pw"})", LoginRequest{"admin", "pw"}},
        {"capitals", R"({"USERNAME":"admin","PASSWORD":"pw"})", LoginRequest{"admin", "pw"}},
        {"mixed case", R"({"UserName":"admin","passWord":"pw"})", LoginRequest{"admin", "pw"}},
        {"later spelling wins", R"({"username":"a","Username":"b","password":"p"})", LoginRequest{"b", "p"}},
        {"missing members are empty", R"({})", LoginRequest{"", ""}},
        {"null members are empty", R"({"username":null,"password":"p"})", LoginRequest{"", "p"}},
        {"other members ignored", R"({"username":"a","password":"p","remember":true,"x":[1]})", LoginRequest{"a", "p"}},
        {"empty body", "", std::nullopt},
        {"not JSON", "username=a&password=p", std::nullopt},
        {"JSON null", "null", std::nullopt},
        {"array", R"(["a","p"])", std::nullopt},
        {"number for a name", R"({"username":5,"password":"p"})", std::nullopt},
        {"object for a password", R"({"username":"a","password":{"p":1}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parseLoginBody(c.body);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->username, c.want->username);
        EXPECT_EQ(got->password, c.want->password);
    }
}

TEST(SessionValid, UpToAndIncludingTheExpiry) {
    const std::int64_t login = 1'700'000'000;
    const std::int64_t expiry = login + kSessionSeconds;
    EXPECT_EQ(kSessionSeconds, 12 * 3600);
    EXPECT_TRUE(sessionValid(expiry, login));
    EXPECT_TRUE(sessionValid(expiry, expiry));
    EXPECT_FALSE(sessionValid(expiry, expiry + 1));
}
