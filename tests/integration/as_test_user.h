#pragma once
// Runs the calling thread, and every thread it starts meanwhile, as the fixtures' test user: the
// tests run as root, and root ignores file modes. Only this thread's credentials change (raw
// system calls; the libc wrappers would switch every thread of the process), and real and saved
// ids stay root, so the destructor can switch back.

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/servers.h"

class AsTestUser {
 public:
  struct Ids {
    uid_t uid;
    gid_t gid;
  };
  static Ids ids() {
    const std::string& name = kelvane::fixtures::ensure_test_user().name;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
      throw std::runtime_error("no account " + name);
    return {pw.pw_uid, pw.pw_gid};
  }

  AsTestUser() {
    Ids own = ids();
    uid_ = own.uid;
    gid_ = own.gid;
    int n = ::getgroups(0, nullptr);
    groups_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) ::getgroups(n, groups_.data());
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, -1, gid_, -1) != 0 ||
        ::syscall(SYS_setresuid, -1, uid_, -1) != 0)
      throw std::runtime_error(std::string("cannot become the test user: ") + std::strerror(errno));
  }
  ~AsTestUser() {
    ::syscall(SYS_setresuid, -1, 0, -1);
    ::syscall(SYS_setresgid, -1, 0, -1);
    ::syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  AsTestUser(const AsTestUser&) = delete;
  AsTestUser& operator=(const AsTestUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};
