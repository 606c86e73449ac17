#pragma once
// Checks terminal output of `seq 1 N` for lost or reordered lines.

#include <string>
#include <string_view>

// The first line of `seq 1 last` that is missing or wrong in `text` (lines end in "\r\n" and
// start at the first "1"), or 0 when all of them are there in order.
inline int first_bad_seq_line(std::string_view text, int last) {
  size_t at = text.find("1\r\n");
  if (at == std::string_view::npos) return 1;
  for (int expected = 1; expected <= last; ++expected) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos || text.substr(at, end - at) != std::to_string(expected)) return expected;
    at = end + 2;
  }
  return 0;
}
