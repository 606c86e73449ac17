// Line-based session files of Windows clients: Xshell, SecureCRT and MobaXterm.
#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {
namespace {

// "key=value" with the "=" after at least one character.
bool key_value(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  key = trim_ascii(line.substr(0, eq));
  value = trim_ascii(line.substr(eq + 1));
  return true;
}

std::string group_of(std::string_view top, const fs::path& file, const fs::path& root) {
  std::string rel = relative_folder(file, root);
  return rel.empty() ? std::string(top) : std::string(top) + "/" + rel;
}

void add_counted_notes(ImportResult& out, int passwords, std::string_view client, int skipped) {
  if (passwords > 0)
    out.notes.push_back("有 " + std::to_string(passwords) + " 个会话的密码为 " + std::string(client) +
                        " 加密存储，未导入：请在首次连接时输入并保存密码。");
  if (skipped > 0) out.notes.push_back(skipped_note(skipped));
}

}  // namespace

// ---- Xshell ------------------------------------------------------------------------------------

Parsed parse_xsh(std::string_view text, const fs::path& file, const fs::path& root) {
  Parsed out;
  ImportSession item;
  item.port = 22;
  item.group = group_of("Xshell", file, root);
  item.name = file.stem().string();
  item.source = "xshell";
  std::string protocol;
  // Xshell keeps the host in [CONNECTION] and the login in [CONNECTION:AUTHENTICATION].
  enum { kOther, kConnection, kAuth } section = kOther;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trim_ascii(raw);
    if (line.starts_with("[")) {
      std::string name = ascii_lower(line);
      section = name == "[connection]" ? kConnection : name == "[connection:authentication]" ? kAuth : kOther;
      continue;
    }
    std::string_view key, value;
    if (section == kOther || !key_value(line, key, value)) continue;
    std::string k = ascii_lower(key);
    if (section == kConnection && k == "host") {
      item.host = std::string(value);
    } else if (section == kConnection && k == "port") {
      auto port = leading_int(value);
      if (port && valid_port(*port)) item.port = *port;
    } else if (section == kConnection && k == "protocol") {
      protocol = ascii_lower(value);
    } else if (k == "username") {
      item.username = std::string(value);
    } else if (k == "userkey") {
      if (!value.empty()) item.keyPath = std::string(value);
    } else if (k == "password") {
      if (!value.empty()) out.password = true;
    }
  }
  if (item.host.empty()) return out;
  if (protocol == "telnet") {
    item.protocol = "telnet";
    item.keyPath.clear();
  } else if (!protocol.empty() && protocol != "ssh") {
    out.otherProtocol = protocol;
    out.password = false;
    return out;
  }
  out.item = std::move(item);
  return out;
}

Result<ImportResult> scan_xshell(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "xshell";
  std::vector<fs::path> roots;
  if (!path.empty()) {
    if (!exists(path)) return Error{"目录不存在: " + path};
    roots.push_back(path);
  } else if (places.userProfile.empty()) {
    out.notes.push_back(needs_path_note("Xshell", "其会话目录（Xshell\\Sessions）"));
    return out;
  } else {
    for (const fs::path& docs : document_dirs(places.userProfile)) {
      fs::path ns = docs / "NetSarang Computer";
      if (!is_dir(ns)) continue;
      std::vector<fs::path> versions;
      std::error_code ec;
      for (fs::directory_iterator it(ns, ec), end; !ec && it != end; it.increment(ec))
        if (is_dir(it->path() / "Xshell" / "Sessions")) versions.push_back(it->path() / "Xshell" / "Sessions");
      std::sort(versions.begin(), versions.end());
      roots.insert(roots.end(), versions.begin(), versions.end());
      if (is_dir(ns / "Xshell" / "Sessions")) roots.push_back(ns / "Xshell" / "Sessions");
    }
  }
  int passwords = 0, skipped = 0;
  for (const fs::path& root : roots) {
    std::vector<fs::path> files = is_dir(root) ? files_below(root) : std::vector<fs::path>{root};
    fs::path base = is_dir(root) ? root : root.parent_path();
    for (const fs::path& f : files) {
      if (!ends_with_nocase(f.string(), ".xsh")) continue;
      auto text = read_text(f);
      if (!text.ok()) continue;
      Parsed p = parse_xsh(text.value(), f, base);
      if (!p.otherProtocol.empty()) ++skipped;
      if (!p.item) continue;
      if (p.password) ++passwords;
      out.items.push_back(std::move(*p.item));
    }
  }
  out.items = dedupe(std::move(out.items));
  add_counted_notes(out, passwords, "Xshell", skipped);
  return out;
}

// ---- SecureCRT ---------------------------------------------------------------------------------

std::string scrt_key_path(std::string_view value) {
  size_t cut = value.find("##");
  if (cut != std::string_view::npos && cut > 0) value = value.substr(0, cut);
  return std::string(trim_ascii(value));
}

