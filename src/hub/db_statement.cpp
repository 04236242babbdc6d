/*
 * Runs one prepared statement on a MariaDB connection and turns its outcome into text rows or an
 * error. runStatement takes a statement from the StatementCache or prepares a new one, binds the
 * parameter variants, executes it, then reads either the affected-row count and insert id or every
 * column as text. BorrowedStatement decides at scope exit whether the statement returns to the
 * cache or is closed, and only runs that reach a successful end call kept(). Row's accessors parse
 * those text cells back into numbers, reading NULL as an empty string or zero.
 */
#include "hub/db_statement.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace ombrix::hub {

// ---------------------------------------------------------------- rows

const std::string& Row::text(std::size_t i) const {
    static const std::string kEmpty;
    // A function-local static, so the returned reference outlives the call even for a NULL cell.
    return isNull(i) ? kEmpty : *cells_[i];
}

// Parses the whole cell as an integer first; if that fails (for example "3.7"), it falls back to
// real() and truncates, giving 3.
std::int64_t Row::int64(std::size_t i) const {
    if (isNull(i)) return 0;
    const std::string& s = *cells_[i];
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return v;
    return static_cast<std::int64_t>(real(i));
}

// strtod must consume the entire cell, otherwise the result is 0, so "12abc" reads as 0 rather
// than 12.
double Row::real(std::size_t i) const {
    if (isNull(i)) return 0;
    const std::string& s = *cells_[i];
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return d;
}

// ---------------------------------------------------------------- statements

