/*
 * Supplies the boost::system category that names each Errc, the "%w" message wrapping and the hook
 * that boost::system::result calls to throw. make_error_code in the header pairs each Errc with
 * the one Category instance from ombrixCategory, so every code made from an Errc shares that
 * category.
 */
#include "common/error.hpp"

#include <stdexcept>

namespace ombrix {
namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "ombrix"; }
    std::string message(int ev) const override {
        // A value outside the enum, which static_cast still allows, falls through the switch to
        // "unknown".
        switch (static_cast<Errc>(ev)) {
        case Errc::ok: return "ok";
        case Errc::failed: return "failed";
        case Errc::signatureInvalid: return "signature invalid";
        case Errc::signatureMissing: return "signature missing";
        case Errc::notFound: return "not found";
        case Errc::badRequest: return "bad request";
        case Errc::timeout: return "timeout";
        case Errc::cancelled: return "cancelled";
        case Errc::upstream: return "upstream error";
        case Errc::network: return "network error";
        case Errc::busy: return "busy";
        case Errc::conflict: return "conflict";
        case Errc::duplicateKey: return "duplicate key";
        case Errc::deadlock: return "deadlock";
        case Errc::valueRefused: return "value refused";
        }
        return "unknown";
    }
};

}  // namespace

const boost::system::error_category& ombrixCategory() noexcept {
    // A function-local static gives one instance per process, created on first use.
    static const Category c;
    return c;
}

Error wrap(std::string_view format, const Error& inner) {
    std::string out;
    out.reserve(format.size() + inner.text.size());
    // Only the first "%w" is replaced: "read %w: %w" with inner text "eof" gives "read eof: %w".
    // Without a marker the format alone becomes the text. Code and delivery are kept either way.
    auto pos = format.find("%w");
    if (pos == std::string_view::npos) {
        out.append(format);
    } else {
        out.append(format.substr(0, pos));
        out.append(inner.text);
        out.append(format.substr(pos + 2));
    }
    return Error{inner.code, std::move(out), inner.delivery};
}

// Result<T>::value() reaches this hook. Only the text survives in the exception; the code and
// delivery are not carried.
void throw_exception_from_error(const Error& e, const boost::source_location&) { throw std::runtime_error(e.text); }

}  // namespace ombrix
