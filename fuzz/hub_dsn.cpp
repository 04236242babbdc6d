// Connection strings given to the hub. Parsing never throws; a refusal says "invalid DSN:"
// and never repeats the password; an accepted string keeps every setting when its password
// is redacted, except the password itself. Input "A\0B" is tried as "A:<password>@B" with a
// marked password, so the fuzzer reaches every refusal with a password in place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hub/db.hpp"

using ombrix::fuzz::check;
namespace hub = ombrix::hub;

namespace {

constexpr std::string_view kMarkedPassword = "Pw9zMarkedSecret";

void checkOne(const std::string& dsn, std::string_view password) {
    ombrix::Result<hub::DsnConfig> cfg = ombrix::makeError("unset");
    std::string redacted;
    try {
        cfg = hub::parseDsn(dsn);
        redacted = hub::redactDsn(dsn);
    } catch (...) {
        ombrix::fuzz::fail("parseDsn or redactDsn threw", dsn);
    }
    if (!password.empty()) {
        check(redacted.find(password) == std::string::npos, "redacted text shows the password", redacted);
    }
    if (!cfg) {
        check(cfg.error().text.rfind("invalid DSN: ", 0) == 0, "refusal without its prefix", cfg.error().text);
        if (!password.empty())
            check(cfg.error().text.find(password) == std::string::npos, "refusal shows the password", cfg.error().text);
        return;
    }
    check(cfg->net == "tcp" || cfg->net == "unix", "unknown network accepted", dsn);
    if (cfg->net == "tcp") check(cfg->port >= 1 && cfg->port <= 65535, "port out of range accepted", dsn);
    if (!password.empty()) check(cfg->password == password, "password not read as written", dsn);

    if (cfg->password.empty()) return;
    auto again = hub::parseDsn(redacted);
    check(again.has_value(), "redacted text is refused", redacted);
    check(again->password == "***", "redacted password not in the password's place", redacted);
    check(again->user == cfg->user && again->net == cfg->net && again->host == cfg->host && again->port == cfg->port &&
              again->socket == cfg->socket && again->database == cfg->database && again->charset == cfg->charset &&
              again->parseTime == cfg->parseTime,
          "redaction changed another setting", redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto nul = text.find('\0');
    if (nul == std::string::npos) {
        checkOne(text, {});
        return 0;
    }
    std::string user = text.substr(0, nul), rest = text.substr(nul + 1);
    // The marked password must be the one the string holds: no separators around it.
    // ('@' is the last one before the last '/', so the rest may hold none.)
    if (user.find_first_of(":@/") != std::string::npos || rest.find('@') != std::string::npos ||
        (user + rest).find(kMarkedPassword) != std::string::npos)
        return 0;
    checkOne(user + ":" + std::string(kMarkedPassword) + "@" + rest, kMarkedPassword);
    return 0;
}
