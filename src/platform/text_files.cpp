#include "platform/text_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "core/strings.h"

namespace kelvane::platform {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kDefaultReadLimit = 1048576;
// Large enough for a backup or credential package of thousands of sessions and keys.
constexpr int64_t kMaxReadLimit = 64 * 1048576;

// "64 MiB", "1 MiB", "1000 字节".
std::string size_limit_text(int64_t bytes) {
  if (bytes >= 1048576 && bytes % 1048576 == 0) return fmt::format("{} MiB", bytes / 1048576);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} 字节", bytes);
}

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string extension_of(const std::string& file_name) {
  size_t slash = file_name.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot < name_start) return "";
  return ascii_lower(std::string_view(file_name).substr(dot));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string export_file_name(const std::string& proposed) { return proposed.empty() ? "export.txt" : proposed; }

std::vector<FileFilter> export_filters(const std::string& file_name) {
  const FileFilter all_files{"所有文件 (*.*)", "*.*"};
  std::string ext = extension_of(file_name);
  if (ext == ".txt" || ext == ".log") return {{"文本文件 (*.txt;*.log)", "*.txt;*.log"}, all_files};
  if (ext == ".json") return {{"JSON 文件 (*.json)", "*.json"}, all_files};
  if (ext == ".md") return {{"Markdown 文件 (*.md)", "*.md"}, all_files};
  return {all_files};
}

Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode) {
  fs::path target(path);
  // A link chosen by the user stands for the file it points to; keep the link, replace that file.
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Hidden and without the final extension, so folder scans never take it for a finished file.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{errno_text(errno)};

  // fsync before rename: a full disk may only show up when the data is flushed.
  bool written = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && ::rename(temp.c_str(), target.c_str()) == 0) return success();
  if (written) err = errno;
  ::unlink(temp.c_str());
  return Error{errno_text(err)};
}

Result<void> write_text_file(const std::string& path, const std::string& content) {
  auto written = replace_file(path, content, 0644);
  if (!written) return wrap("写入文件失败", written.error());
  return success();
}

int64_t read_limit(int64_t requested) {
  return requested > 0 && requested <= kMaxReadLimit ? requested : kDefaultReadLimit;
}

Result<std::string> read_local_text_file(const std::string& path, int64_t limit) {
  // A named pipe, a device or a socket is refused before it can hold the call or stream without end.
  auto opened = open_regular_file(path);
  if (!opened) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return wrap("读取文件失败", errno_text(EISDIR));
    return wrap("无法打开文件", opened.error());
  }
  int fd = opened.value();
  const int64_t cap = read_limit(limit);
  // One byte past the limit tells a file that does not fit, which is refused rather than cut.
  auto text = read_at_most(fd, static_cast<size_t>(cap) + 1);
  ::close(fd);
  if (!text) return wrap("读取文件失败", text.error());
  if (text->size() > static_cast<size_t>(cap))
    return Error{fmt::format("文件超过 {} 的读取上限，未读取", size_limit_text(cap))};
  return text;
}

}  // namespace kelvane::platform
