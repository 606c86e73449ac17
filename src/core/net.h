#pragma once
// TCP connections made with a deadline, for every module that dials out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 address).
std::string address_text(std::string_view host, int64_t port);

// Why connect_tcp gave up. `code` is getaddrinfo's code for a failed lookup and the errno of the
// last address tried otherwise; `timeout` means the deadline passed while connecting.
struct ConnectFailure {
  enum class Step { lookup, no_address, socket, connect, timeout };
  Step step = Step::no_address;
  int code = 0;
  // gai_strerror or strerror of `code`; empty for no_address.
  std::string cause() const;
};

struct Connected {
  int fd = -1;  // the socket, the caller's to close; -1 on failure
  ConnectFailure failure;
};

// Connects to each address the lookup gives for host:port in turn, until one answers or
// `deadline` passes (no address is tried after it). An empty host is this machine's loopback
// address, as for getaddrinfo. The socket comes back blocking and close-on-exec, with no other
// options set.
Connected connect_tcp(const std::string& host, int64_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace kelvane
