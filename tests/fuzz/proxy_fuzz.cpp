// What HTTP CONNECT and SOCKS5 proxies answer: the whole input as a response head and as each
// SOCKS5 answer. A CONNECT reply is read the way the dialer reads it, in the pieces it asks for.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sshx/dial_raw.h"

using namespace kelvane;
using namespace kelvane::sshx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);

  auto http = http_connect_reply(in);
  if (http.ok()) FUZZ_CHECK(in.substr(0, 7) == "HTTP/1." && in.substr(9, 3) == "200");
  else FUZZ_CHECK(!http.error().message.empty());

  auto method = socks5_method_reply(in);
  if (method.ok()) FUZZ_CHECK(in.size() == 2 && in[0] == 5 && (method.value() == 0 || method.value() == 2));
  if (socks5_auth_reply(in).ok()) FUZZ_CHECK(in.size() == 2 && in[1] == 0);

  // The dialer asks for what is missing until nothing is; it never asks for more than the largest
  // reply (a 255-byte name) and never past a refusal.
  std::string got;
  size_t offered = 0;
  for (;;) {
    auto missing = socks5_connect_reply(got);
    if (!missing.ok()) break;
    if (missing.value() == 0) {
      FUZZ_CHECK(got.size() >= 7 && got.size() <= 4 + 1 + 255 + 2 && got[1] == 0);
      break;
    }
    FUZZ_CHECK(got.size() + missing.value() <= 4 + 1 + 255 + 2);
    if (offered + missing.value() > in.size()) break;  // the proxy closed early
    got.append(in.substr(offered, missing.value()));
    offered += missing.value();
  }
  return 0;
}
