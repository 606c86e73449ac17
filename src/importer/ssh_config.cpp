// The OpenSSH client configuration file.
#include <cstdlib>

#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {

void parse_ssh_config(std::string_view text, ImportResult& out) {
  std::optional<ImportSession> current;
  std::string jump;  // the current block's ProxyJump or ProxyCommand, for the note

  auto finish = [&] {
    if (current && !current->host.empty()) {
      if (!jump.empty())
        out.notes.push_back("主机 " + current->name + " 使用了 " + jump + "，跳板 / 代理未导入，请在编辑会话里重新配置。");
      out.items.push_back(std::move(*current));
    }
    current.reset();
    jump.clear();
  };

  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trim_ascii(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string keyword = ascii_lower(line.substr(0, gap));
    std::string_view value = trim_ascii(line.substr(gap));
    if (value.empty()) continue;

    if (keyword == "host") {
      finish();
      std::string_view pattern = value.substr(0, value.find_first_of(" \t"));
      if (pattern.find_first_of("*?") != std::string_view::npos) continue;
      current = ImportSession{};
      current->name = std::string(pattern);
      current->port = 22;
      current->group = "SSH Config";
      current->source = "sshconfig";
      continue;
    }
    if (keyword == "include") {
      out.notes.push_back("检测到 Include 指令（" + std::string(value) + "），建议导入后手动补充其中定义的主机");
      continue;
    }
    if (!current) continue;
    if (keyword == "hostname") {
      current->host = std::string(value);
    } else if (keyword == "port") {
      auto port = leading_int(value);
      if (port && valid_port(*port)) current->port = *port;
    } else if (keyword == "user") {
      current->username = std::string(value);
    } else if (keyword == "identityfile") {
      // ssh tries the first IdentityFile first; later ones are fallbacks.
      if (current->keyPath.empty()) {
        std::string_view v = value;
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        current->keyPath = std::string(v);
      }
    } else if (keyword == "proxyjump" || keyword == "proxycommand") {
      if (ascii_lower(value) != "none" && jump.empty())
        jump = (keyword == "proxyjump" ? "ProxyJump " : "ProxyCommand ") + std::string(value);
    }
  }
  finish();
}

Result<ImportResult> scan_ssh_config(const std::string& path, const Places& places) {
  ImportResult out;
  out.source = "sshconfig";
  fs::path file = path;
  if (path.empty()) {
    if (places.home.empty()) return Error{"无法定位用户主目录: HOME 未设置"};
    file = fs::path(places.home) / ".ssh" / "config";
  }
  if (!is_file(file)) {
    if (!path.empty()) return Error{"文件不存在: " + path};
    return out;
  }
  auto text = read_text(file);
  if (!text.ok()) return wrap("读取文件失败", text.error());
  parse_ssh_config(text.value(), out);
  return out;
}

}  // namespace kelvane::importer
