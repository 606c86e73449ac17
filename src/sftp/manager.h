#pragma once
// SFTP views: one SFTP session on a pooled connection per open file panel, and every remote file
// operation the panel offers. Transfer jobs and remote editing hang off the same views.
//
// Threads: every public call may come from any thread; a view operation runs on its caller's
// thread. Every SFTP session (Client) has one reader thread for answers, joined when the session
// is destroyed. Each transfer job runs on a worker thread of its own, with a session of its own; a
// segmented transfer opens its extra channels and runs each on threads of its own, and a remote
// command (the server's tar, compressing) reads its output streams on threads of its own, all
// joined before the call or job returns. Ended workers are joined by the next job or the
// destructor. Each watched working copy has one poller thread, joined by the next watch or the
// destructor. `emit` ("sftp:job", "sftp:filePushed") is called from workers and pollers, never
// under the manager's lock. The destructor cancels the jobs (waiting 3 seconds at most), closes
// the views, so a job still running fails at its next request, and joins every poller and worker.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/codec.h"
#include "models/records.h"
#include "sftp/client.h"
#include "sftp/editing.h"
#include "sftp/transfer.h"
#include "sshx/command.h"
#include "sshx/pool.h"

namespace kelvane::store {
class Store;
}

namespace kelvane::sftp {

struct ViewInfo {
  std::string id, home, serverVersion;
};
KV_RECORD(ViewInfo, id, home, serverVersion)

struct DirSizeItem {
  static constexpr std::array<std::string_view, 1> kOmitWhenEmpty{"err"};
  std::string path, name;
  int64_t kb = 0;
  std::string err;
};
KV_RECORD(DirSizeItem, path, name, kb, err)

struct View {
  std::string id, sessionId, sessionName;
  std::shared_ptr<Client> client;
  std::shared_ptr<sshx::Connection> ssh;
  std::function<void()> release;
};

// POSIX path helpers for remote paths.
std::string clean_path(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);
std::string base_name(const std::string& path);
std::string parent_dir(const std::string& path);
using kelvane::mode_text;
models::FileEntry file_entry(const std::string& dir, const DirEntry& entry);
// Removes a file, a link (never what it points to) or a folder with everything in it.
Result<void> remove_recursive(Client& c, const std::string& path);

// The next piece of a file, at most the given number of bytes; empty at the end.
using ChunkSource = std::function<Result<std::string>(uint32_t max)>;
// A save's answer when the file on the server is no longer the one the text was read from; its
// code is ErrorCode::changed_on_server.
inline constexpr std::string_view kChangedOnServer = "远端文件已被修改";
models::FileStamp stamp_of(const Attrs& attrs);
// Saves the bytes of `next` as the remote file at `path` and answers the file's new stamp. A link
// is saved through to its target. The file is replaced by a temporary file renamed over it only
// when that keeps what the file is (this user owns it, its group can be kept, it has one link, its
// folder takes the temporary file); otherwise it is written in place. Mode, owner and group stay.
// With `expected`, a file whose stamp differs (or that is gone) is left alone: kChangedOnServer.
// A prefix, when given, wraps every other error.
Result<models::FileStamp> save_remote_file(Client& c, const std::string& path, const ChunkSource& next,
                                           const std::optional<models::FileStamp>& expected,
                                           std::string_view failed = {});
// How much of a file remote editing takes, as the built-in editor tab does.
inline constexpr uint64_t kEditLimit = uint64_t{8} << 20;

// Files from this size on move in segments over several channels at once.
inline constexpr int64_t kSegmentThreshold = int64_t{64} << 20;
// Below this round trip one channel's window (2 MiB) already carries 400 MB/s, more than a core
// encrypts: further channels only add threads and switches, so an upload's segments go one after
// another.
inline constexpr std::chrono::microseconds kShortRoundTrip = std::chrono::milliseconds(5);
// From this round trip on, segments also travel over connections of their own: one TCP stream
// stops at what the kernels' buffers allow per round trip (about 60 MB/s at 40 ms).
inline constexpr std::chrono::milliseconds kSiblingRoundTrip{10};
// How many such connections a job adds.
inline constexpr size_t kSiblings = 2;

class Manager {
 public:
  using Emit = std::function<void(const std::string& name, const Json& payload)>;
  Manager(sshx::Connector& conns, store::Store& store, std::string dataDir, Emit emit = nullptr,
          int64_t segmentThreshold = kSegmentThreshold, std::chrono::microseconds shortRoundTrip = kShortRoundTrip,
          std::chrono::microseconds siblingRoundTrip = kSiblingRoundTrip);
  ~Manager();

  Result<ViewInfo> Open(const std::string& sessionId, const std::string& sessionName);
  void Close(const std::string& viewId);
  void CloseAll();

  Result<models::SftpListResult> List(const std::string& viewId, const std::string& path);
  Result<void> Mkdir(const std::string& viewId, const std::string& path);
  Result<void> Rename(const std::string& viewId, const std::string& from, const std::string& to);
  Result<void> Delete(const std::string& viewId, const std::vector<std::string>& paths);
  Result<void> Chmod(const std::string& viewId, const std::string& path, uint32_t mode);
  Result<void> Chown(const std::string& viewId, const std::string& path, int64_t uid, int64_t gid);
  Result<void> CreateFile(const std::string& viewId, const std::string& path);
  Result<void> Symlink(const std::string& viewId, const std::string& target, const std::string& linkPath);
  Result<void> Copy(const std::string& viewId, const std::vector<std::string>& sources, const std::string& destDir);
  Result<void> Move(const std::string& viewId, const std::vector<std::string>& sources, const std::string& destDir);
  Result<std::string> Checksum(const std::string& viewId, const std::string& path);
  Result<std::vector<DirSizeItem>> DirSize(const std::string& viewId, const std::vector<std::string>& paths);
  Result<void> Compress(const std::string& viewId, const std::vector<std::string>& paths, const std::string& archive);
  Result<void> Decompress(const std::string& viewId, const std::string& archive);
  Result<models::SftpReadResult> ReadFile(const std::string& viewId, const std::string& path, int64_t limit);
  // `expected` is the stamp the text was read with (SftpReadResult::stamp); without it the file is
  // written whatever it became meanwhile.
  Result<models::FileStamp> WriteFile(const std::string& viewId, const std::string& path, const std::string& base64Data,
                                      const std::optional<models::FileStamp>& expected = std::nullopt);

