// The simulator's records across a reset: a request still being handled when the next test resets the
// records must not leave its findings in that test's record.
#include "sim/sim_state.h"

#include <gtest/gtest.h>

namespace {

sim::RecordedRequest Request(std::string path) {
  sim::RecordedRequest request;
  request.origin = "relay";
  request.method = "POST";
  request.path = std::move(path);
  return request;
}

TEST(SimStateTest, FindingsOfARequestFromBeforeTheResetAreDropped) {
  sim::State state;
  std::size_t before = state.Record(Request("/old"));
  state.Record(Request("/old-too"));
  state.ResetRecords();
  std::size_t after = state.Record(Request("/new"));

  // The old request's handling ends after the reset, as it does when one test's request is slow.
  state.AddFinding(before, "/old", "late finding");
  state.AddFinding(after, "/new", "current finding");

  const auto findings = state.FindingsJSON();
  ASSERT_EQ(findings.size(), 1u) << findings.dump(1);
  EXPECT_EQ(findings[0]["path"], "/new");
  EXPECT_EQ(findings[0]["problem"], "current finding");
  // Numbered from the reset, and the same number the request record shows.
  EXPECT_EQ(findings[0]["request"], 0);
  const auto requests = state.RequestsJSON();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["index"], 0);
  EXPECT_EQ(requests[0]["path"], "/new");
}

}  // namespace
