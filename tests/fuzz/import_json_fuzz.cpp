// The JSON readers: FinalShell connection files and XTerminal's stored payloads. Input: one byte
// picking the reader, then a FinalShell file, or XTerminal rows as alternating key and payload
// lines. Items always have a host and a usable port, and XTerminal's come out sorted.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "check.h"
#include "importer/importer.h"
#include "importer/util.h"

using namespace kelvane::importer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  std::string_view raw(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] % 2 == 0) {
    Parsed p = parse_finalshell_json(raw);
    if (p.item) {
      FUZZ_CHECK(!p.item->host.empty());
      FUZZ_CHECK(valid_port(p.item->port));
    }
    return 0;
  }
  std::vector<XtRow> rows;
  auto lines = split(raw, '\n');
  for (size_t i = 0; i + 1 < lines.size(); i += 2) rows.push_back(XtRow{std::string(lines[i]), std::string(lines[i + 1])});
  ImportResult r = xterminal_items(rows);
  FUZZ_CHECK(!r.notes.empty());
  for (size_t i = 0; i < r.items.size(); ++i) {
    const ImportSession& s = r.items[i];
    FUZZ_CHECK(!s.host.empty());
    FUZZ_CHECK(valid_port(s.port));
    if (!s.password.empty() && !s.remark.empty()) FUZZ_CHECK(s.remark.find(s.password) == std::string::npos);
    if (i > 0) {
      const ImportSession& p = r.items[i - 1];
      FUZZ_CHECK(std::tie(p.group, p.name, p.host) <= std::tie(s.group, s.name, s.host));
    }
  }
  return 0;
}
