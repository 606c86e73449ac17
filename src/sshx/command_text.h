#pragma once
// What a remote command printed, and how answers and messages are read out of it.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::sshx {

struct CommandOutput {
  std::string out;
  std::string err;
  std::optional<int> status;  // none when the server sent no exit status (a closed channel)
};

// A login script may print before (or after) a command: output to be parsed is printed on a line
// of its own behind a marker. `marked_print` is shell text that prints the marker and `value_expr`
// (shell words, e.g. "\"$t\"") on one line; the marker is put together by printf, so a server that
// echoes the command line does not print it. `marked_value` finds the value of the last such line.
std::string marked_print(std::string_view name, std::string_view value_expr);
std::optional<std::string> marked_value(std::string_view out, std::string_view name);

// Both streams without the marked lines, trimmed and joined by a line break: a server's
// explanation may come on either.
std::string output_text(const CommandOutput& output);

}  // namespace kelvane::sshx
