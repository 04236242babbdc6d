// Administrator sessions kept in the database, so that every hub serving one store knows
// every login: a token is stored only as its SHA-256, with its account, creation, last use
// and expiry. Expired rows are removed by whichever hub next comes across them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

// Creates the sessions table when absent.
Result<void> MigrateSessions(const Ctx& ctx, Pool& db);

// The stored form of a token: the hex SHA-256 of its text.
std::string sessionTokenHash(std::string_view token);

// A fresh token for `username`, valid until now + `seconds`. Expired rows of every account
// are removed on the way.
Result<std::string> CreateSession(const Ctx& ctx, Pool& db, std::string_view username, std::int64_t now,
                                  std::int64_t seconds);

// Whether `token` names a session still valid at `now` (up to and including its expiry
// second); marks it seen. An expired row is removed; an empty token is refused unread.
// Only the read can fail the check: the removal and the seen time are best effort.
Result<bool> CheckSession(const Ctx& ctx, Pool& db, std::string_view token, std::int64_t now);

// Removes the session of `token`; true when there was one.
Result<bool> EndSession(const Ctx& ctx, Pool& db, std::string_view token);

}  // namespace ombrix::hub
