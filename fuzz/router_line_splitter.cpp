// The event-stream line splitter against a plain reference split: the first two bytes pick
// the line limit and the chunk sizes, the rest is the stream. Whatever the chunking, the
// lines are those of the whole stream, "\r\n" ends a line like "\n", and a line over the
// limit is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "router/relay/engine.hpp"

using ombrix::fuzz::check;

namespace {

struct Split {
    std::vector<std::string> lines;
    bool tooLong = false;
};

Split referenceSplit(std::string_view s, std::size_t maxLine) {
    Split r;
    std::size_t start = 0;
    while (start < s.size()) {
        auto nl = s.find('\n', start);
        const bool ended = nl != std::string_view::npos;
        std::string line(s.substr(start, ended ? nl - start : std::string_view::npos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > maxLine) {
            r.tooLong = true;
            return r;
        }
        r.lines.push_back(std::move(line));
        if (!ended) break;
        start = nl + 1;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t maxLine = data[0] % 64;
    const std::size_t chunk = data[1] % 16 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    ombrix::router::LineSplitter splitter(maxLine);
    std::vector<std::string> got;
    bool ok = true;
    for (std::size_t at = 0; at < stream.size() && ok; at += chunk)
        ok = splitter.each(stream.substr(at, chunk), [&got](std::string_view line) { got.emplace_back(line); });
    std::optional<std::string> last;
    if (ok) last = splitter.finish();
    if (last) got.push_back(*last);

    const Split want = referenceSplit(stream, maxLine);
    if (want.tooLong) {
        check(!ok, "over-long line accepted");
        return 0;
    }
    check(ok, "line within the limit refused");
    check(got == want.lines, "lines differ from the reference split");
    for (const auto& l : got) check(l.find('\n') == std::string::npos, "line holds a line end");
    return 0;
}
