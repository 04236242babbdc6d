// Connection strings of the store: parsing, the password hidden for logs, lists of them.
#include "hub/db.hpp"

#include <charconv>

#include <fmt/format.h>

#include "net/percent.hpp"

namespace ombrix::hub {

namespace {

// Accepts only these twelve spellings; anything else, such as "yes" or "on", gives nullopt so that
// parseDsn rejects the value instead of guessing.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

Result<void> parseAddress(std::string_view addr, DsnConfig& cfg) {
    if (addr.empty()) return {};
    std::string_view host = addr, port;
    if (addr.front() == '[') {
        auto close = addr.find(']');
        if (close == std::string_view::npos) return makeError(Errc::badRequest, "invalid DSN: bad network address");
        host = addr.substr(1, close - 1);
        auto rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return makeError(Errc::badRequest, "invalid DSN: bad network address");
            port = rest.substr(1);
        }
    } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    // An empty host, as in ":3307", keeps the default host and changes only the port.
    if (!host.empty()) cfg.host = std::string(host);
    if (!port.empty()) {
        unsigned p = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        // The port must be all digits and between 1 and 65535. "33a6", "0" and "70000" all fail
        // here.
        if (ec != std::errc{} || ptr != port.data() + port.size() || p == 0 || p > 65535) {
            return makeError(Errc::badRequest, "invalid DSN: bad port in network address");
        }
        cfg.port = p;
    }
    return {};
}

// The span of the password inside a connection string, when it has one:
// [user[:password]@][net[(addr)]]/dbname[?params], '@' being the last one before the
// last '/', ':' the first one before that '@'.
std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view dsn) {
    // Without the slash (a malformed string) the password is still hidden: the whole text
    // is the part before the database name.
    auto slash = dsn.rfind('/');
    // If there is no slash, npos makes this the whole string.
    auto at = dsn.substr(0, slash).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = dsn.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{colon + 1, at};
}

}  // namespace

// An empty string is not an error and gives the defaults of DsnConfig, with an empty database
// name.
Result<DsnConfig> parseDsn(std::string_view dsn) {
    DsnConfig cfg;
    if (dsn.empty()) return cfg;
    auto slash = dsn.rfind('/');
    if (slash == std::string_view::npos) {
        return makeError(Errc::badRequest, "invalid DSN: missing the slash separating the database name");
    }
    std::string_view head = dsn.substr(0, slash);
    // Taking the last '@' and then the first ':' lets the password hold both characters. For
    // "u:p@s:s@tcp(h)/d" the user is "u" and the password is "p@s:s".
    if (auto at = head.rfind('@'); at != std::string_view::npos) {
        auto userinfo = head.substr(0, at);
        auto colon = userinfo.find(':');
        cfg.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
        head = head.substr(at + 1);
    }
    std::string_view net = head, addr;
    if (auto open = head.find('('); open != std::string_view::npos) {
        // Once '(' appears, the network part must end in ')'. For "tcp(db:3307)", net is "tcp" and
        // addr is "db:3307".
        if (head.back() != ')') {
            return makeError(Errc::badRequest, "invalid DSN: network address not terminated (missing closing brace)");
        }
        net = head.substr(0, open);
        addr = head.substr(open + 1, head.size() - open - 2);
    }
    // A bare "/db" or "@/db" means tcp with the default address.
    if (net.empty()) net = "tcp";
    if (net == "tcp") {
        auto r = parseAddress(addr, cfg);
        if (!r) return r.error();
    } else if (net == "unix") {
        cfg.net = "unix";
        // A unix network with no address falls back to this socket path.
        cfg.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
    } else {
        return makeError(Errc::badRequest, fmt::format("invalid DSN: unknown network {}", net));
    }

    std::string_view tail = dsn.substr(slash + 1);
    std::string_view query;
    if (auto q = tail.find('?'); q != std::string_view::npos) {
        query = tail.substr(q + 1);
        tail = tail.substr(0, q);
    }
    // Escapes in the database name are decoded. A malformed escape fails the whole parse.
    auto db = net::percentDecodeStrict(tail, false);
    if (!db) return makeError(Errc::badRequest, "invalid DSN: bad escape in the database name");
    cfg.database = std::move(*db);

    // Pairs are split on '&'. A pair with no '=' is skipped, and names other than charset and
    // parseTime are decoded and then ignored.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = pair.substr(0, eq);
        auto value = net::percentDecodeStrict(pair.substr(eq + 1), true);
        if (!value) return makeError(Errc::badRequest, fmt::format("invalid DSN: bad escape in parameter {}", name));
        if (name == "charset") {
            // A list means "the first one the server knows"; the first is the one we ask for.
            std::string_view list = *value;
            // "utf8mb4,utf8" selects "utf8mb4". An empty first entry, as in ",utf8", keeps the
            // default charset.
            auto first = list.substr(0, list.find(','));
            if (!first.empty()) cfg.charset = std::string(first);
        } else if (name == "parseTime") {
            auto b = parseBool(*value);
            if (!b) return makeError(Errc::badRequest, fmt::format("invalid DSN: invalid bool value: {}", *value));
            cfg.parseTime = *b;
        }
    }
    return cfg;
}

// For "u:secret@tcp(h)/d" the password span runs from index 2 to 8, which gives "u:***@tcp(h)/d".
// A string with no password is returned unchanged.
std::string redactDsn(std::string_view dsn) {
    auto span = passwordSpan(dsn);
    if (!span) return std::string(dsn);
    std::string out(dsn.substr(0, span->first));
    out += "***";
    out += dsn.substr(span->second);
    return out;
}

// Only space, tab and newline separate entries, so "a  b\tc" gives three strings. Runs of blanks
// produce no empty entries.
std::vector<std::string> splitDsnList(std::string_view list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < list.size() && list[j] != ' ' && list[j] != '\t' && list[j] != '\n') ++j;
        if (j > i) out.emplace_back(list.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace ombrix::hub
