#pragma once
// Worker threads for bridge calls. A task never waits for a busy thread: an idle one takes it, or a
// new one starts, so however many tasks block (a dialog, a host-key question) the rest still run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace kelvane {

class TaskPool {
 public:
  // `kept` threads start now and stay until shutdown; the others end after a while without work.
  explicit TaskPool(size_t kept = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Refused once the pool is shut down, and when no thread is free and the system starts no new
  // one: then the task waits for a kept thread, or, with none kept, is refused with the cause.
  Result<void> post(std::function<void()> task);

  // Runs what is queued, then joins every thread. Later posts are refused.
  void shutdown();

 private:
  void work(bool kept);
  Result<void> add_thread(bool kept);  // with mu_ held
  void reap();                   // with mu_ held

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
  size_t idle_ = 0;
  size_t kept_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvane
