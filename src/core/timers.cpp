#include "core/timers.h"

#include <algorithm>
#include <vector>

namespace kelvane {

Timers::Timers() : thread_([this] { run(); }) { threadId_ = thread_.get_id(); }

Timers::~Timers() { stop(); }

Timers::Id Timers::at(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  Id id = ++last_;
  auto it = due_.emplace(std::pair(when, id), std::move(fn)).first;
  if (it == due_.begin()) wake_.notify_one();
  return id;
}

void Timers::cancel(Id id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock: it may own what calls back in here
  std::unique_lock lock(mu_);
  auto it = std::find_if(due_.begin(), due_.end(), [&](const auto& entry) { return entry.first.second == id; });
  if (it != due_.end()) {
    dropped = std::move(it->second);
    due_.erase(it);
  }
  if (std::this_thread::get_id() != threadId_) done_.wait(lock, [&] { return running_ != id; });
  lock.unlock();
}

void Timers::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && std::this_thread::get_id() != threadId_) thread_.join();
  decltype(due_) dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(due_);
  }
}

void Timers::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    const Clock::time_point when = first->first.first;  // a copy: the timer may go while we wait
    if (when > Clock::now()) {
      wake_.wait_until(lock, when);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    running_ = first->first.second;
    due_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    done_.notify_all();
  }
}

}  // namespace kelvane
