#include "importer/util.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/files.h"
#include "importer/importer.h"

namespace kelvane::importer {

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<int64_t> leading_int(std::string_view s) {
  size_t n = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    n = 1;
  }
  size_t end = n;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == n) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + n, s.data() + end, v);
  if (ec != std::errc()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<int64_t> whole_int(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string skipped_note(int count) {
  return "有 " + std::to_string(count) + " 个会话的类型不受支持（RDP、VNC、串口、Rlogin 等），未导入。";
}

bool valid_port(int64_t p) { return p >= 1 && p <= 65535; }

namespace {

// Valid sequences kept, every other byte marked with U+FFFD.
std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace


namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `unit` is the width of one code unit: a byte that does not convert skips one unit.
std::string convert(std::string_view bytes, const char* from, size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Unknown code page: keep ASCII, mark the rest.
    std::string out;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80)
        out += c;
      else
        out += kReplacement;
    }
    return out;
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof buffer;
    size_t rc = iconv(cd, &in, &left, &dst, &room);
    out.append(buffer, sizeof buffer - room);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacement;
    size_t skip = std::min(unit, left);
    if (errno == EINVAL) skip = left;  // cut short at the end
    in += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, const char* legacy) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return repair_utf8(bytes.substr(3));
  std::string out;
  if (bytes.starts_with("\xFF\xFE"))
    out = convert(bytes.substr(2), "UTF-16LE", 2);
  else if (bytes.starts_with("\xFE\xFF"))
    out = convert(bytes.substr(2), "UTF-16BE", 2);
  else if (valid_utf8(bytes))
    return std::string(bytes);
  else
    out = convert(bytes, legacy, 1);
  // What a converter lets through is checked too: only valid UTF-8 leaves here.
  return valid_utf8(out) ? out : repair_utf8(out);
}

std::string decode_cp1252(std::string_view bytes) {
  // iconv refuses the five bytes the code page leaves undefined; they stand for themselves.
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    unsigned char c = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
    bool undefined = i < bytes.size() && (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D);
    if (!undefined && i < bytes.size()) continue;
    if (i > start) out += convert(bytes.substr(start, i - start), "WINDOWS-1252", 1);
    if (undefined) {
      out += static_cast<char>(0xC2);
      out += static_cast<char>(c);
    }
    start = i + 1;
  }
  return out;
}

Result<std::string> read_bytes(const fs::path& p) {
  constexpr size_t kLimit = 16u << 20;
  auto opened = open_regular_file(p.string());
  if (!opened) return wrap("无法打开文件", opened.error());
  auto bytes = read_at_most(opened.value(), kLimit + 1);
  ::close(opened.value());
  if (!bytes) return wrap("读取失败", bytes.error());
  if (bytes->size() > kLimit) return Error{"文件过大"};
  return bytes;
}

Result<std::string> read_text(const fs::path& p, const char* legacy) {
  auto bytes = read_bytes(p);
  if (!bytes.ok()) return bytes.error();
  return decode_text(bytes.value(), legacy);
}

std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code fec;
    if (it->is_regular_file(fec)) out.push_back(it->path());
    it.increment(ec);
    if (ec) break;  // a folder that vanished mid-walk ends it with what was found
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string relative_folder(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  fs::path rel = fs::relative(file.parent_path(), root, ec);
  if (ec || rel.empty() || rel == ".") return {};
  std::string text = rel.generic_string();
  if (text.starts_with("..")) return {};
  return text;
}

}  // namespace kelvane::importer

namespace kelvane::importer {

std::string needs_path_note(std::string_view display, std::string_view what) {
  return std::string(display) + " 是 Windows 程序，本机未设置 Windows 用户目录（USERPROFILE）：请选择" +
         std::string(what) + "导入。";
}

std::vector<fs::path> document_dirs(const std::string& userProfile) {
  if (userProfile.empty()) return {};
  fs::path p(userProfile);
  return {p / "Documents", p / "OneDrive" / "Documents", p / "OneDrive - Personal" / "Documents"};
}

}  // namespace kelvane::importer