Parsed parse_securecrt_ini(std::string_view text, const fs::path& file, const fs::path& root) {
  Parsed out;
  ImportSession item;
  item.port = 22;
  item.group = group_of("SecureCRT", file, root);
  item.name = file.stem().string();
  item.source = "securecrt";
  std::string protocol;
  bool sshPortKey = false;
  std::optional<int64_t> plainPort;
  bool password = false;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trim_ascii(raw);
    std::string_view key, value;
    if (!key_value(line, key, value)) continue;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (key == R"(S:"Hostname")") {
      item.host = std::string(value);
    } else if (key == R"(S:"Username")") {
      item.username = std::string(value);
    } else if (key == R"(S:"Password")") {
      if (value.starts_with("u")) password = true;
    } else if (key == R"(S:"Protocol Name")") {
      protocol = ascii_lower(value);
    } else if (key == R"(S:"Identity Filename")" || key == R"(S:"Identity Filename V2")") {
      std::string p = scrt_key_path(value);
      if (!p.empty()) item.keyPath = std::move(p);
    } else if (key.starts_with(R"(D:"[SSH)") && key.ends_with(R"(] Port")")) {
      auto port = whole_int(value, 16);
      if (port && valid_port(*port)) item.port = *port;
      sshPortKey = true;
    } else if (key == R"(D:"Port")") {
      auto port = whole_int(value, 16);
      if (port && valid_port(*port)) plainPort = *port;
    }
  }
  if (item.host.empty()) return out;
  if (protocol == "ssh1" || protocol == "ssh2" || sshPortKey) {
    out.password = password;
    out.item = std::move(item);
  } else if (protocol == "telnet") {
    item.protocol = "telnet";
    item.port = plainPort.value_or(23);
    item.keyPath.clear();
    out.password = password;
    out.item = std::move(item);
  } else if (!protocol.empty()) {
    out.otherProtocol = protocol;
  }
  return out;
}

Result<ImportResult> scan_securecrt(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "securecrt";
  std::vector<fs::path> roots;
  if (!path.empty()) {
    if (!exists(path)) return Error{"目录不存在: " + path};
    roots.push_back(is_dir(path) ? fs::path(path) : fs::path(path).parent_path());
  } else if (places.appData.empty()) {
    out.notes.push_back(needs_path_note("SecureCRT", "其会话目录（Config\\Sessions）"));
    return out;
  } else {
    fs::path a(places.appData);
    for (fs::path p : {a / "VanDyke" / "Config" / "Sessions", a / "VanDyke" / "SecureCRT" / "Config" / "Sessions"})
      if (is_dir(p)) roots.push_back(p);
  }
  if (roots.empty()) return out;
  int passwords = 0, skipped = 0;
  for (const fs::path& root : roots) {
    for (const fs::path& f : files_below(root)) {
      if (!ends_with_nocase(f.string(), ".ini") || ascii_lower(f.filename().string()) == "__folderdata__.ini") continue;
      auto text = read_text(f);
      if (!text.ok()) continue;
      Parsed p = parse_securecrt_ini(text.value(), f, root);
      if (!p.otherProtocol.empty()) ++skipped;
      if (!p.item) continue;
      if (p.password) ++passwords;
      out.items.push_back(std::move(*p.item));
    }
  }
  out.items = dedupe(std::move(out.items));
  if (out.items.empty()) out.notes.push_back("没有找到 SSH 或 Telnet 会话（Rlogin / Serial 等其它协议不导入）。");
  add_counted_notes(out, passwords, "SecureCRT", skipped);
  return out;
}

// ---- MobaXterm ---------------------------------------------------------------------------------

