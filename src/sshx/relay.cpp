#include "sshx/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/thread.h"

namespace kelvane::sshx {
namespace {

constexpr size_t kChunk = 256 * 1024;

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Result<std::pair<int, int>> make_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Error{std::strerror(errno)};
  int size = 4 * 1024 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return std::make_pair(fds[0], fds[1]);
}

}  // namespace

Result<std::shared_ptr<Relay>> Relay::over_socket(int socket_fd, Observer observe) {
  auto pair = make_pair();
  if (!pair.ok()) {
    ::close(socket_fd);
    return wrap("建立转发失败", pair.error());
  }
  std::shared_ptr<Relay> relay(new Relay());
  relay->socket_fd_ = socket_fd;
  relay->relay_fd_ = pair.value().first;
  relay->session_fd_ = pair.value().second;
  relay->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  relay->observe_ = std::move(observe);
  Relay* raw = relay.get();
  auto up = start_thread([raw] { raw->pump_socket(); });
  if (!up.ok()) {
    ::close(relay->session_fd_);  // nobody took the library's end yet
    return wrap("建立转发失败", up.error());
  }
  relay->up_ = std::move(up).value();
  return relay;
}

// One thread moves both directions; the observer is dropped as soon as it has seen enough.
void Relay::pump_socket() {
  std::string buf(kChunk, '\0');
  bool session_open = true;
  bool handed_over = false;
  while (server_open_ || session_open) {
    const int mode = mode_.load();
    if (mode == kStop) break;
    if (mode == kHandOver) {
      // The library is not running: what it wrote is all in the pair; pass it on and leave.
      for (;;) {
        ssize_t n = ::recv(relay_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0 || !write_all(socket_fd_, buf.data(), static_cast<size_t>(n))) break;
      }
      handed_over = true;
      break;
    }
    {
      std::lock_guard lock(mode_mu_);
      if (mode_seen_ != mode) {
        mode_seen_ = mode;
        mode_seen_cv_.notify_all();
      }
    }
    const bool read_server = server_open_ && mode == kRun;
    pollfd p[3] = {{socket_fd_, static_cast<short>(read_server ? POLLIN : 0), 0},
                   {relay_fd_, static_cast<short>(session_open ? POLLIN : 0), 0},
                   {stop_fd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(stop_fd_, &count, sizeof count);
      continue;
    }
    if (read_server && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(socket_fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        server_open_ = false;
        ::shutdown(relay_fd_, SHUT_WR);
      } else {
        if (observe_ && !observe_(std::string_view(buf.data(), static_cast<size_t>(n)))) observe_ = nullptr;
        if (!write_all(relay_fd_, buf.data(), static_cast<size_t>(n))) break;
      }
    }
    if (session_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(relay_fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        session_open = false;
        ::shutdown(socket_fd_, SHUT_WR);
      } else if (!write_all(socket_fd_, buf.data(), static_cast<size_t>(n))) {
        break;
      }
    }
  }
  {
    std::lock_guard lock(mode_mu_);
    mode_seen_ = handed_over ? kHandOver : kStop;
    mode_seen_cv_.notify_all();
  }
  if (handed_over) return;
  // Either side gone: the other must notice too.
  ::shutdown(relay_fd_, SHUT_RDWR);
  ::shutdown(socket_fd_, SHUT_RDWR);
}

void Relay::set_mode(int mode) {
  mode_ = mode;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

bool Relay::hand_over(int session_fd, const std::function<void()>& read_waiting) {
  if (socket_fd_ < 0 || !up_.joinable()) return false;  // over a channel: the relay is the way
  set_mode(kPause);
  {
    std::unique_lock lock(mode_mu_);
    if (!mode_seen_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return mode_seen_ != kRun; })) {
      lock.unlock();
      set_mode(kRun);
      return false;
    }
    if (mode_seen_ != kPause || !server_open_) {  // the pump has ended, or the server has: nothing to hand over
      lock.unlock();
      set_mode(kRun);
      return false;
    }
  }
  // The server is no longer read; let the library take in what already crossed the pair.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int waiting = 0;
    if (::ioctl(session_fd, FIONREAD, &waiting) != 0) waiting = -1;
    if (waiting == 0) break;
    if (waiting < 0 || std::chrono::steady_clock::now() > deadline) {
      set_mode(kRun);
      return false;
    }
    read_waiting();
  }
  set_mode(kHandOver);
  up_.join();
  {
    std::lock_guard lock(mode_mu_);
    if (mode_seen_ != kHandOver) return false;  // stopped on an error instead: leave things as they are
  }
  // The library's end keeps its number but now reads and writes the real socket.
  int flags = ::fcntl(session_fd, F_GETFL);
  if (flags >= 0) ::fcntl(socket_fd_, F_SETFL, flags);
  int duplicated;
  do {
    duplicated = ::dup2(socket_fd_, session_fd);
  } while (duplicated < 0 && errno == EINTR);
  if (duplicated < 0) {
    // Nothing pumps any more: end the connection plainly rather than leave the library waiting.
    ::shutdown(socket_fd_, SHUT_RDWR);
    ::shutdown(relay_fd_, SHUT_RDWR);
    return false;
  }
  ::close(socket_fd_);
  ::close(relay_fd_);
  socket_fd_ = relay_fd_ = -1;
  return true;
}

Result<std::shared_ptr<Relay>> Relay::over_channel(std::shared_ptr<Channel> channel, Observer observe) {
  auto pair = make_pair();
  if (!pair.ok()) return wrap("建立转发失败", pair.error());
  std::shared_ptr<Relay> relay(new Relay());
  relay->relay_fd_ = pair.value().first;
  relay->session_fd_ = pair.value().second;
  // What the library writes waits here and in the channel's queue, in front of its keystrokes:
  // both stay short (the pair polls writable below a quarter of this).
  int size = 512 * 1024;
  ::setsockopt(relay->session_fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  relay->channel_ = std::move(channel);
  relay->observe_ = std::move(observe);
  Relay* raw = relay.get();
  auto down = start_thread([raw] {
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = raw->channel_->read(buf.data(), buf.size());
      if (!n.ok() || n.value() == 0) break;
      if (raw->observe_ && !raw->observe_(std::string_view(buf.data(), n.value()))) raw->observe_ = nullptr;
      if (!write_all(raw->relay_fd_, buf.data(), n.value())) break;
    }
    ::shutdown(raw->relay_fd_, SHUT_WR);
  });
  if (!down.ok()) {
    ::close(relay->session_fd_);
    return wrap("建立转发失败", down.error());
  }
  relay->down_ = std::move(down).value();
  auto up = start_thread([raw] {
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::recv(raw->relay_fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !raw->channel_->write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) break;
      raw->channel_->flush();
    }
    raw->channel_->send_eof();
  });
  if (!up.ok()) {
    ::close(relay->session_fd_);
    return wrap("建立转发失败", up.error());
  }
  relay->up_ = std::move(up).value();
  return relay;
}

Relay::~Relay() {
  if (stop_fd_ >= 0) set_mode(kStop);
  if (relay_fd_ >= 0) ::shutdown(relay_fd_, SHUT_RDWR);
  if (channel_) channel_->close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  for (int fd : {socket_fd_, relay_fd_, stop_fd_})
    if (fd >= 0) ::close(fd);
}

}  // namespace kelvane::sshx
