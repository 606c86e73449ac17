#include "zmodem/names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kelvane::zmodem {

namespace {

constexpr size_t kNameMax = 255;  // bytes, as most file systems allow

// `s` cut to at most `limit` bytes, never inside a UTF-8 sequence. A sequence has at most three
// continuation bytes; more in a row are not UTF-8, and are cut at the limit rather than to nothing.
std::string cut(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && limit - n < 3 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n = limit;
  return s.substr(0, n);
}

// The extension: from the last dot, when there is a name before it and it is short enough to be one.
size_t extension_at(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kNameMax / 4) return name.size();
  return dot;
}

// `stem` + `tag` + the extension of `name`, the stem shortened so that the whole fits a file name.
std::string fit(const std::string& name, const std::string& tag) {
  size_t dot = extension_at(name);
  std::string ext = name.substr(dot);
  return cut(name.substr(0, dot), kNameMax - tag.size() - ext.size()) + tag + ext;
}

}  // namespace

std::string sanitize_name(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) {
    name = ".";
  } else {
    size_t last = name.find_last_not_of('/');
    if (last == std::string::npos) {
      name = "/";
    } else {
      name.resize(last + 1);
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    }
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Never a hidden file: a folder picked for downloads may be a home folder.
  if (name != "/") name.erase(0, name.find_first_not_of('.'));
  if (name.empty() || name == "/") name = "zmodem-file";
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::strchr("<>:\"|?*", c)) c = '_';
  }
  return fit(name, "");
}

Result<Created> create_unique(const std::string& dir, const std::string& name) {
  std::filesystem::path folder(dir);
  std::string path = (folder / name).string();
  for (int i = 1;; ++i) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Created{fd, path};
    if (errno != EEXIST || i > 999) return Error{std::strerror(errno)};
    path = (folder / fit(name, " (" + std::to_string(i) + ")")).string();
  }
}

std::string default_download_dir() {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  std::error_code ec;
  fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path(ec);
  fs::path dir = base / "Downloads";
  fs::create_directories(dir, ec);
  if (fs::is_directory(dir, ec)) return dir.string();
  return base.string();
}

}  // namespace kelvane::zmodem
