#pragma once
// An SFTP version 3 client on an "sftp" subsystem channel. Every request carries an id; a reader
// thread matches answers to waiting requests, so any number of requests can be in flight at once
// (which is what makes transfers fast on long round trips). Safe to use from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "sshx/connection.h"

namespace kelvane::sftp {

// File attributes as the protocol carries them; absent fields are not set.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid, gid;
  std::optional<uint32_t> permissions;  // including the file type bits
  std::optional<uint32_t> atime, mtime;

  bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
  // Without a type from the server it is taken for a regular file.
  bool is_file() const { return !permissions || (*permissions & 0170000) == 0100000; }
  bool is_link() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct DirEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

// The server's answer to a failed request: a status code and its message.
struct Status {
  uint32_t code = 0;
  std::string message;
};

enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags.
enum OpenFlags : uint32_t {
  kRead = 0x01,
  kWrite = 0x02,
  kAppend = 0x04,
  kCreate = 0x08,
  kTruncate = 0x10,
  kExclusive = 0x20,
};

// What one folder's listing may hold; far beyond any real folder, met only by a listing that
// never ends.
constexpr size_t kMaxDirEntries = 1'000'000;
constexpr size_t kMaxDirBytes = 256 * 1024 * 1024;
// The protocol's bound on a handle: every request on the file carries it back.
constexpr size_t kMaxHandle = 256;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Opens the subsystem on `connection` and exchanges versions. A server that sends nothing for
  // `deadline` while the version or a request is awaited is given up: the session ends and every
  // waiting request fails with "SFTP 服务器无响应: ...". The window is what the server may queue
  // in front of a terminal's output on the same connection: a round trip of 50 MB/s over 40 ms.
  static Result<std::shared_ptr<Client>> open(const std::shared_ptr<sshx::Connection>& connection,
                                              uint32_t window = 2 * 1024 * 1024,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(60));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The largest read and write one request may carry.
  uint32_t max_read() const { return max_read_; }
  uint32_t max_write() const { return max_write_; }
  bool has_extension(const std::string& name) const { return extensions_.count(name) != 0; }
  // How long one request took to be answered while the session opened: the link's round trip.
  std::chrono::microseconds round_trip() const { return round_trip_; }

  Result<std::string> realpath(const std::string& path);
  Result<Attrs> stat(const std::string& path);
  Result<Attrs> lstat(const std::string& path);
  Result<std::string> readlink(const std::string& path);
  // Fails with the limit it met past kMaxDirEntries entries or kMaxDirBytes of answers.
  Result<std::vector<DirEntry>> read_dir(const std::string& path);
  Result<void> mkdir(const std::string& path, std::optional<uint32_t> mode = std::nullopt);
  Result<void> rmdir(const std::string& path);
  Result<void> remove(const std::string& path);
  // Replaces an existing target where the server offers it (posix-rename), else the plain rename.
  Result<void> rename(const std::string& from, const std::string& to);
  Result<void> symlink(const std::string& target, const std::string& link_path);
  Result<void> setstat(const std::string& path, const Attrs& attrs);

  Result<std::string> open_file(const std::string& path, uint32_t flags, const Attrs& attrs = {});
  Result<void> close_handle(const std::string& handle);
  Result<Attrs> fstat(const std::string& handle);

  // Asynchronous reads and writes for pipelining. A read may answer fewer bytes than asked (near
  // the end of the file, or as the server likes) and the empty text at end of file; an answer
  // longer than asked is refused.
  std::future<Result<std::string>> read_async(const std::string& handle, uint64_t offset, uint32_t length);
  std::future<Result<void>> write_async(const std::string& handle, uint64_t offset, std::string_view data);
  // Sent at once; the answer is awaited only when the future is asked, so a close can travel with
  // the last writes, or be left unawaited when its outcome does not matter.
  std::future<Result<void>> close_async(const std::string& handle);

  // Ends the session; waiting requests fail.
  void close();
  // True once the session has ended (closed, lost, or given up for silence): every request fails.
  bool broken();

  struct Reply;

 private:
  Client() = default;
  using Clock = std::chrono::steady_clock;
  // `most_data`: the longest DATA answer the request takes.
  std::future<Reply> send(uint8_t type, const std::string& body, uint32_t most_data = 0);
  // A whole packet whose first 9 bytes (length, type, id) are filled in here but for the type.
  std::future<Reply> send(std::string packet, uint32_t most_data = 0);
  Result<Reply> request(uint8_t type, const std::string& body);
  // The answer to a request sent at `sent`, or the deadline's failure.
  Reply await(std::future<Reply>& reply, Clock::time_point sent);
  void give_up(const std::string& reason);
  void read_loop();

  std::shared_ptr<sshx::Channel> channel_;
  std::thread reader_;
  std::mutex mu_;
  uint32_t next_id_ = 1;
  struct Waiter;
  std::map<uint32_t, Waiter> waiting_;
  bool broken_ = false;
  std::string broken_reason_;
  std::mutex send_mu_;
  uint32_t max_read_ = 32768;
  uint32_t max_write_ = 32768;
  std::map<std::string, std::string> extensions_;
  std::chrono::milliseconds deadline_{60000};
  std::chrono::microseconds round_trip_{0};
  std::atomic<Clock::rep> last_heard_{0};  // when the server last sent anything
};

// Reads an open file from `offset` to its end, in order, with many reads in flight, handing each
// piece to `sink`. Only an empty answer is the end: the rest of a short one is asked for at once
// while the other reads stay in flight, so a server that answers in small pieces costs no round
// trips and a file that grew meanwhile arrives whole. Stops at the first error (the sink's
// included) or once `stop_after` bytes were handed over.
Result<void> read_to_end(Client& c, const std::string& handle, uint64_t offset, uint64_t stop_after,
                         const std::function<Result<void>(std::string_view)>& sink);

// A walk through a remote folder tree (downloads, deletes, copies), bounded far beyond any real
// tree so that an endless one on a hostile server ends, with the limit it met.
class TreeWalk {
 public:
  static constexpr size_t kMaxDepth = 1024;           // folder levels below where the walk began
  static constexpr size_t kMaxEntries = 2'000'000;   // entries listed in all
  // The listing of `path`, a folder `depth` levels below the start.
  Result<std::vector<DirEntry>> read_dir(Client& c, const std::string& path, size_t depth);

 private:
  size_t entries_ = 0;
};

// "读取目录失败: <server message>"-style causes: the server's text, or a description of its code.
std::string describe(const Status& status);

}  // namespace kelvane::sftp
