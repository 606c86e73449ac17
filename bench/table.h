#pragma once
// One row of the summary table that `./dev bench` prints after running every bench: with
// KELVANE_BENCH_TABLE set to a file, each figure a bench prints is also appended there as a line of
// tab-separated fields (area, figure, ours, anchor, ratio, target, verdict). Without it, nothing.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvane::bench {

inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Tabs and line breaks would split the row.
inline std::string table_field(std::string text) {
  for (auto& c : text)
    if (c == '\t' || c == '\n') c = ' ';
  return text.empty() ? "-" : text;
}

// `met` decides the verdict; a figure without a target passes no verdict (pass `target` empty).
inline void table_row(const std::string& area, const std::string& figure, const std::string& ours,
                      const std::string& anchor, const std::string& ratio, const std::string& target, bool met) {
  const char* path = std::getenv("KELVANE_BENCH_TABLE");
  if (!path || !*path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", table_field(area).c_str(), table_field(figure).c_str(),
               table_field(ours).c_str(), table_field(anchor).c_str(), table_field(ratio).c_str(),
               table_field(target).c_str(), target.empty() ? "-" : met ? "met" : "missed");
  std::fclose(f);
}

// A speed beside its anchor's: ratio ours/theirs, met when at least `at_least` times theirs.
inline void speed_row(const std::string& area, const std::string& figure, double ours_mbps, double theirs_mbps,
                      const std::string& anchor_name, double at_least) {
  double ratio = ours_mbps / theirs_mbps;
  table_row(area, figure, format("%.1f MB/s", ours_mbps), anchor_name + " " + format("%.1f MB/s", theirs_mbps),
            format("%.2fx", ratio), ">= " + format("%.3g", at_least) + "x " + anchor_name, ratio >= at_least);
}

}  // namespace kelvane::bench
