#pragma once
// The worker side of a transfer job, shared by the plain and the archive jobs; only the sftp
// module's own sources include this.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// The job's own channel and at most 4 more: sshd allows 10 sessions per connection by default,
// and the connection's terminals and monitor need theirs.
inline constexpr size_t kMaxChannels = 5;
// What the server may queue ahead of our reads is the sum of the windows, and a terminal's output
// waits behind it: the extra channels add little, so the link stays full without a long queue.
inline constexpr uint32_t kExtraChannelWindow = 512 * 1024;
// More segments than channels, so that a job left with fewer channels still shares the work evenly.
inline constexpr int kSegments = 10;
// Channels on each connection of a segmented job's own, and their window: the queue in front of a
// terminal's output is the sum of every flow's windows where the link is shared.
inline constexpr size_t kSiblingChannels = 2;
inline constexpr uint32_t kSiblingChannelWindow = 1024 * 1024;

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
  // Channels opened for this job besides `client`; closed with it.
  std::vector<std::shared_ptr<Client>> extra;
  bool refused = false;  // the server would not open another channel
  // Connections of this job's own (released with it), each with its channels.
  struct Sibling {
    sshx::Acquired connection;
    std::vector<std::shared_ptr<Client>> channels;
  };
  std::vector<Sibling> siblings;
  bool siblingsTried = false;
  int64_t filesTotal = 0;
  std::atomic<int64_t> filesDone{0};
  std::mutex mu;  // extra, refused, siblings and localFiles, while files move in parallel
  std::vector<std::string> localFiles;
  std::string naming = "overwrite";
  std::atomic<int64_t> skipped{0};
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

  // Emits progress at most every 100 ms per file, always for the first chunk. Segments of one
  // file add to it from several threads.
  struct Progress {
    const JobRun& run;
    std::string name;
    int64_t done, total;
    std::optional<Clock::time_point> last;
    std::mutex mu{};
    void add(int64_t bytes) {
      // Held while emitting, so that the segments' totals go out in order.
      std::lock_guard lock(mu);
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
    e.code = kSkippedCode;
    emit(e);
  }
  std::string result_message(const char* done) const {
    return skipped == 0 ? done : fmt::format("{}，已跳过 {} 项", done, skipped.load());
  }

  bool remote_range_equals(Client& c, const std::string& handle, uint64_t at, const std::string& expected);
  // True when the first n bytes of the remote and the local file look the same: their first and
  // their last 64 KiB before n are equal. The head alone would let another file that merely
  // starts alike be spliced onto this one.
  bool same_start(Client& c, const std::string& remote_handle, int local_fd, uint64_t n);
  // True when every segment's last 64 KiB before `done` are the same in both files.
  bool segments_match(Client& c, const std::string& remote_handle, int local_fd, const PartRecord& record);

  // The job's channel first, then up to want - 1 more (fewer when the server refuses them). `wide`:
  // for the segments of one file, which may also use connections of the job's own.
  std::vector<std::shared_ptr<Client>> channels(size_t want, bool wide);
  // Dials the job's own connections once, when the round trip is long enough to need them.
  void open_siblings();
  // Closes every channel and connection the job opened besides its own channel.
  void close_extra();
  // How many channels the segments of one large upload share: one on a short round trip. Downloads
  // keep several even there: each channel's server process reads ahead of the others, and one
  // window's worth in flight leaves the link idle while ours writes to disk.
  size_t upload_channels() const { return client->round_trip() < mgr->shortRoundTrip_ ? 1 : kMaxChannels; }
  // Runs work(channel, i) for every i below count over at most `width` channels, each channel
  // taking the next i; after the first failure no more are started. Answers that failure.
  // `halt` is set once an item failed: a long one may stop early.
  using Work = std::function<Result<void>(Client& channel, size_t i, const std::atomic<bool>& halt)>;
  // When the items fail over several channels (a server whose SFTP mixes up streams that arrive at
  // once stalls, closes channels, loses handles or ends the connection), those not finished are
  // tried again over one channel on a fresh connection; if that works, every later job on the
  // server (by its version string) takes one channel.
  Result<void> parallel(size_t count, const Work& work, size_t width = kMaxChannels, bool wide = false);
  // Runs the items over `chans`, marking those that finished.
  Result<void> run_items(const std::vector<std::shared_ptr<Client>>& chans, const std::vector<size_t>& items,
                         const Work& work, std::vector<char>& finished);
  // True when one of the channels has died (closed, or given up for silence).
  bool channels_died(const std::vector<std::shared_ptr<Client>>& chans);
  // Drops the other channels and gives the job one channel on a fresh connection in place of its
  // own; `died`: the server lost its SFTP state on the old connection, whose views start again.
  Result<void> use_one_channel(bool died);

  struct LocalFile {
    std::string local, remote, name;
    int64_t size;
  };
  // Small files over all channels at once, then the large ones one by one, each in segments.
  Result<void> upload_files(const std::vector<LocalFile>& files);
  Result<void> upload_file(Client& c, const std::string& local, const std::string& remote, const std::string& name);
  Result<void> upload_segmented(int fd, int64_t size, int64_t mtime, const std::string& local,
                                const std::string& remote, const std::string& name);
  // Creates the remote folders and collects the files to send; skipped items are reported here.
  Result<void> upload_path(const std::string& local, const std::string& remote_dir, const std::string& prefix,
                           std::vector<LocalFile>& files);
  Result<void> make_remote_dirs(const std::string& path);

  // Where a download's data goes until it is complete: a hidden file of its own beside the
  // target, renamed over it at the end, so a cut never costs the copy that was there. `temp` is
  // empty when an older partial copy is continued in place.
  struct Partial {
    std::string record;  // empty when no record can be kept: nothing is left for a later job then
    std::string temp;
    int fd = -1;
    PartRecord state;  // what the file holds; its segments say what is confirmed
  };
  // The partial file of an earlier job for this remote and local path, when its record names a
  // file that is still the one it wrote and whose confirmed bytes still match the remote file.
  // Anything else the record named is removed.
  std::optional<Partial> find_partial(Client& c, const std::string& handle, const std::string& record,
                                      const std::string& local, int64_t size, int64_t mtime);
  Result<Partial> new_partial(const std::string& record, const std::string& local, int64_t size, int64_t mtime);
  // Keeps a cut download for a later job: the data on disk, then its record. When that cannot be
  // done, the data goes: a partial file without a record would never be trusted.
  void keep_partial(Partial& p);
  // Removes what a cut download of `remote` to `local` left (its hidden file and its record).
  void discard_download(const std::string& remote, const std::string& local);

  Result<void> download_file(Client& c, const std::string& remote, std::string local, int64_t size,
                             const std::string& display);
  // Moves what `p` still lacks, `handle` being the open remote file (closed here). `p.state`
  // says what has arrived when it fails.
  Result<void> download_segmented(Client& c, const std::string& remote, const std::string& handle, Partial& p,
                                  const std::string& name);
  // Where the records of this session's transfers live: in the data folder, one per key.
  std::string record_path(const std::string& key);
  std::string upload_record_path(const std::string& local, const std::string& remote) {
    return record_path(view->sessionId + '\0' + local + '\0' + remote);
  }
  std::string download_record_path(const std::string& remote, const std::string& local) {
    return record_path(std::string("download") + '\0' + view->sessionId + '\0' + remote + '\0' + local);
  }

  struct RemoteFile {
    std::string path, rel;
    int64_t size;
    const char* skipped = nullptr;  // why it is not downloaded
  };

  // Collects the files under `dir`; a link counts as the file it points to, and is skipped when it
  // leads to anything else.
  Result<void> walk(TreeWalk& tree, const std::string& dir, const std::string& rel, size_t depth,
                    std::vector<RemoteFile>& out, std::vector<std::string>& unsafe);

  Result<void> download_path(const std::string& remote, const std::string& local_dir);
  void add_local_file(const std::string& path) {
    std::lock_guard lock(mu);
    localFiles.push_back(path);
  }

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
