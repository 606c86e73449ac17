// The record of a cut transfer, read back from the data folder, where a damaged or truncated
// file may lie. What it accepts must describe the file whole, and must read back the same.
#include <cstdint>
#include <string_view>

#include "check.h"
#include "sftp/transfer.h"

using namespace kelvane::sftp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = parse_part(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  FUZZ_CHECK(!record->segments.empty());
  int64_t at = 0;
  for (const auto& s : record->segments) {
    FUZZ_CHECK(s.start == at && s.start <= s.done && s.done <= s.end);
    at = s.end;
  }
  FUZZ_CHECK(at == record->size);
  FUZZ_CHECK(record->confirmed() >= 0 && record->confirmed() <= record->size);
  auto again = parse_part(format_part(*record));
  FUZZ_CHECK(again && format_part(*again) == format_part(*record));
  return 0;
}
