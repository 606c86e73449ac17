#pragma once
// The raw TCP connection an SSH handshake runs on: direct, through an HTTP CONNECT proxy, or
// through a SOCKS5 proxy. Every connection gets TCP keepalive probes every 30 seconds.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/net.h"
#include "core/result.h"

namespace kelvane::sshx {

struct ProxySettings {
  std::string type;  // "", "none", "http" or "socks5", compared exactly
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

using kelvane::address_text;

// An open, blocking socket to host:port; the caller owns it.
Result<int> dial_raw(const std::string& host, int port, const ProxySettings& proxy, std::chrono::seconds timeout);

// The pieces, for tests and for callers that need one kind only.
Result<int> dial_tcp(const std::string& host, int port, std::chrono::seconds timeout);
Result<int> dial_http_proxy(const std::string& target, const std::string& proxy_address, const std::string& proxy_host,
                            int proxy_port, const std::string& user, const std::string& password,
                            std::chrono::seconds timeout);
Result<int> dial_socks5(const std::string& host, int port, const ProxySettings& proxy, std::chrono::seconds timeout);

// What proxies answer, read apart from the socket.
// A CONNECT response head, through its blank line: success for status 200.
Result<void> http_connect_reply(std::string_view head);
// The 2-byte answer to our SOCKS5 greeting: the method chosen, 0 (none) or 2 (user and password).
Result<unsigned char> socks5_method_reply(std::string_view reply);
// The 2-byte answer to the SOCKS5 user and password.
Result<void> socks5_auth_reply(std::string_view reply);
// How many bytes of a SOCKS5 CONNECT reply are still to come after `got`; 0 once it is whole.
Result<size_t> socks5_connect_reply(std::string_view got);

}  // namespace kelvane::sshx
