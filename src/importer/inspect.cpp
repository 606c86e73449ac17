// The inspection of one or all sources and its de-duplication.
#include <cstdlib>
#include <set>

#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {
namespace {

using Reader = Result<ImportResult> (*)(const std::string&, const Places&);

struct Source {
  std::string_view key, name;
  Reader read;
};

// The order of the scan of all sources: the first reader wins a duplicate.
constexpr Source kSources[] = {
    {"xterminal", "XTerminal", scan_xterminal},     {"sshconfig", "OpenSSH 配置", scan_ssh_config},
    {"putty", "PuTTY", scan_putty},                 {"xshell", "Xshell", scan_xshell},
    {"finalshell", "FinalShell", scan_finalshell},  {"mobaxterm", "MobaXterm", scan_mobaxterm},
    {"securecrt", "SecureCRT", scan_securecrt},
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Places places_from_environment() {
  Places p;
  p.home = env("HOME");
  p.userProfile = env("USERPROFILE");
  p.appData = env("APPDATA");
  p.localAppData = env("LOCALAPPDATA");
  if (!p.userProfile.empty()) {
    if (p.appData.empty()) p.appData = (fs::path(p.userProfile) / "AppData" / "Roaming").string();
    if (p.localAppData.empty()) p.localAppData = (fs::path(p.userProfile) / "AppData" / "Local").string();
  }
  return p;
}

std::string source_name(std::string_view key) {
  for (const Source& s : kSources)
    if (s.key == key) return std::string(s.name);
  return {};
}

std::vector<ImportSession> dedupe(std::vector<ImportSession> items) {
  std::set<std::string> seen;
  std::vector<ImportSession> out;
  for (ImportSession& item : items) {
    std::string key = ascii_lower(item.host + ":" + std::to_string(item.port) + ":" + item.username + ":" + item.group);
    if (seen.insert(key).second) out.push_back(std::move(item));
  }
  return out;
}

Result<ImportResult> Inspect(const std::string& source, const std::string& path, const Places& places) {
  if (source == "all") {
    ImportResult all;
    all.source = "all";
    for (const Source& s : kSources) {
      auto r = s.read("", places);
      if (!r.ok()) {
        all.notes.push_back(std::string(s.name) + ": " + r.error().message);
        continue;
      }
      for (ImportSession& item : r.value().items) all.items.push_back(std::move(item));
      for (std::string& note : r.value().notes) all.notes.push_back(std::move(note));
    }
    all.items = dedupe(std::move(all.items));
    return all;
  }
  for (const Source& s : kSources)
    if (s.key == source) return s.read(path, places);
  return Error{"未知导入源: " + source};
}

}  // namespace kelvane::importer
