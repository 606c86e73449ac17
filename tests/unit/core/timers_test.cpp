#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/timers.h"

using namespace kelvane;
using namespace std::chrono_literals;

TEST(Timers, RunInDeadlineOrderAndMaySetAndCancelFromACallback) {
  Timers timers;
  std::mutex mu;
  std::vector<int> ran;
  std::promise<void> gate, last;
  auto note = [&](int n) {
    std::lock_guard lock(mu);
    ran.push_back(n);
  };
  // Held up until every timer below is set and due, so only their deadlines decide the order.
  auto past = Timers::Clock::now() - 1s;
  timers.at(past, [&] { gate.get_future().wait(); });
  timers.at(past + 30ms, [&] { note(3); });
  Timers::Id doomed = timers.at(past + 20ms, [&] { note(99); });
  timers.at(past + 10ms, [&] {
    note(1);
    timers.cancel(doomed);  // from the timer thread: returns at once
    timers.after(0ms, [&] {
      note(4);
      last.set_value();
    });
  });
  gate.set_value();
  ASSERT_EQ(last.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
}

TEST(Timers, CancelWaitsForARunningCallbackAndStopDropsTheRest) {
  Timers timers;
  std::promise<void> started, release;
  std::atomic<bool> returned{false};
  Timers::Id id = timers.after(0ms, [&] {
    started.set_value();
    release.get_future().wait();
    returned = true;
  });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  auto cancelled = std::async(std::launch::async, [&] { timers.cancel(id); });
  EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout) << "cancel returned while its callback ran";
  release.set_value();
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(returned);

  std::atomic<bool> late{false};
  timers.after(1h, [&] { late = true; });
  timers.stop();
  EXPECT_EQ(timers.after(0ms, [&] { late = true; }), 0u);
  EXPECT_FALSE(late);
}