  // Transfer jobs; none waits for the transfer, all report through "sftp:job" events.
  void Upload(const std::string& viewId, const std::string& jobId, const std::vector<std::string>& localPaths,
              const std::string& remoteDir, const std::vector<std::string>& skipNames);
  void Download(const std::string& viewId, const std::string& jobId, const std::vector<std::string>& remotePaths,
                const std::string& localDir);
  // Archive jobs: the server's tar packs a download into one .tar.gz that is then fetched; an
  // upload is one tar stream written straight into the server's tar.
  void TarUpload(const std::string& viewId, const std::string& jobId, const std::vector<std::string>& localPaths,
                 const std::string& remoteDir, const std::vector<std::string>& skipNames);
  void TarDownload(const std::string& viewId, const std::string& jobId, const std::vector<std::string>& remotePaths,
                   const std::string& localDir);
  Result<std::vector<std::string>> CheckConflicts(const std::string& viewId, const std::string& remoteDir,
                                                  const std::vector<std::string>& names);
  void PauseJob(const std::string& jobId);
  void ResumeJob(const std::string& jobId);
  void CancelJob(const std::string& jobId);
  void CancelViewJobs(const std::string& viewId);
  // Cancels every job and waits for them, 3 seconds at most; tells the editor pollers to end.
  void Shutdown();

  // Remote editing (sftp/editing.h). EditOpen downloads the file to its working copy, watches it
  // and starts the editor on it; answers the copy's path once the download is complete.
  Result<std::string> EditOpen(const std::string& viewId, const std::string& remotePath);
  // Uploads the watched working copy now; unless forced, not over a file changed on the server
  // since it was downloaded or last uploaded (kChangedOnServer).
  Result<void> EditCommit(const std::string& viewId, const std::string& remotePath, bool force = false);
  // Downloads the server's file into the watched working copy again, without starting the editor.
  Result<void> EditReload(const std::string& viewId, const std::string& remotePath);
  // Stops watching and deletes the working copy.
  void WatchCancel(const std::string& viewId, const std::string& remotePath);

  // For transfer jobs and remote editing. A view whose SFTP session has died gets a new one here.
  Result<std::shared_ptr<View>> get(const std::string& viewId);
  // Runs a command on the view's connection within `limits`; its output, or an error whose text is
  // the output of both streams when the command failed.
  Result<sshx::CommandOutput> run(const View& view, const std::string& command, sshx::CommandLimits limits = {});

 private:
  struct JobRun;
  void start_job(const std::string& viewId, const std::string& jobId, const std::string& kind,
                 std::function<void(JobRun&)> work);
  void emit_job(const JobEvent& event);
  // A connection for a new SFTP session of the session `sessionId`: one of its own while the pooled
  // one is open (a server that lost its SFTP state loses it for the whole connection), else the
  // pooled one dialled again.
  Result<sshx::Acquired> fresh_connection(const std::string& sessionId);
  // Replaces the view's dead SFTP session with a new one; answers the view as it now is.
  Result<std::shared_ptr<View>> reopen(const std::shared_ptr<View>& old);
  // Servers, by version string, whose SFTP breaks when several channels carry it at once.
  bool single_channel(const std::string& serverVersion);
  void learn_single_channel(const std::string& serverVersion);
  // Ends the SFTP sessions of the views on `ssh`, whose server has lost its SFTP state: their
  // next call reopens them instead of waiting out a stall.
  void drop_views_on(const std::shared_ptr<sshx::Connection>& ssh);
  // Downloads the file into its working copy and watches the copy; answers the copy's path.
  Result<std::string> fetch_copy(const std::string& viewId, const std::string& remote);
  Result<void> start_watch(const std::string& viewId, const std::string& remote, const std::string& local,
                   const models::FileStamp& stamp);
  void poll(const std::string& key);
  // One look at a watched copy, uploading it when it changed and settled; false ends the watch.
  bool poll_once(EditorWatch& watch);
  void stop_pollers();
  void join_pollers();

  sshx::Connector& conns_;
  store::Store& store_;
  std::string dataDir_;
  Emit emit_;
  int64_t segmentThreshold_;
  std::chrono::microseconds shortRoundTrip_;
  std::chrono::microseconds siblingRoundTrip_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<View>> views_;
  std::set<std::string> singleChannel_;  // for the life of the process
  std::map<std::string, std::shared_ptr<JobControl>> jobs_;
  // Job threads by number; those whose job has ended are joined when the next job starts (or
  // when the manager goes), so finished jobs leave no threads behind.
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> ended_;
  uint64_t nextWorker_ = 0;
  int running_ = 0;
  std::condition_variable jobs_idle_;
  // Editor watches by watch_key; one poller thread per key while it has a watch.
  std::map<std::string, std::shared_ptr<EditorWatch>> watches_;
  std::map<std::string, std::thread> pollers_;
  std::vector<std::thread> pollersEnded_;
  bool pollersStopped_ = false;
  std::condition_variable pollWake_;
};

}  // namespace kelvane::sftp
