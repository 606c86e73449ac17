#include "core/task_pool.h"

#include <algorithm>
#include <chrono>

#include "core/thread.h"

namespace kelvane {
namespace {
// Long enough that a burst of calls reuses its threads, short enough that they do not stay for good.
constexpr auto kIdleEnd = std::chrono::seconds(30);
}  // namespace

TaskPool::TaskPool(size_t kept) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kept; ++i)
    if (add_thread(true).ok()) ++kept_;
}

TaskPool::~TaskPool() { shutdown(); }

Result<void> TaskPool::add_thread(bool kept) {
  auto thread = start_thread([this, kept] { work(kept); });
  if (!thread.ok()) return thread.error();
  threads_.push_back(std::move(thread).value());
  return success();
}

void TaskPool::reap() {
  for (auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

Result<void> TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return Error{"程序正在退出"};
  reap();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return success();
  }
  auto started = add_thread(false);
  if (started.ok() || kept_ > 0) return success();
  queue_.pop_back();
  return started.error();
}

void TaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void TaskPool::work(bool kept) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woken = true;
      if (kept)
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      else
        woken = wake_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) {
        // Joined by a later post or by shutdown.
        if (!stopping_) ended_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace kelvane
