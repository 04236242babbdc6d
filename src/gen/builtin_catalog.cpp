// Build step: writes the router's built-in catalog, the document a hub publishes from its
// fresh seed, as a C++ source that defines it (and its seed date) as text.
//
// usage: ombrix_builtin_catalog OUT.cpp
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "catalog/catalog.hpp"
#include "hub/seed.hpp"
#include "hub/seed_catalog.hpp"

namespace {

// Midnight UTC of a YYYY-MM-DD date, or -1.
long long utcMidnight(const std::string& date) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return -1;
    if (m < 1 || m > 12 || d < 1 || d > 31) return -1;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<long long>(timegm(&tm));
}

std::string cppBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 5);
    for (unsigned char c : text) out += fmt::format("'\\x{:02x}',", c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
        return 2;
    }
    auto seed = ombrix::hub::parseSeed(ombrix::hub::kSeedJson);
    if (!seed) {
        std::fprintf(stderr, "seed.json: %s\n", seed.error().text.c_str());
        return 1;
    }
    const long long at = utcMidnight(seed->date);
    if (at < 0) {
        std::fprintf(stderr, "seed.json: \"date\" must be YYYY-MM-DD, got \"%s\"\n", seed->date.c_str());
        return 1;
    }
    // The version number is the seed date's digits; the router shows the document as
    // builtin-<date> and never compares it with a hub's numbers.
    const long long version = std::stoll(seed->date.substr(0, 4) + seed->date.substr(5, 2) + seed->date.substr(8, 2));
    const auto doc = ombrix::hub::seedCatalog(*seed, version, at);
    const std::string json = ombrix::catalog::ToJSON(doc);

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "#include <string_view>\nnamespace ombrix::router {\n"
        << "static const char kBuiltinBytes[] = {" << cppBytes(json) << " 0};\n"
        << "extern const std::string_view kBuiltinCatalogJson{kBuiltinBytes, sizeof(kBuiltinBytes) - 1};\n"
        << "extern const std::string_view kBuiltinCatalogDate{\"" << seed->date << "\"};\n}\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
