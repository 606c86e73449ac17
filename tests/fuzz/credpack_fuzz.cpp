// Credential packages as a file may hold them: any text either opens or fails with a message,
// and never takes the process down.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "credpack/credpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto opened = kelvane::credpack::open("口令口令口令口令", text);
  if (!opened.ok()) FUZZ_CHECK(!opened.error().message.empty());
  return 0;
}
