/*
 * Drives a RestartPlan through lost, starting and settled with a time passed in by hand, so each
 * wait is checked exactly and without sleeping; a last test asks disk_has_room about two paths.
 */
#include "tunewick/daemon/supervisor.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tunewick::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPlan::Clock;

TEST(RestartPlan, WaitsTwiceAsLongAfterEachLossAndGivesUpAfterFive) {
  RestartPlan plan;
  EXPECT_FALSE(plan.due());
  const Clock::time_point at = Clock::now();
  for (auto wait : {1s, 2s, 4s, 8s}) {
    plan.lost("Model executor disconnected", at);
    // Must stop the test when empty, since the next line dereferences the result.
    ASSERT_TRUE(plan.due());
    EXPECT_EQ(*plan.due() - at, std::chrono::duration_cast<Clock::duration>(wait));
    plan.starting();
    EXPECT_FALSE(plan.due()) << "nothing is due while the new worker starts";
    EXPECT_FALSE(plan.gave_up());
  }
  // The fifth loss in a row still earns a wait, 1 s doubled four times; the sixth earns none.
  plan.lost("Model executor disconnected", at);
  EXPECT_EQ(*plan.due() - at, std::chrono::duration_cast<Clock::duration>(16s));
  plan.starting();
  plan.lost("Incompatible model executor protocol", at);
  EXPECT_TRUE(plan.gave_up());
  EXPECT_FALSE(plan.due()) << "no sixth worker";
  EXPECT_EQ(plan.losses(), 6u);
  EXPECT_EQ(plan.cause(), "Incompatible model executor protocol");
}

TEST(RestartPlan, AWorkerWhoseModelsCameUpEndsTheRunOfLosses) {
  RestartPlan plan;
  const Clock::time_point at = Clock::now();
  plan.lost("first", at);
  plan.starting();
  plan.lost("second", at);
  plan.starting();
  // Without this the third loss would wait 4 s and count as 3.
  plan.settled();
  EXPECT_FALSE(plan.cause());
  plan.lost("third", at);
  EXPECT_EQ(*plan.due() - at, std::chrono::duration_cast<Clock::duration>(1s)) << "counted from the start again";
  EXPECT_EQ(plan.losses(), 1u);
}

TEST(DiskRoom, AFolderThatCannotBeAskedCountsAsFull) {
  // Needs free space in /tmp on the machine running the test.
  EXPECT_TRUE(disk_has_room("/tmp"));
  EXPECT_FALSE(disk_has_room("/no/such/folder/anywhere"));
}

}  // namespace
}  // namespace tunewick::daemon
