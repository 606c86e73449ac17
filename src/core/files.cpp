#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvane {

Result<void> make_private_folder(const std::filesystem::path& given) {
  // "a/b/" names the folder b: its parent is a, not a/b.
  std::filesystem::path folder = given.has_filename() ? given : given.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return success();
  std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error{ec.message()};
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Error{std::strerror(errno)};
  if (!std::filesystem::is_directory(folder, ec)) return Error{folder.string() + ": 不是文件夹"};
  return success();
}

Result<std::string> read_at_most(int fd, size_t limit) {
  constexpr size_t kFirstRead = 64 * 1024;
  std::string data;
  size_t got = 0;
  while (got < limit) {
    if (got == data.size()) data.resize(std::min(limit, std::max(kFirstRead, got * 2)));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace kelvane
