// The metrics' text form.
#include "common/metrics.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(MetricsText, FamiliesSamplesAndHistogramsInTheFormat) {
  metrics::Histogram h;
  h.observe(5ms);        // on a bound: in that bucket
  h.observe(5ms + 1ns);  // just over: in the next
  h.observe(11s);        // over the last bound: only in +Inf
  h.observe(-3ns);       // a clock that went back counts as no time
  metrics::Exposition out;
  out.family("t_requests_total", "counter", "Requests, by \\route\\\nsecond line.");
  out.sample("t_requests_total", {}, 0);
  out.sample("t_requests_total", {{"route", "/a"}, {"code", "200"}},
             std::uint64_t{18446744073709551615u});
  out.family("t_level", "gauge", "Level.");
  out.sample("t_level", {{"version", "1.0 \"rc\"\\x\ny"}}, -2);
  out.sample("t_level", {{"unit", "ratio"}}, 0.25);
  out.family("t_seconds", "histogram", "Durations.");
  out.histogram("t_seconds", {{"op", "x"}}, h.snapshot());
  EXPECT_EQ(out.take(),
            "# HELP t_requests_total Requests, by \\\\route\\\\\\nsecond line.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total 0\n"
            "t_requests_total{route=\"/a\",code=\"200\"} 18446744073709551615\n"
            "# HELP t_level Level.\n"
            "# TYPE t_level gauge\n"
            "t_level{version=\"1.0 \\\"rc\\\"\\\\x\\ny\"} -2\n"
            "t_level{unit=\"ratio\"} 0.25\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"x\",le=\"0.005\"} 2\n"
            "t_seconds_bucket{op=\"x\",le=\"0.01\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.025\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.05\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.1\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.25\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"0.5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"1\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"2.5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"5\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"10\"} 3\n"
            "t_seconds_bucket{op=\"x\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{op=\"x\"} 11.010000001\n"
            "t_seconds_count{op=\"x\"} 4\n");
}

}  // namespace
