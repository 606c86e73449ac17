#pragma once
// One terminal's file-transfer engine. While idle it watches ordinary output for a sender's ZRQINIT
// or a receiver's ZRINIT and hands everything else to `pass`. Once one is seen, a worker thread of
// the engine runs the session (receiving or sending) and the callbacks are called from it; the
// engine is idle again when the session ends, and what followed it in the output is passed on.
//
// Flow control: while a session runs, input() queues at most kQueueLimit bytes and then blocks
// its caller (the terminal's reader) until the worker has caught up, so the peer is held back by
// the SSH window rather than by memory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "zmodem/wire.h"

namespace kelvane::zmodem {

enum class Status { Idle = 0, Receiving = 1, Sending = 2 };

// A file the peer offers.
struct Offer {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
};

// A local file opened for sending.
struct LocalFile {
  std::string path, name;
  int64_t size = 0, mtime = 0;
  uint32_t mode = 0;
  int fd = -1;
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();
};
Result<std::shared_ptr<LocalFile>> open_local(const std::string& path);

// Where a received file goes. finish() after the last byte; abandon() when the file will not
// complete (the sink removes what it wrote).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<void> finish() = 0;
  virtual void abandon(const Error& why) = 0;
};

struct Callbacks {
  std::function<std::shared_ptr<LocalFile>()> next_file;   // null ends the session
  std::function<void(const LocalFile&)> skipped;           // the peer did not want the file
  std::function<void(const Offer&)> announced;
  std::function<Result<std::unique_ptr<Sink>>(const Offer&)> accept;  // an error skips the file
  std::function<Result<void>(std::string_view)> write;     // protocol bytes for the peer
  std::function<void(std::string_view)> pass;              // ordinary output
  std::function<void(Status)> started;                     // a session begins (on the caller of input)
};

inline constexpr size_t kQueueLimit = 256 * 1024;
// Positions on the wire have 32 bits: a larger file cannot be sent.
inline constexpr int64_t kMaxFileSize = 0xffffffffLL;

class Engine {
 public:
  explicit Engine(Callbacks cb);
  // Closes; never waits for the worker, which may be inside a callback for long.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes no lock.
  Status status() const;
  void input(std::string_view bytes);
  // Ends the session at once: the worker stops at its next read, later input is dropped.
  void close();
  // Whether a worker still runs (it may after close, inside a callback).
  bool busy();
  // Waits until no worker runs; false when one still does after `limit`.
  bool join(std::chrono::milliseconds limit = std::chrono::minutes(2));

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace kelvane::zmodem
