// A remote command's output as a hostile server or login script may shape it: one byte splits the
// input into standard output and standard error. An answer found is the rest of one line of
// standard output, and a message is never more than the two streams.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sshx/command_text.h"

using namespace kelvane::sshx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = std::min<size_t>(data[0] * 4, bytes.size());
  CommandOutput output{std::string(bytes.substr(0, split)), std::string(bytes.substr(split)), 0};
  for (std::string_view name : {"tmp", "uid", "du"}) {
    auto value = marked_value(output.out, name);
    if (!value) continue;
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(output.out.find("@@sterrow-" + std::string(name) + " " + *value) != std::string::npos);
  }
  std::string text = output_text(output);
  FUZZ_CHECK(text.size() <= output.out.size() + output.err.size() + 1);
  return 0;
}
