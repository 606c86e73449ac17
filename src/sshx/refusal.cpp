#include "sshx/refusal.h"

#include <charconv>

namespace kelvane::sshx {
namespace {

// Reason codes of a channel open failure (RFC 4254, 5.1).
std::string reason_name(unsigned code) {
  switch (code) {
    case 1: return "管理策略禁止 (administratively prohibited)";
    case 2: return "连接目标失败 (connect failed)";
    case 3: return "未知通道类型 (unknown channel type)";
    case 4: return "资源不足 (resource shortage)";
  }
  return "原因码 " + std::to_string(code);
}

// Takes the decimal number at the front of `s`.
bool take_number(std::string_view& s, unsigned& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

bool take(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

std::string describe_channel_failure(std::string_view text) {
  std::string_view s = text;
  unsigned channel = 0, code = 0;
  if (!take(s, "Channel opening failure: channel ") || !take_number(s, channel) || !take(s, " error (") ||
      !take_number(s, code) || !take(s, ")"))
    return std::string(text);
  take(s, " ");
  std::string out = "服务器拒绝打开通道: " + reason_name(code);
  if (!s.empty()) out += ": " + std::string(s);
  return out;
}

}  // namespace kelvane::sshx
