// The record of a cut transfer: what each segment had confirmed, in a small text file that is
// replaced whole, so a cut leaves either the old record or the new one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sftp/transfer.h"

namespace kelvane::sftp {

namespace {
constexpr const char* kRecordMagic = "kvpart 1";

// A file name may hold spaces and line breaks: it is kept as hex.
std::string to_hex(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (char c : hex.substr(i, 2)) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
  }
  return out;
}
}  // namespace

int64_t PartRecord::confirmed() const {
  int64_t sum = 0;
  for (const auto& s : segments) sum += s.done - s.start;
  return sum;
}

std::vector<Segment> split_segments(int64_t from, int64_t size, int count) {
  std::vector<Segment> out;
  int64_t length = std::max<int64_t>(size - from, 0);
  // Whole megabytes, so that no segment is a sliver.
  int64_t share = std::max<int64_t>((length / std::max(count, 1) + (1 << 20) - 1) & ~int64_t{(1 << 20) - 1}, 1 << 20);
  for (int64_t at = from; at < size || out.empty(); at += share) {
    int64_t end = std::min(at + share, size);
    out.push_back({at, std::max(end, at), at});
  }
  return out;
}

std::optional<PartRecord> parse_part(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string magic;
  if (!std::getline(in, magic) || magic != kRecordMagic) return std::nullopt;
  PartRecord r;
  if (!(in >> r.size >> r.mtime) || r.size < 0) return std::nullopt;
  auto segments_at = in.tellg();
  if (std::string word; in >> word && word == "file") {
    std::string hex;
    if (!(in >> r.file.dev >> r.file.ino >> hex)) return std::nullopt;
    auto file = from_hex(hex);
    if (!file || file->empty() || *file == "." || *file == ".." || file->find_first_of(std::string("/\0", 2)) != std::string::npos)
      return std::nullopt;
    r.file.name = *file;
  } else {
    in.clear();
    in.seekg(segments_at);
  }
  Segment s;
  int64_t expect = 0;
  while (in >> s.start >> s.end >> s.done) {
    // Contiguous from the start, in order and inside the file, or it is not ours.
    if (s.start != expect || s.start > s.done || s.done > s.end || s.end > r.size) return std::nullopt;
    expect = s.end;
    r.segments.push_back(s);
  }
  if (!in.eof() || r.segments.empty() || expect != r.size) return std::nullopt;
  return r;
}

std::string format_part(const PartRecord& record) {
  std::string text = fmt::format("{}\n{} {}\n", kRecordMagic, record.size, record.mtime);
  if (!record.file.name.empty())
    text += fmt::format("file {} {} {}\n", record.file.dev, record.file.ino, to_hex(record.file.name));
  for (const auto& s : record.segments) text += fmt::format("{} {} {}\n", s.start, s.end, s.done);
  return text;
}

std::optional<PartRecord> load_part(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A record is a few hundred bytes; anything much larger is not one of ours.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() == static_cast<std::streamsize>(text.size())) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_part(text);
}

Result<void> save_part(const std::string& path, const PartRecord& record, bool durable) {
  const std::string text = format_part(record);
  const std::string tmp = path + ".tmp";
  auto fail = [&](int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return wrap("写入续传记录失败", Error{std::strerror(err)});
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrap("写入续传记录失败", Error{std::strerror(errno)});
  for (size_t written = 0; written < text.size();) {
    ssize_t w = ::write(fd, text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    written += static_cast<size_t>(w);
  }
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return success();
}

}  // namespace kelvane::sftp
