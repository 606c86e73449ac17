// PuTTY's saved sessions: its Unix store (one file per session) or a registry export.
#include <algorithm>

#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted registry text starting at `s[i]` (the opening quote); `i` ends after the closing one.
std::optional<std::string> reg_quoted(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == '"') {
      ++i;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

const PuttyValue* find_value(const PuttySession& s, std::string_view name) {
  for (const auto& [key, value] : s.values)
    if (ascii_lower(key) == ascii_lower(name)) return &value;
  return nullptr;
}

std::string text_of(const PuttySession& s, std::string_view name) {
  const PuttyValue* v = find_value(s, name);
  if (!v) return {};
  if (v->number) return std::to_string(*v->number);
  return v->text;
}

}  // namespace

std::string putty_session_name(std::string_view escaped) {
  std::string bytes;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '%') {
      if (i + 2 >= escaped.size()) return {};
      int hi = hex_digit(escaped[i + 1]);
      int lo = hex_digit(escaped[i + 2]);
      if (hi < 0 || lo < 0) return {};
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // Names saved on a Chinese Windows are in its legacy code page.
  if (!valid_utf8(bytes)) return decode_text(bytes, "GB18030");
  return bytes;
}

Result<std::vector<PuttySession>> parse_putty_reg(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  size_t first = 0;
  while (first < lines.size() && trim_ascii(lines[first]).empty()) ++first;
  std::string_view head = first < lines.size() ? trim_ascii(lines[first]) : std::string_view{};
  if (head != "REGEDIT4" && head != "Windows Registry Editor Version 5.00")
    return Error{"不是注册表导出文件: 缺少 REGEDIT4 或 Windows Registry Editor Version 5.00 文件头"};

  std::vector<PuttySession> out;
  PuttySession* current = nullptr;
  bool continued = false;  // inside a value that runs over several lines
  for (size_t n = first + 1; n < lines.size(); ++n) {
    std::string_view line = trim_ascii(lines[n]);
    if (continued) {
      continued = !line.empty() && line.back() == '\\';
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      current = nullptr;
      if (line.size() < 2 || line.back() != ']' || line[1] == '-') continue;
      std::string_view key = line.substr(1, line.size() - 2);
      std::string low = ascii_lower(key);
      constexpr std::string_view marker = "\\putty\\sessions\\";
      size_t at = low.rfind(marker);
      if (at == std::string::npos) continue;
      std::string_view name = key.substr(at + marker.size());
      if (name.empty() || name.find('\\') != std::string_view::npos) continue;
      out.push_back(PuttySession{std::string(name), {}});
      current = &out.back();
      continue;
    }
    size_t i = 0;
    auto name = reg_quoted(line, i);
    if (!name || i >= line.size() || line[i] != '=') {
      continued = line.back() == '\\';
      continue;
    }
    std::string_view rest = line.substr(i + 1);
    PuttyValue value;
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      auto text_value = reg_quoted(rest, j);
      if (!text_value) continue;
      value.text = std::move(*text_value);
    } else if (starts_with_nocase(rest, "dword:")) {
      auto v = whole_int(trim_ascii(rest.substr(6)), 16);
      if (!v) continue;
      value.number = *v;
    } else {
      continued = !rest.empty() && rest.back() == '\\';
      continue;
    }
    if (current) current->values.emplace_back(std::move(*name), std::move(value));
  }
  return out;
}

PuttySession parse_putty_unix_file(std::string escapedName, std::string_view text) {
  PuttySession s{std::move(escapedName), {}};
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    s.values.emplace_back(std::string(line.substr(0, eq)), PuttyValue{std::string(line.substr(eq + 1)), std::nullopt});
  }
  return s;
}

void putty_sessions_to_items(const std::vector<PuttySession>& sessions, ImportResult& out, int& skipped, int& ppk) {
  for (const PuttySession& s : sessions) {
    std::string protocol = ascii_lower(text_of(s, "Protocol"));
    if (!protocol.empty() && protocol != "ssh" && protocol != "telnet") {
      ++skipped;
      continue;
    }
    std::string host = text_of(s, "HostName");
    if (host.empty()) continue;
    ImportSession item;
    item.username = text_of(s, "UserName");
    // PuTTY itself reads "user@host" as a user name and a host.
    if (size_t at = host.rfind('@'); at != std::string::npos) {
      if (at > 0) item.username = host.substr(0, at);
      host = host.substr(at + 1);
      if (host.empty()) continue;
    }
    item.host = host;
    item.port = 0;
    if (const PuttyValue* v = find_value(s, "PortNumber")) {
      if (v->number && valid_port(*v->number)) {
        item.port = *v->number;
      } else if (auto p = whole_int(v->text); p && valid_port(*p)) {
        item.port = *p;
      }
    }
    if (item.port == 0) item.port = protocol == "telnet" ? 23 : 22;
    if (protocol == "telnet") {
      item.protocol = "telnet";
    } else {
      std::string key = text_of(s, "PublicKeyFile");
      if (ends_with_nocase(key, ".ppk"))
        ++ppk;
      else
        item.keyPath = key;
    }
    item.name = putty_session_name(s.escapedName);
    item.group = "PuTTY";
    item.source = "putty";
    out.items.push_back(std::move(item));
  }
}

Result<ImportResult> scan_putty(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "putty";
  std::vector<PuttySession> sessions;
  fs::path dir;
  if (path.empty()) {
    if (places.home.empty()) return out;
    dir = fs::path(places.home) / ".putty" / "sessions";
    if (!is_dir(dir)) return out;
  } else if (!exists(path)) {
    return Error{"路径不存在: " + path};
  } else if (is_dir(path)) {
    dir = path;
    if (is_dir(dir / "sessions")) dir /= "sessions";
  } else {
    auto text = read_text(path);
    if (!text.ok()) return wrap("读取文件失败", text.error());
    std::string_view head = trim_ascii(std::string_view(text.value()).substr(0, 64));
    if (head.starts_with("REGEDIT4") || head.starts_with("Windows Registry Editor")) {
      auto parsed = parse_putty_reg(text.value());
      if (!parsed.ok()) return parsed.error();
      sessions = std::move(parsed).value();
    } else {
      sessions.push_back(parse_putty_unix_file(fs::path(path).filename().string(), text.value()));
    }
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (is_file(it->path())) files.push_back(it->path());
    if (ec) return wrap("读取 PuTTY 会话列表失败", ec.message());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      auto text = read_text(f);
      if (!text.ok()) continue;
      sessions.push_back(parse_putty_unix_file(f.filename().string(), text.value()));
    }
  }
  int skipped = 0, ppk = 0;
  putty_sessions_to_items(sessions, out, skipped, ppk);
  if (ppk > 0)
    out.notes.push_back("有 " + std::to_string(ppk) +
                        " 个 PuTTY 会话使用 .ppk 私钥（PuTTY 私有格式）：请用 PuTTYgen 导出为 OpenSSH 格式后，在会话编辑中重新指定私钥。");
  if (skipped > 0) out.notes.push_back(skipped_note(skipped));
  return out;
}

}  // namespace kelvane::importer
