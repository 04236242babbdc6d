// The usage chart's data: minute and day counters folded into 15-minute and daily buckets.
#include <numeric>

#include "router/admin/usage_history.hpp"
#include "store_fixture.hpp"

namespace ombrix::router::testing {
namespace {

class UsageHistoryTest : public StoreTest {};

std::int64_t sum(const std::vector<std::int64_t>& v) { return std::accumulate(v.begin(), v.end(), std::int64_t{0}); }

TEST_F(UsageHistoryTest, FoldsTheCountersIntoBuckets) {
    now = localTime(2024, 1, 15, 10, 37, 0);
    exec("INSERT INTO rt_providers(id,name,sort) VALUES('a','A',2),('b','B',1),('quiet','Q',0)");
    exec(
        "INSERT INTO rt_usage(provider_id,minute,requests,tokens_in,tokens_out) VALUES"
        "('a','202401151036',2,10,5),"   // the current bucket (10:30-10:45)
        "('a','202401151030',1,1,1),"    // the same bucket
        "('a','202401141046',4,0,0),"    // the oldest bucket of the 24 hours (10:45 yesterday)
        "('a','202401141044',8,0,0),"    // just before it: only in the daily view
        "('b','202401131200',1,100,0),"  // two days ago
        "('b','202312010000',1,7,7),"    // older than 30 days
        "('b','garbage',9,9,9)");
    exec(
        "INSERT INTO rt_daily_usage(provider_id,day,requests) VALUES"
        "('a','2024-01-15',3),('a','2024-01-14',12),('b','2024-01-13',1),('b','2023-12-01',1)");

    auto h = readUsageHistory(*store, now);
    ASSERT_TRUE(h) << h.error().text;
    ASSERT_EQ(h->recentStarts.size(), 96u);
    EXPECT_EQ(h->recentStarts.back(), localTime(2024, 1, 15, 10, 30, 0));
    EXPECT_EQ(h->recentStarts.front(), localTime(2024, 1, 14, 10, 45, 0));
    ASSERT_EQ(h->recent.size(), 1u);  // b and quiet have nothing in the last 24 hours
    EXPECT_EQ(h->recent[0].provider, "a");
    EXPECT_EQ(h->recent[0].name, "A");
    EXPECT_EQ(h->recent[0].requests.back(), 3);
    EXPECT_EQ(h->recent[0].tokens.back(), 17);
    EXPECT_EQ(h->recent[0].requests.front(), 4);
    EXPECT_EQ(sum(h->recent[0].requests), 7);

    ASSERT_EQ(h->days.size(), 30u);
    EXPECT_EQ(h->days.back(), "2024-01-15");
    EXPECT_EQ(h->days.front(), "2023-12-17");
    ASSERT_EQ(h->daily.size(), 2u);
    EXPECT_EQ(h->daily[0].provider, "b");  // provider sort
    EXPECT_EQ(h->daily[0].requests[27], 1);
    EXPECT_EQ(h->daily[0].tokens[27], 100);
    EXPECT_EQ(sum(h->daily[0].requests), 1);
    EXPECT_EQ(h->daily[1].requests[29], 3);
    EXPECT_EQ(h->daily[1].requests[28], 12);
    EXPECT_EQ(h->daily[1].tokens[29], 17);
    EXPECT_EQ(sum(h->daily[1].tokens), 17);
}

TEST_F(UsageHistoryTest, EmptyTablesGiveFullAxesAndNoSeries) {
    auto h = readUsageHistory(*store, now);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(h->recentStarts.size(), 96u);
    EXPECT_EQ(h->days.size(), 30u);
    EXPECT_TRUE(h->recent.empty());
    EXPECT_TRUE(h->daily.empty());
}

}  // namespace
}  // namespace ombrix::router::testing
