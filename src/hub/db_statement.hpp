// The statements of one MariaDB connection: the cache of prepared statements, one run of a
// statement with its parameters bound and its rows read, and the errors that come of it.
// Internal to the store's pool.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "hub/db.hpp"

namespace ombrix::hub::detail {

// Client errors after which the connection cannot be used again.
inline bool connectionLost(unsigned err) {
    return err == 2006 /* server gone */ || err == 2013 /* lost during query */ || err == 2055 /* lost, extended */ ||
           err == 2014 /* out of sync */;
}

// A client or server error as the store reports it.
Error clientError(unsigned err, const char* sqlstate, const char* msg);
// The code of a server error number: the few that callers act on, Errc::failed for the rest.
Errc serverErrc(unsigned err);

struct Outcome {
    ExecResult exec;
    Rows rows;
    bool spent = false;  // finished, but the deadline's cancel has shut the connection since
};

struct StatementFailure {
    Error error;
    bool lost = false;      // the connection is no longer usable
    bool prepared = false;  // the server saw the statement
    bool server = false;    // the server's own refusal (not caused by a cancel)
};

using StatementResult = boost::system::result<Outcome, StatementFailure>;

// The statements prepared on one connection, by SQL text, reused while the connection
// lives: preparing costs a round trip and the server's parse on every call otherwise. Used
// by one thread at a time, like the connection itself.
class StatementCache {
public:
    // Past this many distinct texts the oldest statements are closed first; the hub
    // uses a few dozen texts, so that happens only with generated SQL.
    static constexpr std::size_t kLimit = 128;

    ~StatementCache() { clear(); }

    MYSQL_STMT* find(std::string_view sql) {
        auto it = byText_.find(sql);
        return it == byText_.end() ? nullptr : it->second;
    }
    void keep(std::string_view sql, MYSQL_STMT* st) {
        if (byText_.size() >= kLimit) clear();
        byText_.emplace(std::string(sql), st);
    }
    // Closes and forgets the statement of `sql` (after a failure: its state is unknown).
    void drop(std::string_view sql) {
        auto it = byText_.find(sql);
        if (it == byText_.end()) return;
        mysql_stmt_close(it->second);
        byText_.erase(it);
    }
    void clear() {
        for (auto& [text, st] : byText_) mysql_stmt_close(st);
        byText_.clear();
    }

private:
    std::map<std::string, MYSQL_STMT*, std::less<>> byText_;
};

// Prepares (or takes from `cache`, which may be null), binds, runs and reads one statement.
StatementResult runStatement(MYSQL* m, StatementCache* cache, std::string_view sql, const Params& params);

}  // namespace ombrix::hub::detail
