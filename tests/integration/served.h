#pragma once
// The real executable in browser mode, started by a test: its URL, a connected client, its logs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ws_client.h"

namespace kelvane::testing {
namespace fs = std::filesystem;

struct Served {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string url;
};

// `key_home` becomes XDG_DATA_HOME: where this "user" keeps the vault's key store. `home`, when
// given, becomes HOME; `stderr_file` takes the server's standard error.
inline Served start_served(const fs::path& data_dir, const fs::path& key_home = {}, const fs::path& home = {},
                           const fs::path& stderr_file = {}) {
  int in[2], out[2];
  // Close-on-exec, so a server started at the same time from another thread does not inherit this
  // one's standard input and keep it open after stop().
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Served s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("KELVANE_DATA_DIR", data_dir.c_str(), 1);
    ::unsetenv("KELVANE_SERVE_TOKEN");
    // Never the real user's key store.
    fs::path xdg = key_home.empty() ? data_dir.parent_path() / "xdg-data-home" : key_home;
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    if (!stderr_file.empty()) {
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
    }
    ::execl(KELVANE_BIN, KELVANE_BIN, "--serve", "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.stdin_fd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "KELVANE_URL=";
  if (line.rfind(prefix, 0) == 0) s.url = line.substr(prefix.size());
  return s;
}

// Waits up to `seconds` for the child; answers its exit status or -1.
inline int wait_exit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    ::usleep(50000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

inline std::string read_logs(const fs::path& folder) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

// A running server with one connected client.
struct ServedClient {
  explicit ServedClient(const fs::path& data_dir, const fs::path& key_home) : served(start_served(data_dir, key_home)) {
    auto hash = served.url.find("/#token=");
    if (hash == std::string::npos) return;
    std::string origin = served.url.substr(0, hash);
    connected = !client.connect("ws" + origin.substr(4) + "/bridge?token=" + served.url.substr(hash + 8), origin);
  }
  ~ServedClient() { stop(); }
  Json call(const std::string& method, Json args = Json::array()) { return client.call(++next_id, method, args); }
  int stop() {
    if (served.stdin_fd < 0) return 0;
    ::close(served.stdin_fd);
    served.stdin_fd = -1;
    return wait_exit(served.pid, 10);
  }
  Served served;
  WsClient client;
  bool connected = false;
  int64_t next_id = 0;
};

}  // namespace kelvane::testing
