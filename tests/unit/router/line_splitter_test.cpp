// The event-stream line splitter: the same lines whatever the read boundaries, and the
// length limit applied to the line without its "\r\n".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/relay/engine.hpp"

namespace ombrix::router {
namespace {

// Result of one chunked run. ok turns false at the first chunk the splitter refuses, and lines
// holds every line handed out up to that point, in order.
struct Split {
    bool ok = true;
    std::vector<std::string> lines;
};

// Feeds the stream to a fresh LineSplitter in slices of chunk bytes, where the last slice may be
// shorter. The loop stops at the first refused slice. Only on success is finish() asked for a
// final line that had no line end of its own.
Split feedInChunks(std::string_view stream, std::size_t chunk, std::size_t maxLine) {
    LineSplitter splitter(maxLine);
    Split r;
    for (std::size_t at = 0; at < stream.size() && r.ok; at += chunk)
        r.ok = splitter.each(stream.substr(at, chunk), [&r](std::string_view line) { r.lines.emplace_back(line); });
    if (r.ok)
        if (auto last = splitter.finish()) r.lines.push_back(*last);
    return r;
}

TEST(LineSplitter, SameLinesForEveryChunking) {
    // Mixes \r\n and \n endings with blank lines between events, and ends in a bare \r that must
    // not appear in the last line.
    const std::string stream = "data: {\"a\":1}\r\n\r\ndata: [DONE]\n\nevent: x\r\ndata: tail\r";
    const std::vector<std::string> want = {"data: {\"a\":1}", "", "data: [DONE]", "", "event: x", "data: tail"};
    // Runs every chunk size from 1 byte up to the whole stream. A \r\n pair split across two reads
    // must still give a single line end, not an extra empty line.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        auto got = feedInChunks(stream, chunk, 64);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.lines, want);
    }
}

// With a limit of 4, "abcd" plus its ending fits, while "abcde" fails whether or not it ends. A \r
// in the middle of a line is content, which makes "abc\rd" five bytes long.
TEST(LineSplitter, LimitCountsTheLineWithoutItsEnd) {
    struct Case {
        const char* name;
        std::string stream;
        bool ok;
    };
    const Case cases[] = {
        {"exactly the limit, \\r\\n", "abcd\r\nx\n", true},
        {"exactly the limit, \\n", "abcd\nx\n", true},
        {"exactly the limit, last line with \\r", "abcd\r", true},
        {"one over, \\r\\n", "abcde\r\n", false},
        {"one over, no end", "abcde", false},
        {"\\r inside the line counts", "abc\rd\n", false},
    };
    for (const auto& c : cases) {
        // Each case also runs at every chunk size, so the verdict cannot depend on where a read
        // boundary falls.
        for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(feedInChunks(c.stream, chunk, 4).ok, c.ok);
        }
    }
}

}  // namespace
}  // namespace ombrix::router
