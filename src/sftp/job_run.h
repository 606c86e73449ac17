#pragma once
// The worker side of a transfer job, shared by the plain and the archive jobs; only the sftp
// module's own sources include this.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sftp/manager.h"

namespace kelvane::sftp {

class TarWriter;

using Clock = std::chrono::steady_clock;
inline constexpr auto kProgressEvery = std::chrono::milliseconds(100);
inline constexpr const char* kCanceled = "任务已取消";
inline constexpr const char* kNotRegular = "已跳过（不是普通文件或文件夹）";
inline constexpr const char* kLinkToFolder = "已跳过（链接指向文件夹）";
inline constexpr const char* kUnsafeName = "已跳过（名称不安全）";

// A name may become a file name on the other side only when it is one plain component.
bool safe_component(const std::string& name);
std::string local_base_name(const std::string& path);
// One path: its base name; otherwise "N 个项".
std::string display_name(const std::vector<std::string>& paths, bool remote);
// Files under the paths, for a job's file count: a link at the top is followed, links inside count as files.
int64_t count_local_files(const std::vector<std::string>& paths);

// What one worker knows while it runs.
struct Manager::JobRun {
  std::string jobId, kind;
  std::shared_ptr<JobControl> ctl;
  std::shared_ptr<View> view;
  std::shared_ptr<Client> client;
  int64_t filesTotal = 0, filesDone = 0;
  std::vector<std::string> localFiles;
  std::string naming = "overwrite";
  int64_t skipped = 0;
  Manager* mgr = nullptr;

  JobEvent event(const std::string& state) const {
    JobEvent e;
    e.jobId = jobId;
    e.kind = kind;
    e.state = state;
    e.filesDone = filesDone;
    e.filesTotal = filesTotal;
    return e;
  }
  void emit(JobEvent e) const { mgr->emit_job(e); }
  // The "file" event that opens each file's transfer, naming where a resume starts.
  void emit_file_start(const std::string& name, int64_t offset, int64_t size) const;
  Error canceled() const { return Error{kCanceled}; }

  // Emits progress at most every 100 ms per file, always for the first chunk.
  struct Progress {
    const JobRun& run;
    std::string name;
    int64_t done, total;
    std::optional<Clock::time_point> last;
    void add(int64_t bytes) {
      done += bytes;
      auto now = Clock::now();
      if (last && now - *last < kProgressEvery) return;
      last = now;
      JobEvent e = run.event("progress");
      e.name = name;
      e.done = done;
      e.total = total;
      run.emit(e);
    }
  };

  // Reports an item that is not transferred; it counts as done.
  void skip(const std::string& name, const char* why) {
    ++skipped;
    JobEvent e = event("file");
    e.name = name;
    e.message = why;
    emit(e);
  }
  std::string result_message(const char* done) const {
    return skipped == 0 ? done : fmt::format("{}，已跳过 {} 项", done, skipped);
  }

  bool remote_range_equals(const std::string& handle, uint64_t at, const std::string& expected);
  // True when the first n bytes of the remote and the local file look the same: their first and
  // their last 64 KiB before n are equal. The head alone would let another file that merely
  // starts alike be spliced onto this one.
  bool same_start(const std::string& remote_handle, int local_fd, uint64_t n);

  Result<void> upload_file(const std::string& local, const std::string& remote, const std::string& name);
  Result<void> upload_path(const std::string& local, const std::string& remote_dir, const std::string& prefix);
  Result<void> make_remote_dirs(const std::string& path);

  // The local file a download writes into, at `offset` (appending to a partial copy) or new.
  Result<int> open_local_target(const std::string& local, int64_t offset);

  Result<void> download_file(const std::string& remote, std::string local, int64_t size, const std::string& display);

  struct RemoteFile {
    std::string path, rel;
    int64_t size;
    const char* skipped = nullptr;  // why it is not downloaded
  };

  // Collects the files under `dir`; a link counts as the file it points to, and is skipped when it
  // leads to anything else.
  Result<void> walk(const std::string& dir, const std::string& rel, std::vector<RemoteFile>& out, std::vector<std::string>& unsafe);

  Result<void> download_path(const std::string& remote, const std::string& local_dir);

  // Archive jobs (archive.cpp).
  struct Packed {
    std::string path;  // the server's temporary archive, also after an error when there is one
    int64_t size = 0;
    std::optional<Error> error;
  };
  Packed tar_gz_remote(const std::vector<std::string>& paths);
  void remove_remote_tmp(const std::string& path);
  Result<void> tar_upload(const std::vector<std::string>& paths, const std::string& remote_dir);
  Result<void> tar_add_file(TarWriter& tar, const std::string& local, const std::string& entry, int64_t& sent,
                            int64_t total);
};

}  // namespace kelvane::sftp
