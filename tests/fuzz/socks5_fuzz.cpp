// What SOCKS5 clients send to a dynamic tunnel: the input is read the way the handler reads it,
// the greeting and then the request, each in the pieces the reader asks for.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "tunnel/socks5.h"

using namespace kelvane::tunnel;

namespace {

// Feeds `in` from `offset` to `read` until it is done or refuses; answers the last step.
template <typename Read>
socks5::Step feed(std::string_view in, size_t& offset, Read read, size_t largest) {
  std::string got;
  for (;;) {
    socks5::Step step = read(got);
    if (step.kind != socks5::Step::kMore) {
      if (step.kind == socks5::Step::kDone) FUZZ_CHECK(step.used == got.size());
      return step;
    }
    FUZZ_CHECK(step.need > got.size() && step.need <= largest);
    size_t want = step.need - got.size();
    if (offset + want > in.size()) return step;  // the client stopped sending
    got.append(in.substr(offset, want));
    offset += want;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  size_t offset = 0;
  auto hello = feed(in, offset, [](std::string_view got) { return socks5::greeting(got); }, 2 + 255);
  if (hello.kind != socks5::Step::kDone) return 0;
  auto req = feed(in, offset, [](std::string_view got) { return socks5::request(got); }, 4 + 1 + 255 + 2);
  if (req.kind == socks5::Step::kDone) {
    FUZZ_CHECK(!req.host.empty() && req.host.size() <= socks5::kMaxNameLength);
    FUZZ_CHECK(req.host.find('\0') == std::string::npos);
    FUZZ_CHECK(req.port >= 0 && req.port <= 65535);
  } else if (req.kind == socks5::Step::kRefuse) {
    FUZZ_CHECK(req.reply == socks5::kGeneralFailure || req.reply == socks5::kCommandNotSupported ||
               req.reply == socks5::kAddressTypeNotSupported);
    FUZZ_CHECK(socks5::reply(req.reply).size() == 10);
  }
  return 0;
}
