/*
 * Writes the scrape text to a temporary file, runs the Python parser script on it as a child
 * process, and reads back one tab-separated sample per line of its stdout into the map.
 */
#include "support/prom_samples.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"

namespace ombrix::testing {

PromParse parsePromText(const std::string& text) {
    char name[] = "/tmp/ombrix-scrape-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return {.error = "no temporary file"};
    ::close(fd);
    std::ofstream(name, std::ios::binary) << text;
    ChildProcess py(
        {.argv = {"/usr/bin/python3", std::string(OMBRIX_SOURCE_DIR) + "/tests/support/prom_samples.py", name},
         .streams = ChildProcess::Streams::separate});
    const auto status = py.wait(std::chrono::seconds(60));
    ::unlink(name);
    PromParse out;
    // ok needs both a started child and exit status 0; error keeps the child's stderr either way.
    out.ok = py.started() && status == 0;
    out.error = py.err();
    std::istringstream lines(py.out());
    std::string line;
    while (std::getline(lines, line)) {
        auto a = line.find('\t'), b = line.rfind('\t');
        // Lines without two distinct tabs are skipped; the labels are the text between the first
        // and the last tab.
        if (a == std::string::npos || a == b) continue;
        out.samples[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = std::stod(line.substr(b + 1));
    }
    return out;
}

}  // namespace ombrix::testing
