#pragma once
// One thread that runs the short timers of many objects (a manager's terminals): the nearest
// deadline is computed in one place instead of one sleeping thread per timer.
//
// Threads: at, after and cancel may be called from any thread, also from a callback. Callbacks run
// one at a time on the timer thread, never under the timers' lock, so they may set or cancel
// timers; they must not block for long, as every other timer waits behind them. stop() (and the
// destructor) joins the thread; callbacks not yet run are dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvane {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;  // 0 is no timer

  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` once at `when` (at once when that has passed); 0 once stopped.
  Id at(Clock::time_point when, std::function<void()> fn);
  Id after(Clock::duration delay, std::function<void()> fn) { return at(Clock::now() + delay, std::move(fn)); }
  // The timer will not run; when it is running, waits until it has returned (unless called from
  // the timer thread). Unknown and finished ids are ignored.
  void cancel(Id id);
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;  // a nearer deadline, or stopping
  std::condition_variable done_;  // a callback returned
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  Id last_ = 0;
  Id running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id threadId_;  // set once, before any other thread sees the timers
};

}  // namespace kelvane
