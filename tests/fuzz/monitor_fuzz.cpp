// Agent output as a server may send it: frames separated by NUL bytes, polled in turn by one
// monitor, every other one asking for the whole process list. Every frame either fails cleanly or
// gives a sample with no negative figure, percentages within 0 to 100 and bounded lists, and the
// counters kept between frames stay within their caps.
#include <cstdint>
#include <optional>
#include <string_view>

#include "check.h"
#include "monitor/frame.h"
#include "monitor/sample.h"

using namespace kelvane;
using namespace kelvane::monitor;

namespace {

void checkNumbers(const Json& j) {
  if (j.is_number()) {
    double v = j.get<double>();
    FUZZ_CHECK(v >= 0);
  } else if (j.is_structured()) {
    for (const auto& item : j) checkNumbers(item);
  }
}

void checkSample(const Sample& s, size_t maxProcs) {
  FUZZ_CHECK(s.cpu.usage >= 0 && s.cpu.usage <= 100);
  FUZZ_CHECK(s.cpu.perCore.size() <= 4096);
  for (double c : s.cpu.perCore) FUZZ_CHECK(c >= 0 && c <= 100);
  FUZZ_CHECK(s.mem.usage >= 0 && s.mem.usage <= 100);
  FUZZ_CHECK(s.procs.size() <= maxProcs);
  FUZZ_CHECK(s.nets.size() <= kMaxCounters);
  for (const auto& d : s.disks) FUZZ_CHECK(d.usage >= 0 && d.usage <= 100);
  Json back = Json::parse(codec::dump(s));
  checkNumbers(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<DeltaState> deltas;
  int64_t prevTs = 0;
  bool all = false;
  while (true) {
    size_t cut = input.find('\0');
    auto frame = parseFrame(input.substr(0, cut), 1700000000);
    if (frame.ok()) {
      FUZZ_CHECK(frame->ts > 0);
      size_t maxProcs = all ? kAllProcs : kTopProcs;
      checkSample(buildFrameSample(*frame, deltas, prevTs, maxProcs), maxProcs);
      FUZZ_CHECK(deltas->net.size() <= kMaxCounters && deltas->io.size() <= kMaxCounters);
      FUZZ_CHECK(deltas->cpu.size() <= kMaxCounters + 1);
      all = !all;
    } else {
      FUZZ_CHECK(!frame.error().message.empty());
    }
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  return 0;
}
