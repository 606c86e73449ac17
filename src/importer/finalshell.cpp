// FinalShell: one JSON file per connection, with field names that vary between versions.
#include <cmath>

#include "core/json.h"
#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {
namespace {

// The first of `names` (without case) whose value is a string or a number ends the search.
std::optional<std::string> lookup(const Json& obj, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (ascii_lower(it.key()) != name) continue;
      const Json& v = it.value();
      if (v.is_string()) return v.get<std::string>();
      if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
      if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
      if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && std::fabs(d) < 9e18) return std::to_string(static_cast<int64_t>(d));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Parsed parse_finalshell_json(std::string_view bytes) {
  Parsed out;
  Json obj = Json::parse(bytes, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return out;
  for (std::string_view name : {"password", "pass_word"}) {
    bool found = false;
    for (auto kv = obj.begin(); kv != obj.end(); ++kv) {
      if (ascii_lower(kv.key()) != name) continue;
      const Json& v = kv.value();
      if (v.is_string() || v.is_number()) {
        out.password = v.is_number() || !v.get_ref<const std::string&>().empty();
        found = true;
        break;
      }
    }
    if (found) break;
  }
  std::string host = lookup(obj, {"host", "hostname", "ip", "address"}).value_or("");
  if (host.empty()) return out;
  ImportSession item;
  item.host = host;
  item.port = 22;
  if (auto port = lookup(obj, {"port"})) {
    auto p = whole_int(trim_ascii(*port));
    if (p && valid_port(*p)) item.port = *p;
  }
  item.username = lookup(obj, {"user_name", "username", "user"}).value_or("");
  item.name = lookup(obj, {"name", "title", "remark"}).value_or("");
  if (item.name.empty()) item.name = host;
  std::string key = lookup(obj, {"key_file", "secret_key_id", "keypath", "id_file"}).value_or("");
  if (key.find_first_of("/\\:") != std::string::npos) item.keyPath = key;
  item.group = "FinalShell";
  item.source = "finalshell";
  out.item = std::move(item);
  return out;
}

Result<ImportResult> scan_finalshell(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "finalshell";
  std::vector<fs::path> candidates;
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    if (!places.localAppData.empty()) {
      candidates.push_back(fs::path(places.localAppData) / "finalshell" / "conn");
      candidates.push_back(fs::path(places.localAppData) / "finalshell");
    }
    if (!places.userProfile.empty())
      candidates.push_back(fs::path(places.userProfile) / "AppData" / "Local" / "finalshell" / "conn");
    if (candidates.empty()) {
      out.notes.push_back(needs_path_note("FinalShell", "其连接目录（finalshell\\conn）"));
      return out;
    }
  }
  bool walked = false, password = false;
  for (const fs::path& root : candidates) {
    if (!is_dir(root)) continue;
    walked = true;
    for (const fs::path& f : files_below(root)) {
      std::string name = ascii_lower(f.string());
      if (!name.ends_with(".json") && !name.ends_with(".jso")) continue;
      auto bytes = read_bytes(f);
      if (!bytes.ok()) continue;
      Parsed p = parse_finalshell_json(decode_text(bytes.value()));
      if (!p.item) continue;
      password = password || p.password;
      out.items.push_back(std::move(*p.item));
    }
    if (!out.items.empty()) break;
  }
  if (!walked) {
    if (!path.empty()) return Error{"目录不存在: " + path};
    return out;
  }
  out.items = dedupe(std::move(out.items));
  out.notes.push_back(
      "FinalShell 的密码字段为其私有加密格式，无法导入；主机、端口、用户名等已尽力解析。首次连接时请输入密码并保存。");
  if (password) out.notes.push_back("检测到密码字段（已跳过）。");
  return out;
}

}  // namespace kelvane::importer
