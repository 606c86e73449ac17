#pragma once
// Runs the calls that arrive on a transport, shared by every transport. Each call gets a worker
// thread of its own, so calls waiting on the user or the network never hold up the rest; calls that
// answer or cancel a wait (Lane::Release) have threads of their own, one of them kept for good, so
// they run even when the system starts no more threads.

#include <functional>
#include <string>
#include <string_view>

#include "bridge/registry.h"
#include "core/task_pool.h"

namespace kelvane::bridge {

class Dispatcher {
 public:
  // `registry` must outlive the dispatcher and be complete before the first frame.
  explicit Dispatcher(const Registry& registry);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Hands the answer frame for `frame` to `reply`: from a worker thread once the call has run, or
  // at once, on this thread, for a frame that is not a call or a call that cannot be started.
  void dispatch(std::string_view frame, std::function<void(std::string)> reply);

  // Lets running calls end and joins their threads; later frames are answered "程序正在退出".
  void shutdown();

 private:
  const Registry& registry_;
  TaskPool ordinary_;
  TaskPool release_{1};
};

}  // namespace kelvane::bridge
