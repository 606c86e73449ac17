#pragma once
// The SOCKS5 server's reading of what a client sends (RFC 1928: no authentication, CONNECT only).
// Pure functions over the bytes read so far, so the handler reads exactly what each step needs.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::tunnel::socks5 {

// Reply codes.
constexpr uint8_t kSucceeded = 0;
constexpr uint8_t kGeneralFailure = 1;
constexpr uint8_t kHostUnreachable = 4;
constexpr uint8_t kCommandNotSupported = 7;
constexpr uint8_t kAddressTypeNotSupported = 8;

// The longest host name DNS allows in text form.
constexpr size_t kMaxNameLength = 253;

struct Step {
  enum Kind {
    kMore,    // read until `need` bytes are in all
    kDone,    // complete: `used` bytes; for a request, `host` and `port`
    kRefuse,  // answer `reply` and close
    kDrop,    // close without a reply
  };
  Kind kind = kMore;
  size_t need = 0;
  size_t used = 0;
  uint8_t reply = 0;
  std::string host;
  int port = 0;
};

// Version and offered methods. Whatever is offered, the answer is "no authentication".
Step greeting(std::string_view got);
// Version, command, reserved byte, address and port. Addresses come out as text: dotted IPv4, IPv6
// in its standard form (an IPv4-mapped one dotted), or the name as sent.
Step request(std::string_view got);
// The 10-byte reply with the bound address 0.0.0.0:0.
std::string reply(uint8_t code);

}  // namespace kelvane::tunnel::socks5
