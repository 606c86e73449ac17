#include "term/tracker.h"

#include "core/strings.h"

namespace kelvane::term {
namespace {

constexpr size_t kLineLimit = 4096;
constexpr size_t kCommandLimit = 2000;
constexpr size_t kOutputTail = 256;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

void CommandTracker::set_secret(std::string secret) {
  std::lock_guard lock(mu_);
  secret_ = std::move(secret);
}

void CommandTracker::note_output(std::string_view utf8) {
  std::lock_guard lock(mu_);
  size_t nl = utf8.rfind('\n');
  if (nl != std::string_view::npos) {
    last_output_line_.assign(utf8.substr(nl + 1));
  } else {
    last_output_line_.append(utf8);
  }
  if (last_output_line_.size() > kOutputTail) last_output_line_.erase(0, last_output_line_.size() - kOutputTail);
}

bool CommandTracker::at_password_prompt() const {
  std::string line = ascii_lower(trim_ascii(fresh_line_ ? last_output_line_ : prompt_));
  bool colon = ends_with(line, ":") || ends_with(line, "：");
  for (std::string_view word : {"password", "passphrase", "密码", "口令"}) {
    if (ends_with(line, word)) return true;
    if (colon && line.find(word) != std::string::npos) return true;
  }
  return false;
}

void CommandTracker::start_line_if_fresh() {
  if (!fresh_line_) return;
  prompt_ = last_output_line_;
  fresh_line_ = false;
}

std::vector<std::string> CommandTracker::feed(std::string_view keys) {
  std::vector<std::string> done;
  std::lock_guard lock(mu_);
  for (unsigned char b : keys) {
    if (esc_ == 1) {
      esc_ = (b == '[' || b == 'O') ? 2 : 0;
      continue;
    }
    if (esc_ == 2) {
      if (!((b >= '0' && b <= '9') || b == ';')) esc_ = 0;
      continue;
    }
    if (b == 0x03) {
      line_.clear();
      fresh_line_ = true;
    } else if (b == 0x15) {
      line_.clear();
    } else if (b == 0x08 || b == 0x7F) {
      // One UTF-8 character: continuation bytes, then its lead byte.
      while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
      if (!line_.empty()) line_.pop_back();
    } else if (b == '\n' || b == '\r') {
      std::string cmd(trim_ascii(line_));
      line_.clear();
      bool password = at_password_prompt();
      fresh_line_ = true;
      if (cmd.empty() || cmd.size() > kCommandLimit || cmd == last_cmd_) continue;
      if (password) continue;
      if (!secret_.empty() && cmd.find(secret_) != std::string::npos) continue;
      last_cmd_ = cmd;
      done.push_back(std::move(cmd));
    } else if (b == 0x1B) {
      esc_ = 1;
    } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
      start_line_if_fresh();
      if (line_.size() < kLineLimit) line_.push_back(static_cast<char>(b));
    }
  }
  return done;
}

}  // namespace kelvane::term
