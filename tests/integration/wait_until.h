#pragma once
// Waiting for a condition instead of sleeping a fixed time: a slow or busy machine only takes longer.
// Shared by the unit and integration suites.

#include <chrono>
#include <thread>

namespace kelvane::testing {

// Polls `pred` until it holds or `limit` has passed; answers whether it held. The deadlines are
// generous on purpose: they only bound how long a failing test takes.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace kelvane::testing
