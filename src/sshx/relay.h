#pragma once
// Gives the SSH library a socket it can own while we still see, or carry, the bytes: one end of a
// socket pair, whose other end is pumped to a real socket or to a channel of another connection
// (a jump host).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/result.h"
#include "sshx/connection.h"

namespace kelvane::sshx {

class Relay : public Transport {
 public:
  // `observe` sees the bytes coming from the server until it answers false.
  using Observer = std::function<bool(std::string_view)>;

  static Result<std::shared_ptr<Relay>> over_socket(int socket_fd, Observer observe);
  static Result<std::shared_ptr<Relay>> over_channel(std::shared_ptr<Channel> channel, Observer observe);
  ~Relay() override;

  // A relay over a socket pauses reading the server, lets the library take what it already has,
  // forwards the library's last bytes and then puts the real socket in place of `session_fd`.
  bool hand_over(int session_fd, const std::function<void()>& read_waiting) override;
  bool handed_over() const { return socket_fd_ < 0 && relay_fd_ < 0; }

  // The end the SSH library reads and writes; the caller passes it on and no longer owns it.
  int session_fd() const { return session_fd_; }

 private:
  Relay() = default;
  void pump_socket();
  void set_mode(int mode);

  enum { kRun, kPause, kHandOver, kStop };

  int socket_fd_ = -1;   // the real socket, when over a socket
  int relay_fd_ = -1;    // our end of the pair
  int session_fd_ = -1;  // the library's end
  int stop_fd_ = -1;     // wakes the pump to stop
  std::shared_ptr<Channel> channel_;
  Observer observe_;
  std::thread up_, down_;
  std::atomic<int> mode_{kRun};
  std::mutex mode_mu_;
  std::condition_variable mode_seen_cv_;
  int mode_seen_ = kRun;     // the mode the pump acts on now
  bool server_open_ = true;  // touched by the pump, read after it has paused
};

}  // namespace kelvane::sshx
