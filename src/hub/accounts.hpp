// Administrator accounts: the first account at start-up.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

// With an empty ox_admin, creates `username` with the hash of `password` (created_at from
// the database server's clock); with any account present, does nothing and ignores both.
// Fails when the table cannot be read, when the first account would have no password,
// or when the insert fails.
Result<void> EnsureAdmin(const Ctx& ctx, Pool& db, std::string_view username, std::string_view password);

}  // namespace ombrix::hub
