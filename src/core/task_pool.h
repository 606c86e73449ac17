#pragma once
// Worker threads for bridge calls and other short background work. Threads are started on demand
// up to a limit, so a call that blocks (a dialog, a host-key question) does not hold up the rest.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Returns false once the pool is shut down, or when it has no thread and cannot start one; the
  // task is then not run.
  bool post(std::function<void()> task);

  // Runs what is queued, then joins every thread. Later posts are refused.
  void shutdown();

 private:
  void work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kelvane
