#pragma once
// Transfer jobs: uploads and downloads of files and folders between this computer and the server
// of an open view, in the background, with progress events, pause, resume, cancel, resumption of
// partial files and the same-name rule for downloads.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "models/codec.h"

namespace kelvane::sftp {

// What the page may branch on beside a "file" event's message: the item was not transferred.
inline constexpr const char* kSkippedCode = "skipped";

struct JobEvent {
  static constexpr std::array<std::string_view, 6> kOmitWhenEmpty{"name",     "message",   "code",
                                                                  "localDir", "localPath", "localFiles"};
  std::string jobId, kind, state, name;
  int64_t done = 0;
  int64_t total = 0;
  int64_t filesDone = 0;
  int64_t filesTotal = 0;
  std::string message, code, localDir, localPath;
  std::vector<std::string> localFiles;
};
KV_RECORD(JobEvent, jobId, kind, state, name, done, total, filesDone, filesTotal, message, code, localDir,
          localPath, localFiles)

// "1023 B", "1.0 KB", "1.0 MB", "1.00 GB".
std::string human_size(int64_t bytes);
// "a.tar.gz" → "a.tar (1).gz": the first "stem (n)ext" that does not exist yet.
std::string unique_local_path(const std::string& path);
using kelvane::open_regular_file;

// Records of cut transfers, in the data folder; and the end of the hidden name a download writes
// into until it is complete (".NAME.kvpart" beside NAME).
inline constexpr const char* kPartSuffix = ".kvpart";

// One share of a segmented file: bytes [start, end), of which [start, done) are confirmed.
struct Segment {
  int64_t start = 0, end = 0, done = 0;
};
// What a transfer had confirmed, so that a later job goes on where each segment stopped.
// `size` and `mtime` are the source file's when the transfer began. A download also names the
// file its data went into (one name in the target's folder) and that file's identity, so that
// nothing else put there is taken for it.
struct PartFile {
  std::string name;
  uint64_t dev = 0, ino = 0;
};
struct PartRecord {
  int64_t size = 0, mtime = 0;
  std::vector<Segment> segments;
  PartFile file;
  int64_t confirmed() const;
};
// [from, size) in `count` contiguous segments (fewer when it is small).
std::vector<Segment> split_segments(int64_t from, int64_t size, int count);
// Nothing when the text is not a record this program wrote.
std::optional<PartRecord> parse_part(std::string_view text);
std::string format_part(const PartRecord& record);
// Nothing when the file is missing or not a record this program wrote.
std::optional<PartRecord> load_part(const std::string& path);
// Replaces the record at `path` in one step (temporary file, fsync unless not `durable`, rename).
Result<void> save_part(const std::string& path, const PartRecord& record, bool durable = true);

// The control block of one running job, shared by its worker and the bridge calls.
struct JobControl {
  std::string viewId;
  std::atomic<bool> canceled{false};
  std::atomic<bool> paused{false};
  std::mutex pauseMu;
  std::condition_variable pauseCond;
  std::mutex mu;
  std::vector<std::function<void()>> closers;
  std::atomic<int64_t> pauses{0};  // how often the job has stood paused

  // Blocks while paused; false when the job was cancelled.
  bool wait_if_paused();
  void abort();
  void add_closer(std::function<void()> close);
};

}  // namespace kelvane::sftp
