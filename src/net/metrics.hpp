// Counters, gauges and histograms kept in memory and written in the Prometheus text format
// (version 0.0.4). Label values are whatever the caller passes: callers keep them bounded
// and free of secrets and of request text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::net {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

// One family of series sharing a name, a help text and label names.
class MetricFamily {
public:
    enum class Kind { counter, gauge, histogram };

    MetricFamily(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
                 std::vector<double> buckets = {});

    // Past `maxDistinct` distinct values of label `index`, further values of it are counted
    // under "other": a label a client chooses cannot grow the series without bound.
    MetricFamily& boundLabel(std::size_t index, std::size_t maxDistinct);

    // Counters and gauges. `values` are given in the order of the label names.
    void add(const std::vector<std::string>& values, double by = 1);
    void set(const std::vector<std::string>& values, double to);
    // Histograms.
    void observe(const std::vector<std::string>& values, double v);
    // The current value of a counter or gauge series (0 when it was never touched).
    double value(const std::vector<std::string>& values) const;

    // Appends the family's HELP, TYPE and sample lines.
    void render(std::string& out) const;

    const std::string& name() const { return name_; }

private:
    struct Histogram {
        std::vector<std::uint64_t> counts;  // per bucket, not cumulative
        std::uint64_t count = 0;
        double sum = 0;
    };

    std::string name_;
    std::string help_;
    Kind kind_;
    std::vector<std::string> labelNames_;
    std::vector<double> buckets_;
    // Label index -> the cap and the values seen so far.
    struct Bound {
        std::size_t maxDistinct = 0;
        std::set<std::string> seen;
    };
    std::map<std::size_t, Bound> bounds_;
    std::vector<std::string> boundedLocked(const std::vector<std::string>& values);
    mutable std::mutex mu_;
    std::map<std::vector<std::string>, double> values_;
    std::map<std::vector<std::string>, Histogram> histograms_;
};

// A label value as the format wants it inside double quotes.
std::string escapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, +Inf, -Inf, NaN.
std::string formatSampleValue(double v);

}  // namespace ombrix::net
