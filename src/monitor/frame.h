#pragma once
// One agent run's output, cut into named sections. The text comes from a server: anything goes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelvane::monitor {

// Counters the previous agent run left behind, carried inside the frame.
struct OldSnapshot {
  int64_t ts = 0;  // Unix seconds; 0 when the snapshot named no time
  std::vector<std::string> lines;
};

struct Frame {
  std::map<std::string, std::vector<std::string>> sections;  // lines as received
  std::map<std::string, OldSnapshot> olds;                   // "CPU" for "CPU-OLD"
  int64_t ts = 0;                                            // Unix seconds
};

// nowSeconds stands in for a missing or zero server time.
Result<Frame> parseFrame(std::string_view text, int64_t nowSeconds);

}  // namespace kelvane::monitor
