// A Prometheus text scrape read back with the official parser (prom_samples.py beside this
// file, run by Debian's python3 with python3-prometheus-client), so a test checks the text
// a real scraper accepts, not what a hand-written reader would.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace ombrix::testing {

// (sample name, labels as the parser prints them) → value.
using PromSamples = std::map<std::pair<std::string, std::string>, double>;

struct PromParse {
    bool ok = false;
    std::string error;  // the parser's complaint when it refused the text
    PromSamples samples;
};

PromParse parsePromText(const std::string& text);

}  // namespace ombrix::testing
