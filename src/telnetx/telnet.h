#pragma once
// A minimal Telnet client: strips commands from what the server sends, refuses every option the
// server proposes, doubles IAC in what it sends, and otherwise passes bytes through.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelvane::telnetx {

// The command filter on its own: fed what the server sends, byte by byte, across reads.
class Filter {
 public:
  // True when `b` is a data byte; the refusal of a proposed option is appended to `replies`.
  bool feed(unsigned char b, std::string& replies);

 private:
  bool in_iac_ = false, in_sb_ = false, sb_iac_ = false;
  unsigned char cmd_ = 0;
  bool after_cr_ = false;
};

class Conn {
 public:
  // Port 0 means 23; a limit of 0 or less means 15 seconds. Errors: "Telnet 连接失败: ...".
  static Result<std::shared_ptr<Conn>> Dial(const std::string& host, int port, std::chrono::seconds limit);
  // Takes over an open socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Data bytes only; waits past chunks that hold nothing but negotiation. 0 means the end.
  Result<size_t> read(char* buf, size_t size);
  Result<void> write(std::string_view data);
  // The server learns no window size.
  Result<void> window_change(int, int) { return success(); }
  // Idempotent; wakes a pending read and every wait.
  void close();
  void wait();

 private:
  Result<void> send_all(std::string_view bytes);  // under wmu_

  int fd_;
  std::mutex wmu_;
  Filter filter_;  // reader thread only

  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
};

}  // namespace kelvane::telnetx
