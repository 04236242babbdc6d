/*
 * Keeps Prometheus-style counters, gauges and histograms in memory and writes them out as text.
 * Each family stores its series in maps keyed by the label values, in label-name order: counters
 * and gauges in `values_`, histograms in `histograms_`, all behind `mu_`. Every write first passes
 * the label values through `boundedLocked`, which swaps a capped label's new value for "other"
 * once its cap is reached. `render` writes the HELP and TYPE lines, then one sample line per
 * series, or the bucket, sum and count lines per histogram series.
 */
#include "net/metrics.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ombrix::net {

MetricFamily::MetricFamily(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
                           std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      labelNames_(std::move(labelNames)),
      buckets_(std::move(buckets)) {}

// `operator[]` creates the bound if the index has none yet. Calling it again for the same index
// only changes the cap, and the values already admitted stay admitted.
MetricFamily& MetricFamily::boundLabel(std::size_t index, std::size_t maxDistinct) {
    std::lock_guard lk(mu_);
    bounds_[index].maxDistinct = maxDistinct;
    return *this;
}

// Callers must hold `mu_`. With a cap of 2 and "a" and "b" already seen, "a" passes unchanged and
// "c" becomes "other". A literal "other" that is not yet seen takes a slot like any other value.
std::vector<std::string> MetricFamily::boundedLocked(const std::vector<std::string>& values) {
    if (bounds_.empty()) return values;
    std::vector<std::string> out = values;
    for (auto& [index, bound] : bounds_) {
        // An index past the values given is skipped, so a short vector is not padded.
        if (index >= out.size()) continue;
        std::string& v = out[index];
        if (bound.seen.count(v)) continue;
        if (bound.seen.size() < bound.maxDistinct) bound.seen.insert(v);
        else v = "other";
    }
    return out;
}

void MetricFamily::add(const std::vector<std::string>& values, double by) {
    std::lock_guard lk(mu_);
    // A series that does not exist yet is created at 0, so the first `add` leaves it at `by`.
    values_[boundedLocked(values)] += by;
}

void MetricFamily::set(const std::vector<std::string>& values, double to) {
    std::lock_guard lk(mu_);
    values_[boundedLocked(values)] = to;
}

void MetricFamily::observe(const std::vector<std::string>& values, double v) {
    std::lock_guard lk(mu_);
    auto& h = histograms_[boundedLocked(values)];
    // The counts are sized on the first observation of each series.
    if (h.counts.empty()) h.counts.assign(buckets_.size(), 0);
    // Only the first bucket whose bound is at least `v` is counted. With buckets {0.1, 1}, 0.5
    // counts in bucket 1, while 5 (or NaN) counts in no bucket and adds only to `count` and `sum`.
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (v <= buckets_[i]) {
            ++h.counts[i];
            break;
        }
    }
    ++h.count;
    h.sum += v;
}

double MetricFamily::value(const std::vector<std::string>& values) const {
    std::lock_guard lk(mu_);
    // A value never admitted to a bounded label was counted under "other".
    std::vector<std::string> key = values;
    // Unlike `boundedLocked`, this lookup admits nothing into `seen`, so reading a value never
    // uses up a slot.
    for (const auto& [index, bound] : bounds_) {
        if (index < key.size() && !bound.seen.count(key[index])) key[index] = "other";
    }
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
}

std::string escapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Whole numbers below 1e15 in magnitude go through `long long`, so 3.0 prints as "3" rather than
// with a fraction. Other values, such as 2.5, use fmt's shortest form.
std::string formatSampleValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return fmt::format("{}", v);
}

namespace {

// Label pairs are taken up to the shorter of names and values. The extra pair comes last and is
// not escaped. For example, {"code"}, {"200"}, "le", "0.5" gives {code="200",le="0.5"}, and with
// no pairs at all the result is empty, with no braces.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        out += out.empty() ? "{" : ",";
        out += fmt::format("{}=\"{}\"", names[i], escapeLabelValue(values[i]));
    }
    if (!extraName.empty()) {
        out += out.empty() ? "{" : ",";
        out += fmt::format("{}=\"{}\"", extraName, extraValue);
    }
    if (!out.empty()) out += "}";
    return out;
}

}  // namespace

void MetricFamily::render(std::string& out) const {
    // Indexed by `Kind`, so this order must follow the enum's.
    static constexpr const char* kTypes[] = {"counter", "gauge", "histogram"};
    std::string help;
    // HELP text escapes only backslash and newline. Quotes are escaped only inside label values.
    for (char c : help_) help += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, help, name_, kTypes[static_cast<int>(kind_)]);
    std::lock_guard lk(mu_);
    if (kind_ != Kind::histogram) {
        // A family without labels shows its single series even before it moved.
        if (values_.empty() && labelNames_.empty()) out += fmt::format("{} 0\n", name_);
        for (const auto& [values, v] : values_) {
            out += fmt::format("{}{} {}\n", name_, labelText(labelNames_, values), formatSampleValue(v));
        }
        return;
    }
    // The stored per-bucket counts are summed here into the cumulative counts the format expects.
    // The "+Inf" line uses the total count, which also covers observations above every bound.
    auto one = [&](const std::vector<std::string>& values, const Histogram* h) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
            if (h) cumulative += h->counts[i];
            out += fmt::format("{}_bucket{} {}\n", name_,
                               labelText(labelNames_, values, "le", formatSampleValue(buckets_[i])), cumulative);
        }
        const std::uint64_t count = h ? h->count : 0;
        out += fmt::format("{}_bucket{} {}\n", name_, labelText(labelNames_, values, "le", "+Inf"), count);
        out += fmt::format("{}_sum{} {}\n", name_, labelText(labelNames_, values), formatSampleValue(h ? h->sum : 0));
        out += fmt::format("{}_count{} {}\n", name_, labelText(labelNames_, values), count);
    };
    // As with counters, a histogram without labels shows a zeroed series before its first
    // observation.
    if (histograms_.empty() && labelNames_.empty()) one({}, nullptr);
    for (const auto& [values, h] : histograms_) one(values, &h);
}

}  // namespace ombrix::net
