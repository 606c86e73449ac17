#pragma once
// How much resident memory a piece of code took at its peak, from the kernel's high-water mark.

#include <fstream>
#include <functional>
#include <string>

namespace kelvane::testing {

// From /proc/self/status, in KiB; -1 when absent.
inline long long proc_status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// MiB by which the peak resident size rose above the size before `fn` ran.
inline long long peak_growth_mib(const std::function<void()>& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark to the current size
  const long long before = proc_status_kib("VmRSS");
  fn();
  return (proc_status_kib("VmHWM") - before) / 1024;
}

}  // namespace kelvane::testing
