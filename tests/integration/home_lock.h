#pragma once
// Cases that install into or clear the one test user's home (~/.sterrow) take turns across test
// processes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class HomeLock {
 public:
  HomeLock() {
    fd_ = ::open("/tmp/kelvane-monitor-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~HomeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  int fd_ = -1;
};
