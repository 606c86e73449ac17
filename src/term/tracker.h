#pragma once
// Rebuilds the command lines a user types from the keystrokes alone: printable bytes collect,
// erase keys take back one character, escape sequences are skipped, Enter completes the line.
// Lines typed at a password prompt, or holding the session's own password, are never reported.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::term {

class CommandTracker {
 public:
  // The session's password, so that a line holding it is never reported; empty for none.
  void set_secret(std::string secret);
  // Keystrokes; answers the completed lines worth recording, in order.
  std::vector<std::string> feed(std::string_view keys);
  // Terminal output as UTF-8: the tracker keeps its last line to recognise password prompts.
  void note_output(std::string_view utf8);

 private:
  bool at_password_prompt() const;
  void start_line_if_fresh();

  std::mutex mu_;
  std::string line_;
  int esc_ = 0;  // 0 normal, 1 after ESC, 2 inside CSI or SS3
  std::string last_cmd_;
  std::string secret_;
  std::string last_output_line_;
  // The last output line as it stood before the first keystroke of the line being typed: by
  // Enter the output line also holds the echo of what was typed, which is not the prompt.
  std::string prompt_;
  bool fresh_line_ = true;
};

}  // namespace kelvane::term
