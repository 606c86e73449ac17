#include "sshx/command_text.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace kelvane::sshx {

namespace {
constexpr std::string_view kMarkerPrefix = "@@sterrow-";
}  // namespace

std::string marked_print(std::string_view name, std::string_view value_expr) {
  // "@@" and the name are separate words here and one in the output.
  return fmt::format("printf '@@%s %s\\n' sterrow-{} {}", name, value_expr.empty() ? "''" : value_expr);
}

std::optional<std::string> marked_value(std::string_view out, std::string_view name) {
  const std::string marker = std::string(kMarkerPrefix) + std::string(name) + " ";
  std::optional<std::string> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string_view line = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? out.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);  // a line ended by CR LF
    if (line.starts_with(marker)) found = std::string(line.substr(marker.size()));
  }
  return found;
}

std::string output_text(const CommandOutput& output) {
  std::string out;
  size_t at = 0;
  while (at < output.out.size()) {
    size_t nl = output.out.find('\n', at);
    size_t end = nl == std::string::npos ? output.out.size() : nl + 1;
    if (!std::string_view(output.out).substr(at).starts_with(kMarkerPrefix)) out.append(output.out, at, end - at);
    at = end;
  }
  std::string_view kept = trim_ascii(out, kLineSpace), err = trim_ascii(output.err, kLineSpace);
  if (kept.empty()) return std::string(err);
  if (err.empty()) return std::string(kept);
  return std::string(kept) + "\n" + std::string(err);
}

}  // namespace kelvane::sshx
