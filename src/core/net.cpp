#include "core/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane {

std::string address_text(std::string_view host, int64_t port) {
  std::string out(host);
  if (out.find(':') != std::string::npos) out = "[" + out + "]";
  return out + ":" + std::to_string(port);
}

std::string ConnectFailure::cause() const {
  switch (step) {
    case Step::lookup: return gai_strerror(code);
    case Step::no_address: return {};
    default: return std::strerror(code);
  }
}

Connected connect_tcp(const std::string& host, int64_t port, std::chrono::steady_clock::time_point deadline) {
  using Step = ConnectFailure::Step;
  Connected out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.failure = {Step::lookup, rc};
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      out.failure = {Step::socket, errno};
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        out.failure = {Step::connect, errno};
        ::close(fd);
        continue;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready == 0) {
        out.failure = {Step::timeout, ETIMEDOUT};
        ::close(fd);
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (ready < 0 || err != 0) {
        out.failure = {Step::connect, ready < 0 ? errno : err};
        ::close(fd);
        continue;
      }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out.fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace kelvane
