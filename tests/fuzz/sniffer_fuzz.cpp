// The first bytes an SSH server sends, as the handshake sniffer watches them: one byte giving the
// read size, then the server's bytes. What it reports does not depend on how the reads fall.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "sshx/sniffer.h"

using kelvane::sshx::HandshakeSniffer;

namespace {

std::vector<std::string> sniff(std::string_view bytes, size_t step) {
  std::vector<std::string> lines;
  HandshakeSniffer sniffer([&](const std::string& line) { lines.push_back(line); });
  for (size_t at = 0; at < bytes.size() && !sniffer.done(); at += step) {
    bool more = sniffer.feed(bytes.substr(at, step));
    FUZZ_CHECK(more == !sniffer.done());
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = data[0] % 32 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = sniff(bytes, bytes.size() + 1);
  FUZZ_CHECK(sniff(bytes, step) == whole);
  // A banner and at most eight lists; nothing longer than what was sent, plus its label.
  FUZZ_CHECK(whole.size() <= 9);
  for (const auto& line : whole) FUZZ_CHECK(line.size() <= bytes.size() + 64);
  return 0;
}