std::string moba_unescape(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"__PTVIRG__", ";"}, {"__DBLQUO__", "\""}, {"__PIPE__", "|"}, {"__PERCENT__", "%"}};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [code, plain] : kCodes) {
      if (text.substr(i).starts_with(code)) {
        out += plain;
        i += code.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Parsed parse_moba_session(std::string_view key, std::string_view value) {
  Parsed out;
  std::vector<std::string_view> parts = split(trim_ascii(value), '#');
  if (parts.size() < 3) return out;
  std::vector<std::string_view> f = split(parts[2], '%');
  if (f.size() < 4) return out;
  auto field = [&](size_t i) { return i < f.size() ? trim_ascii(f[i]) : std::string_view{}; };
  if (field(0) != "0") {
    out.otherProtocol = std::string(field(0));
    return out;
  }
  if (field(1).empty()) return out;
  ImportSession item;
  item.name = std::string(trim_ascii(key));
  item.host = std::string(field(1));
  auto port = whole_int(field(2));
  item.port = port && valid_port(*port) ? *port : 22;
  if (field(3) != "<default>") item.username = std::string(field(3));
  item.source = "mobaxterm";

  if (std::string key_path(field(14)); !key_path.empty()) {
    for (size_t at; (at = key_path.find("_CurrentDrive_")) != std::string::npos;) key_path.replace(at, 14, "C:");
    item.keyPath = key_path;
  }
  std::vector<std::string> remark;
  if (!field(7).empty()) remark.push_back("登录命令: " + moba_unescape(field(7)));
  if (!field(8).empty()) {
    std::string h(field(8)), p(field(9)), u(field(10));
    auto pipes = [](const std::string& s) {
      std::vector<std::string> v;
      size_t start = 0;
      while (true) {
        size_t at = s.find("__PIPE__", start);
        v.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return v;
        start = at + 8;
      }
    };
    std::vector<std::string> hs = pipes(h), ps = pipes(p), us = pipes(u);
    for (size_t i = 0; i < hs.size(); ++i) {
      std::string host(trim_ascii(hs[i]));
      if (host.empty()) continue;
      std::string user = i < us.size() ? std::string(trim_ascii(us[i])) : "";
      std::string gport = i < ps.size() ? std::string(trim_ascii(ps[i])) : "";
      if (gport.empty()) gport = "22";
      remark.push_back("SSH 网关(跳板): " + (user.empty() ? "" : user + "@") + host + ":" + gport);
    }
  }
  if (field(19) == "3" || field(19) == "2") {
    remark.push_back("代理: " + std::string(field(19) == "3" ? "HTTP" : "Socks5") + " " + std::string(field(20)) + ":" +
                     std::string(field(21)) + "（用户 " + std::string(field(22)) + "）");
  }
  for (size_t i = 0; i < remark.size(); ++i) item.remark += (i ? "\n" : "") + remark[i];
  out.item = std::move(item);
  return out;
}

int parse_moba_bookmarks(std::string_view text, ImportResult& out) {
  int skipped = 0;
  bool reading = false;
  std::string folder;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim_ascii(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      reading = t.substr(1).starts_with("Bookmarks");
      folder.clear();
      continue;
    }
    std::string_view key, value;
    if (!reading || !key_value(line, key, value)) continue;
    if (key == "ImgNum") continue;
    if (key == "SubRep") {
      folder = std::string(value);
      for (char& c : folder)
        if (c == '\\') c = '/';
      continue;
    }
    if (value.empty()) continue;
    Parsed p = parse_moba_session(key, value);
    if (!p.otherProtocol.empty()) ++skipped;
    if (!p.item) continue;
    p.item->group = folder.empty() ? "MobaXterm" : "MobaXterm/" + folder;
    out.items.push_back(std::move(*p.item));
  }
  return skipped;
}

namespace {

Result<std::vector<fs::path>> moba_files(const std::string& path, const Places& places) {
  std::vector<fs::path> files;
  if (!path.empty()) {
    if (!exists(path)) return Error{"路径不存在: " + path};
    if (!is_dir(path)) return std::vector<fs::path>{path};
    for (const fs::path& f : files_below(path)) {
      std::string name = f.filename().string();
      if (ascii_lower(name) == "mobaxterm.ini" || ends_with_nocase(name, ".mxtsessions")) files.push_back(f);
    }
    if (files.empty()) return Error{"目录中未找到 MobaXterm.ini 或 .mxtsessions 文件: " + path};
    return files;
  }
  std::vector<fs::path> candidates;
  if (!places.appData.empty()) candidates.push_back(fs::path(places.appData) / "MobaXterm" / "MobaXterm.ini");
  for (const fs::path& docs : document_dirs(places.userProfile))
    candidates.push_back(docs / "MobaXterm" / "MobaXterm.ini");
  for (const fs::path& c : candidates)
    if (is_file(c)) files.push_back(c);
  return files;
}

std::string moba_text(std::string_view bytes) {
  bool ascii = true;
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii) return std::string(bytes);
  // A byte-order mark or valid UTF-8 is taken as written; other files come from Windows-1252.
  if (bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
      valid_utf8(bytes))
    return decode_text(bytes);
  return decode_cp1252(bytes);
}

}  // namespace

Result<ImportResult> scan_mobaxterm(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "mobaxterm";
  auto files = moba_files(path, places);
  if (!files.ok()) return files.error();
  if (files.value().empty()) {
    if (path.empty() && places.userProfile.empty() && places.appData.empty())
      out.notes.push_back(needs_path_note("MobaXterm", "MobaXterm.ini 或导出的 .mxtsessions 文件"));
    return out;
  }
  int skipped = 0;
  for (const fs::path& f : files.value()) {
    auto bytes = read_bytes(f);
    if (!bytes.ok()) {
      out.notes.push_back("读取 " + f.filename().string() + " 失败: " + bytes.error().message);
      continue;
    }
    skipped += parse_moba_bookmarks(moba_text(bytes.value()), out);
  }
  out.items = dedupe(std::move(out.items));
  if (out.items.empty()) out.notes.push_back("配置文件里没有找到 SSH 会话（RDP / VNC / Telnet 等其它类型不导入）。");
  if (skipped > 0) out.notes.push_back(skipped_note(skipped));
  return out;
}

}  // namespace kelvane::importer
