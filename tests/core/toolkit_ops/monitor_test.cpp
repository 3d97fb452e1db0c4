/*
 * Tests Monitor, which checks a condition callback on its own thread and calls a done callback
 * once the condition holds. Either callback may be passed as null and added later. The tests
 * expect a missing one to be awaited for Monitor::kCallbackWait, two seconds, after which the
 * monitor fails with an error naming it. A condition that throws ends the monitor with the
 * exception text. Since there is no overall limit, destroying the monitor is what stops a watch
 * that never succeeds.
 */
#include "core/toolkit_ops/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Long enough for any case here (limits are 2 s, polls 1 s) on a busy machine.
constexpr auto kGenerous = 10s;

// Counts calls from the monitor's thread, hence the atomic counters.
struct Calls {
  std::atomic<int> done{0};
  std::atomic<int> checks{0};
  std::thread::id done_thread;

  Monitor::DoneCallback on_done() {
    return [this] {
      // Recorded so a test can show done ran on a thread other than the caller's.
      done_thread = std::this_thread::get_id();
      ++done;
    };
  }
};

TEST(MonitorTest, CallsDoneOnceOnItsOwnThreadWhenTheConditionHolds) {
  Calls calls;
  // Unmet at the first check, met at the second.
  Monitor monitor(calls.on_done(), [&] { return ++calls.checks >= 2; }, 1);
  ASSERT_TRUE(monitor.wait(kGenerous));
  EXPECT_EQ(monitor.state(), Monitor::State::done);
  // After done is reached by polling, monitoring() stays true; compare the test below, where it is
  // false.
  EXPECT_TRUE(monitor.monitoring());
  EXPECT_EQ(calls.checks, 2);
  EXPECT_EQ(calls.done, 1);
  EXPECT_NE(calls.done_thread, std::this_thread::get_id());
  EXPECT_TRUE(monitor.error().empty());
}

TEST(MonitorTest, DoneCallbackAddedRightAfterCreation) {
  Calls calls;
  // The done callback is null at creation and added right after, well within the two-second wait.
  Monitor monitor(nullptr, [] { return true; });
  monitor.add_done_callback(calls.on_done());
  ASSERT_TRUE(monitor.wait(kGenerous));
  EXPECT_EQ(monitor.state(), Monitor::State::done);
  EXPECT_FALSE(monitor.monitoring());
  EXPECT_EQ(calls.done, 1);
}

TEST(MonitorTest, ConditionAddedOneSecondLaterWorks) {
  Calls calls;
  // The condition arrives after one second, still inside the two-second wait.
  Monitor monitor(calls.on_done(), nullptr);
  std::this_thread::sleep_for(1s);
  monitor.add_condition_callback([] { return true; });
  ASSERT_TRUE(monitor.wait(kGenerous));
  EXPECT_EQ(monitor.state(), Monitor::State::done);
  EXPECT_EQ(calls.done, 1);
}

TEST(MonitorTest, NoConditionForTwoSecondsEndsWithoutCallingDone) {
  Calls calls;
  const auto start = std::chrono::steady_clock::now();
  Monitor monitor(calls.on_done(), nullptr);
  ASSERT_TRUE(monitor.wait(kGenerous));
  // Failure must come only after the full callback wait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Monitor::kCallbackWait);
  EXPECT_EQ(monitor.state(), Monitor::State::failed);
  EXPECT_EQ(monitor.error(), "The condition function is not callable after 2 seconds.");
  // A condition that comes too late changes nothing.
  monitor.add_condition_callback([] { return true; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.done, 0);
}

TEST(MonitorTest, ConditionMetAtOnceWithoutDoneCallbackEndsWithoutACall) {
  Calls calls;
  // The condition is met at the first check, yet done is missing.
  Monitor monitor(nullptr, [&] {
    ++calls.checks;
    return true;
  });
  ASSERT_TRUE(monitor.wait(kGenerous));
  EXPECT_EQ(monitor.state(), Monitor::State::failed);
  EXPECT_EQ(monitor.error(), "The done function is not callable after 2 seconds.");
  // Exactly one check: the met condition is not polled again while waiting for done.
  EXPECT_EQ(calls.checks, 1);
  monitor.add_done_callback(calls.on_done());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.done, 0);
}

TEST(MonitorTest, ThrowingConditionEndsTheMonitor) {
  Calls calls;
  Monitor monitor(calls.on_done(), []() -> bool { throw std::runtime_error("folder gone"); });
  ASSERT_TRUE(monitor.wait(kGenerous));
  EXPECT_EQ(monitor.state(), Monitor::State::failed);
  // The error text includes the exception message.
  EXPECT_NE(monitor.error().find("folder gone"), std::string::npos);
  EXPECT_EQ(calls.done, 0);
}

// There is no overall limit, so dropping the monitor is how watching ends.
TEST(MonitorTest, DestroyingAWatchingMonitorStopsItPromptly) {
  Calls calls;
  const auto start = std::chrono::steady_clock::now();
  {
    Monitor monitor(calls.on_done(), [&] {
      ++calls.checks;
      return false;
    }, 60);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(monitor.monitoring());
    // wait returns false when the monitor has not ended within the given time.
    EXPECT_FALSE(monitor.wait(10ms));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // One check shows the first runs at once, and that the destructor does not wait for the next
  // poll.
  EXPECT_EQ(calls.checks, 1);
  EXPECT_EQ(calls.done, 0);
}

}  // namespace
}  // namespace vantrel
