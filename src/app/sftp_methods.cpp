// The bridge methods of the SFTP views; each forwards to the SFTP manager. Every call goes through
// need_sftp(), so after a failed start it answers an error instead of crashing.
#include "app/app.h"

namespace kelvane::app {

void App::register_sftp_methods(bridge::Registry& r) {
  using std::string;
  using Paths = std::vector<std::string>;
  r.add("SftpOpen", [this](string sessionId) -> Result<sftp::ViewInfo> {
    auto m = need_sftp();
    if (!m.ok()) return m.error();
    std::string name = "临时会话";
    if (sessionId.rfind("adhoc:", 0) != 0) {
      auto rec = store_->GetSessionRec(sessionId);
      if (!rec.ok()) return wrap("会话不存在", rec.error());
      name = rec.value().session.name;
    }
    return m.value()->Open(sessionId, name);
  });
  r.add("SftpClose", [this](string view) {
    if (auto m = need_sftp(); m.ok()) m.value()->Close(view);
  }, bridge::Lane::Release);
  r.add("SftpList", [this](string view, string path) -> Result<models::SftpListResult> {
    auto m = need_sftp();
    return m.ok() ? m.value()->List(view, path) : m.error();
  });
  r.add("SftpMkdir", [this](string view, string path) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Mkdir(view, path) : m.error();
  });
  r.add("SftpRename", [this](string view, string from, string to) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Rename(view, from, to) : m.error();
  });
  r.add("SftpDelete", [this](string view, Paths paths) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Delete(view, paths) : m.error();
  });
  r.add("SftpChmod", [this](string view, string path, uint32_t mode) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Chmod(view, path, mode) : m.error();
  });
  r.add("SftpChown", [this](string view, string path, int64_t uid, int64_t gid) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Chown(view, path, uid, gid) : m.error();
  });
  r.add("SftpCreateFile", [this](string view, string path) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->CreateFile(view, path) : m.error();
  });
  r.add("SftpSymlink", [this](string view, string target, string link) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Symlink(view, target, link) : m.error();
  });
  r.add("SftpCopy", [this](string view, Paths paths, string dest) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Copy(view, paths, dest) : m.error();
  });
  r.add("SftpMove", [this](string view, Paths paths, string dest) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Move(view, paths, dest) : m.error();
  });
  r.add("SftpChecksum", [this](string view, string path) -> Result<std::string> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Checksum(view, path) : m.error();
  });
  r.add("SftpDirSize", [this](string view, Paths paths) -> Result<std::vector<sftp::DirSizeItem>> {
    auto m = need_sftp();
    return m.ok() ? m.value()->DirSize(view, paths) : m.error();
  });
  r.add("SftpCompress", [this](string view, Paths paths, string archive) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Compress(view, paths, archive) : m.error();
  });
  r.add("SftpDecompress", [this](string view, string archive) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->Decompress(view, archive) : m.error();
  });
  r.add("SftpRead", [this](string view, string path, int64_t limit) -> Result<models::SftpReadResult> {
    auto m = need_sftp();
    return m.ok() ? m.value()->ReadFile(view, path, limit) : m.error();
  });
  r.add("SftpUpload", [this](string view, string job, Paths locals, string remoteDir, Paths skip) {
    if (auto m = need_sftp(); m.ok()) m.value()->Upload(view, job, locals, remoteDir, skip);
  });
  r.add("SftpDownload", [this](string view, string job, Paths remotes, string localDir) {
    if (auto m = need_sftp(); m.ok()) m.value()->Download(view, job, remotes, localDir);
  });
  r.add("SftpTarUpload", [this](string view, string job, Paths locals, string remoteDir, Paths skip) {
    if (auto m = need_sftp(); m.ok()) m.value()->TarUpload(view, job, locals, remoteDir, skip);
  });
  r.add("SftpTarDownload", [this](string view, string job, Paths remotes, string localDir) {
    if (auto m = need_sftp(); m.ok()) m.value()->TarDownload(view, job, remotes, localDir);
  });
  r.add("SftpCheckConflicts", [this](string view, string remoteDir, Paths names) -> Result<Paths> {
    auto m = need_sftp();
    return m.ok() ? m.value()->CheckConflicts(view, remoteDir, names) : m.error();
  });
  r.add("SftpCancelJob", [this](string job) {
    if (auto m = need_sftp(); m.ok()) m.value()->CancelJob(job);
  }, bridge::Lane::Release);
  r.add("SftpPauseJob", [this](string job) {
    if (auto m = need_sftp(); m.ok()) m.value()->PauseJob(job);
  }, bridge::Lane::Release);
  r.add("SftpResumeJob", [this](string job) {
    if (auto m = need_sftp(); m.ok()) m.value()->ResumeJob(job);
  });
  r.add("SftpEditOpen", [this](string view, string path) -> Result<std::string> {
    auto m = need_sftp();
    return m.ok() ? m.value()->EditOpen(view, path) : m.error();
  });
  r.add("SftpEditCommit", [this](string view, string path, bool force) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->EditCommit(view, path, force) : m.error();
  });
  r.add("SftpEditReload", [this](string view, string path) -> Result<void> {
    auto m = need_sftp();
    return m.ok() ? m.value()->EditReload(view, path) : m.error();
  });
  r.add("SftpWatchStop", [this](string view, string path) {
    if (auto m = need_sftp(); m.ok()) m.value()->WatchCancel(view, path);
  }, bridge::Lane::Release);
  r.add("SftpWrite", [this](string view, string path, string data, models::FileStamp seen,
                            bool force) -> Result<models::FileStamp> {
    auto m = need_sftp();
    return m.ok() ? m.value()->WriteFile(view, path, data, force ? std::nullopt : std::optional(seen)) : m.error();
  });
}

}  // namespace kelvane::app
