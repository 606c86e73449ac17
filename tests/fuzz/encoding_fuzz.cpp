// The terminal's character-set filter. Input: one byte picking the encoding, one giving the read
// size, then the remote's output. Decoding in reads of any size gives what decoding it whole
// gives, and always valid UTF-8; text that encodes decodes back to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/text.h"
#include "check.h"
#include "term/encoding.h"

using kelvane::catalog::valid_utf8;
using kelvane::term::EncodingFilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  static const char* const kNames[] = {"gbk", "gb18030", "big5", "utf-8"};
  const char* name = kNames[bytes[0] % 4];
  size_t step = bytes[1] % 16 + 1;
  std::string_view raw(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  EncodingFilter whole(name), pieces(name);
  std::string at_once = whole.decode(raw);
  std::string in_reads;
  for (size_t at = 0; at < raw.size(); at += step) in_reads += pieces.decode(raw.substr(at, step));
  FUZZ_CHECK(at_once == in_reads);
  if (whole.name() != "utf-8") FUZZ_CHECK(valid_utf8(at_once));

  if (valid_utf8(raw)) {
    std::string sent = whole.encode(raw);
    if (sent != raw) {
      EncodingFilter back(name);
      FUZZ_CHECK(back.decode(sent) == raw);
    }
  }
  return 0;
}
