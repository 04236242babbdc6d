/*
 * Percent-decodes text with Boost.URL, optionally reading '+' as a space. The strict form returns
 * nothing unless every '%' starts a two-hex-digit escape. The lenient form first tries the strict
 * one; on failure, it rewrites each stray '%' as "%25" and decodes that.
 */
#include "net/percent.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace ombrix::net {
namespace urls = boost::urls;

namespace {

urls::encoding_opts decodeOptions(bool plusAsSpace) {
    urls::encoding_opts opt;
    opt.space_as_plus = plusAsSpace;
    return opt;
}

}  // namespace

std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusAsSpace) {
    auto valid = urls::make_pct_string_view(s);
    if (!valid) return std::nullopt;
    return valid->decode(decodeOptions(plusAsSpace));
}

std::string percentDecode(std::string_view s, bool plusAsSpace) {
    if (auto decoded = percentDecodeStrict(s, plusAsSpace)) return std::move(*decoded);
    // Escape each stray '%' as "%25" so that the decoder gives it back unchanged.
    std::string escaped;
    escaped.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        escaped += s[i];
        // For "a%zz" or a trailing "%4", the '%' gets "25" appended, giving "a%25zz" and "%254",
        // which decode back to "a%zz" and "%4".
        const bool startsEscape = i + 2 < s.size() && urls::grammar::hexdig_chars(s[i + 1]) &&
                                  urls::grammar::hexdig_chars(s[i + 2]);
        if (s[i] == '%' && !startsEscape) escaped += "25";
    }
    // After the rewrite, every '%' starts a valid escape, so the view is always made and
    // dereferencing it holds.
    return urls::make_pct_string_view(escaped)->decode(decodeOptions(plusAsSpace));
}

}  // namespace ombrix::net
