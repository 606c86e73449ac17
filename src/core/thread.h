#pragma once
// Starting a thread for outside work. std::thread throws when the system has no thread to give (a
// process or cgroup limit); uncaught, that ends the program, so it comes back as an error here.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.h"

namespace kelvane {

// On failure `fn` is dropped unrun.
template <class F>
Result<std::thread> start_thread(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Error{"无法创建线程: " + e.code().message()};
  }
}

}  // namespace kelvane
