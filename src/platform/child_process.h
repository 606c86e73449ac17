#pragma once
// A child process of this program (the settings and session windows): started, waited for, killed.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace kelvane::platform {

class ChildProcess {
 public:
  // Starts `exe` with `args` in `work_dir`; the error is the system's reason.
  static Result<std::shared_ptr<ChildProcess>> start(const std::string& exe, const std::vector<std::string>& args,
                                                     const std::string& work_dir);
  ~ChildProcess();

  // Blocks until the process has ended; answers its exit status (128 + signal when killed).
  int wait();
  // Kills the process unless it has already ended and been waited for.
  void kill();
  // Asks the child's window to come to the front (run_window presents it on SIGWINCH, whose default
  // is to be ignored, so a child still starting up is not ended by it).
  void raise_window();
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kelvane::platform
