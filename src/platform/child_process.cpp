#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvane::platform {
namespace {

// Variables that belong to this process only: a test driver's inspector address must not make a
// child window try to listen on the same port.
bool inherited(const char* entry) { return std::strncmp(entry, "WEBKIT_INSPECTOR_SERVER=", 24) != 0; }

}  // namespace

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& work_dir) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (inherited(*e)) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{std::strerror(rc)};
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  // A process nobody waited for would stay a zombie.
  std::lock_guard lock(mu_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ChildProcess::wait() {
  // Wait without reaping first, so kill() can never hit a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    reaped_ = true;
  }
  return status_;
}

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

void ChildProcess::raise_window() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGWINCH);
}

}  // namespace kelvane::platform
