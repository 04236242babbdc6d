// Series of one metric family: a label bounded in its distinct values.
#include <gtest/gtest.h>

#include <string>

#include "net/metrics.hpp"

namespace ombrix::net {
namespace {

// Past the bound, new values of the bounded label are counted under "other"; values seen
// before keep their own series, and other labels are left alone.
TEST(MetricFamily, BoundedLabelFoldsNewValuesIntoOther) {
    MetricFamily f{"t_requests_total", "Test.", MetricFamily::Kind::counter, {"model", "status"}};
    f.boundLabel(0, 3);
    for (int i = 0; i < 10; ++i) f.add({"m" + std::to_string(i), "2xx"});
    f.add({"m1", "5xx"});
    f.add({"m9", "5xx"});
    EXPECT_EQ(f.value({"m0", "2xx"}), 1);
    EXPECT_EQ(f.value({"m2", "2xx"}), 1);
    EXPECT_EQ(f.value({"m1", "5xx"}), 1) << "a value seen before keeps its series";
    EXPECT_EQ(f.value({"other", "2xx"}), 7);
    EXPECT_EQ(f.value({"other", "5xx"}), 1);
    EXPECT_EQ(f.value({"m5", "2xx"}), 7) << "an unseen value reads the series it was counted in";
    std::string out;
    f.render(out);
    EXPECT_EQ(out.find("m3"), std::string::npos) << out;
    EXPECT_NE(out.find("t_requests_total{model=\"other\",status=\"2xx\"} 7"), std::string::npos) << out;
}

}  // namespace
}  // namespace ombrix::net
