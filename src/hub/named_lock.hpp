// A named lock of the database server (GET_LOCK), held on a connection of its own, so that
// hub processes sharing one database take turns at work that must not run twice at once
// (start-up's migration and seed, publishing). The lock is the database's: hubs on other
// databases of the same server do not share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hub/db.hpp"

namespace ombrix::hub {

inline constexpr std::string_view kStartupLockName = "ombrix_hub_startup";
inline constexpr std::string_view kPublishLockName = "ombrix_hub_publish";

class NamedLock {
public:
    NamedLock(NamedLock&& other) noexcept : conn_(std::move(other.conn_)), name_(std::move(other.name_)) {
        other.conn_.reset();
    }
    NamedLock& operator=(NamedLock&&) = delete;
    // Releases the lock; a connection that broke meanwhile has lost it already, and the
    // server drops the lock of a connection that goes away.
    ~NamedLock();

    // Waits up to `waitSeconds` for the lock. When it cannot be had in that time the error
    // has code Errc::busy; any other failure is the store's own (a deadline that passes
    // is Errc::timeout).
    static Result<NamedLock> take(const Ctx& ctx, Pool& db, std::string_view name, std::int64_t waitSeconds);

private:
    NamedLock(Conn conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}
    std::optional<Conn> conn_;
    std::string name_;
};

}  // namespace ombrix::hub
