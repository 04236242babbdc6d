// Administrator accounts: the first account at start-up and the account a login names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

// With an empty ox_admin, creates `username` with the hash of `password` (created_at from
// the database server's clock); with any account present, does nothing and ignores both.
// Fails when the table cannot be read, when the first account would have no password,
// or when the insert fails.
Result<void> EnsureAdmin(const Ctx& ctx, Pool& db, std::string_view username, std::string_view password);

// The stored row for a login name. The name column compares without regard to case and
// trailing blanks, so the stored spelling is what names the account.
struct AccountRow {
    std::string username;
    std::string pwdHash;
};

// The account `username` names; nullopt when there is none.
Result<std::optional<AccountRow>> FindAccount(const Ctx& ctx, Pool& db, std::string_view username);

}  // namespace ombrix::hub