namespace detail {

// Only these server numbers map to distinct codes; every other number becomes Errc::failed.
Errc serverErrc(unsigned err) {
    switch (err) {
    case 1062: return Errc::duplicateKey;  // ER_DUP_ENTRY
    case 1213: return Errc::deadlock;      // ER_LOCK_DEADLOCK, also Galera's lost certification
    case 1264:                             // ER_WARN_DATA_OUT_OF_RANGE
    case 1292:                             // ER_TRUNCATED_WRONG_VALUE
    case 1366:                             // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
    case 1406: return Errc::valueRefused;  // ER_DATA_TOO_LONG
    default: return Errc::failed;
    }
}

Error clientError(unsigned err, const char* sqlstate, const char* msg) {
    // Server errors carry their number and state so people can tell them apart, and a code
    // for the few that callers act on; client errors (2000 and up) speak for themselves.
    if (err >= 1000 && err < 2000) {
        return makeError(serverErrc(err), fmt::format("Error {} ({}): {}", err, sqlstate, msg));
    }
    return makeError(std::string(msg));
}

namespace {

Error stmtError(MYSQL_STMT* st) {
    return clientError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

struct ResCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// A statement taken from the cache (or newly prepared) for one run. Unless kept(), it is
// closed and dropped from the cache at the end, so a failed run never leaves a statement
// in an unknown state for the next caller.
class BorrowedStatement {
public:
    BorrowedStatement(StatementCache* cache, std::string_view sql, MYSQL_STMT* st, bool cached)
        : cache_(cache), sql_(sql), st_(st), cached_(cached) {}
    BorrowedStatement(const BorrowedStatement&) = delete;
    BorrowedStatement& operator=(const BorrowedStatement&) = delete;
    // On the keep path the pending result is freed so the next execute starts clean. Only a newly
    // prepared statement is handed to the cache, since a cached one is already there. On any other
    // exit, a cached statement is dropped, which closes it through the cache, and an uncached one
    // is closed directly.
    ~BorrowedStatement() {
        if (!st_) return;
        if (keep_ && cache_) {
            mysql_stmt_free_result(st_);
            if (!cached_) cache_->keep(sql_, st_);
            return;
        }
        if (cached_ && cache_) cache_->drop(sql_);
        else mysql_stmt_close(st_);
    }
    MYSQL_STMT* get() const { return st_; }
    void kept() { keep_ = true; }

private:
    StatementCache* cache_;
    // Borrowed from the caller's text; keep() copies it into the cache's own key.
    std::string_view sql_;
    MYSQL_STMT* st_;
    bool cached_;
    bool keep_ = false;
};

}  // namespace

StatementResult runStatement(MYSQL* m, StatementCache* cache, std::string_view sql, const Params& params) {
    MYSQL_STMT* found = cache ? cache->find(sql) : nullptr;
    MYSQL_STMT* raw = found ? found : mysql_stmt_init(m);
    // No statement handle exists yet, so the error comes from the connection and is reported as
    // lost.
    if (!raw) return StatementFailure{makeError(mysql_error(m)), true, false};
    BorrowedStatement st(cache, sql, raw, found != nullptr);
    // The server flag covers error numbers 1000–1999, matching the range that clientError formats
    // as server errors.
    auto fail = [&](bool prepared) {
        const unsigned err = mysql_stmt_errno(st.get());
        return StatementFailure{stmtError(st.get()), connectionLost(err), prepared, err >= 1000 && err < 2000};
    };
    if (!found && mysql_stmt_prepare(st.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        return fail(false);
    }

    const unsigned long want = mysql_stmt_param_count(st.get());
    // A count mismatch leaves the statement unkept, so it is closed or dropped when st goes out of
    // scope.
    if (want != params.size()) {
        return StatementFailure{makeError(fmt::format("sql: expected {} arguments, got {}", want, params.size())),
                                false, true};
    }

    // Storage the binds point into; sized up front so the pointers stay put.
    std::vector<MYSQL_BIND> binds(params.size());
    // Every vector is sized before the loop, so the addresses stored in binds never move during
    // reallocation.
    std::vector<std::int64_t> ints(params.size());
    std::vector<double> doubles(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        const auto& v = params[i].value();
        if (std::holds_alternative<std::monostate>(v)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto* n = std::get_if<std::int64_t>(&v)) {
            ints[i] = *n;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
        } else if (auto* d = std::get_if<double>(&v)) {
            doubles[i] = *d;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else {
            const std::string& s = std::get<std::string>(v);
            lengths[i] = static_cast<unsigned long>(s.size());
            b.buffer_type = MYSQL_TYPE_STRING;
            // Points straight into the caller's string, which params keeps alive until execute
            // returns.
            b.buffer = const_cast<char*>(s.data());
            b.buffer_length = lengths[i];
            b.length = &lengths[i];
        }
    }
    // Statements without parameters skip binding entirely.
    if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return fail(true);
    if (mysql_stmt_execute(st.get()) != 0) return fail(true);

    Outcome out;
    std::unique_ptr<MYSQL_RES, ResCloser> meta(mysql_stmt_result_metadata(st.get()));
    // Null metadata with errno 0 means the statement returns no result set, as with an INSERT; a
    // nonzero errno means fetching the metadata itself failed.
    if (!meta) {
        if (mysql_stmt_errno(st.get()) != 0) return fail(true);
        out.exec.affectedRows = mysql_stmt_affected_rows(st.get());
        out.exec.insertId = mysql_stmt_insert_id(st.get());
        st.kept();
        return out;
    }
    // Buffers the whole result on the client side, so the fetches below do not read from the
    // network.
    if (mysql_stmt_store_result(st.get()) != 0) return fail(true);

    const unsigned cols = mysql_num_fields(meta.get());
    constexpr unsigned long kInitial = 256;
    std::vector<MYSQL_BIND> rb(cols);
    // Each column gets a 256-byte buffer; lens receives the column's true length, which can be
    // larger.
    std::vector<std::string> bufs(cols, std::string(kInitial, '\0'));
    std::vector<unsigned long> lens(cols);
    std::vector<my_bool> nulls(cols), errs(cols);
    for (unsigned c = 0; c < cols; ++c) {
        std::memset(&rb[c], 0, sizeof rb[c]);
        rb[c].buffer_type = MYSQL_TYPE_STRING;  // the client converts every column type to text
        rb[c].buffer = bufs[c].data();
        rb[c].buffer_length = kInitial;
        rb[c].length = &lens[c];
        rb[c].is_null = &nulls[c];
        rb[c].error = &errs[c];
    }
    if (cols > 0 && mysql_stmt_bind_result(st.get(), rb.data()) != 0) return fail(true);

    for (;;) {
        int rc = mysql_stmt_fetch(st.get());
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 is treated as an error; a truncated fetch continues and is handled by the length
        // check below.
        if (rc == 1) return fail(true);
        std::vector<std::optional<std::string>> cells(cols);
        for (unsigned c = 0; c < cols; ++c) {
            if (nulls[c]) continue;
            // A 300-byte value reports lens 300, which exceeds 256, so it is fetched again into a
            // 300-byte string.
            if (lens[c] <= kInitial) {
                cells[c] = std::string(bufs[c].data(), lens[c]);
                continue;
            }
            // Longer than the buffer: fetch this column again at its full length.
            std::string whole(lens[c], '\0');
            unsigned long got = 0;
            MYSQL_BIND one;
            std::memset(&one, 0, sizeof one);
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = lens[c];
            one.length = &got;
            if (mysql_stmt_fetch_column(st.get(), &one, c, 0) != 0) return fail(true);
            // Keeps the size within the buffer, even if got reports more than lens.
            whole.resize(std::min(got, lens[c]));
            cells[c] = std::move(whole);
        }
        out.rows.emplace_back(std::move(cells));
    }
    // Reached only after every row has been read, so only a complete run returns the statement for
    // reuse.
    st.kept();
    return out;
}

}  // namespace detail
}  // namespace ombrix::hub
