#pragma once
// Reading what an SFTP server sends, apart from the channel: each function takes a packet's type
// and its body after the request id, and gives the answer or the error to report. Nothing here
// trusts a length or a count from the server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sftp/client.h"

namespace kelvane::sftp::wire {

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kReadReq = 5,
  kWriteReq = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatusReply = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrsReply = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

constexpr uint32_t kSize = 0x1, kUidGid = 0x2, kPermissions = 0x4, kAcModTime = 0x8, kExtendedAttrs = 0x80000000;

// Reads fields off a packet; every read is checked against the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u8(uint8_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool string(std::string& v);
  bool attrs(Attrs& a);
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

Error malformed();

struct ServerVersion {
  uint32_t version = 0;
  std::map<std::string, std::string> extensions;
};

// The VERSION packet from its type byte on.
Result<ServerVersion> parse_version(std::string_view packet);
// A status reply as an error; OK as success.
Result<void> parse_status(uint8_t type, std::string_view body);
// The first name of a NAME reply (realpath, readlink), or the status error.
Result<std::string> parse_first_name(uint8_t type, std::string_view body);
Result<Attrs> parse_attrs(uint8_t type, std::string_view body);
Result<std::string> parse_handle(uint8_t type, std::string_view body);
// One READDIR answer: its entries without "." and "..", or nothing at the end of the listing.
Result<std::optional<std::vector<DirEntry>>> parse_dir_page(uint8_t type, std::string_view body);
// A READ answer: its bytes, or the empty text at end of file.
Result<std::string> parse_data(uint8_t type, std::string_view body);

// The limits@openssh.com answer; a field of 0 means no limit given.
struct Limits {
  uint64_t max_read = 0, max_write = 0;
};
std::optional<Limits> parse_limits(uint8_t type, std::string_view body);

// The link count in a READDIR long name laid out as "ls -l" does ("-rw-r--r--  2 user group ..."):
// the second field when it is a number. Servers owe no such layout; nothing when it is not there.
std::optional<uint64_t> longname_links(std::string_view longname);

}  // namespace kelvane::sftp::wire
