// Errors as values: a testable code plus the exact message shown to people.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrix {

// Codes that callers branch on. Anything else is `failed` with a message.
enum class Errc {
    ok = 0,
    failed,            // generic failure; the text says what
    signatureInvalid,  // catalog signature did not verify
    signatureMissing,  // catalog carries no signature
    notFound,
    badRequest,
    timeout,
    cancelled,
    upstream,      // upstream answered with an error status
    network,       // no answer from a peer
    busy,          // another holder has the turn and kept it past the wait; try again
    conflict,      // another writer took what this one meant to write
    duplicateKey,  // the store refused a second row with the same key
    deadlock,      // the store rolled the transaction back (a deadlock or a lost certification)
    valueRefused,  // the store refused a value of a row (bad text, too long, out of range)
};

const boost::system::error_category& ombrixCategory() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ombrixCategory()}; }

// How far a failed outbound transfer got, from the transport's own result code (never
// from its text): `notSent` when the request cannot have reached the peer (no connection,
// no name, no TLS session, nothing valid to send).
enum class Delivery : unsigned char { unknown, notSent };

struct Error {
    boost::system::error_code code;
    std::string text;
    Delivery delivery = Delivery::unknown;

    bool is(Errc e) const noexcept { return code == make_error_code(e); }
};

inline Error makeError(Errc code, std::string text) { return Error{make_error_code(code), std::move(text)}; }
inline Error makeError(std::string text) { return makeError(Errc::failed, std::move(text)); }

// "%w" in `format` becomes inner.text; the inner code is kept so callers can still test it.
Error wrap(std::string_view format, const Error& inner);

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() throw when it holds an Error.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace ombrix

namespace boost::system {
template <>
struct is_error_code_enum<ombrix::Errc> : std::true_type {};
}  // namespace boost::system
