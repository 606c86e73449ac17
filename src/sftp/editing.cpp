#include "sftp/editing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/thread.h"
#include "core/uuid.h"
#include "logx/logx.h"
#include "platform/launch.h"
#include "sftp/manager.h"
#include "store/store.h"

namespace kelvane::sftp {
namespace fs = std::filesystem;
namespace {

// Together with kSettle this pushes a save roughly 0.7 to 1.7 seconds after its last write, upload
// time aside.
constexpr auto kPollEvery = std::chrono::seconds(1);
// An editor may write a file in several steps; a copy is pushed once it has been quiet this long.
constexpr auto kSettle = std::chrono::milliseconds(700);
constexpr auto kSweepAge = std::chrono::hours(24);

int64_t nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Wall-clock time, because it is compared with file modification times; a steady clock has an
// unrelated origin.
int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nothing is returned when stat fails, which poll_once takes as the copy being gone.
std::optional<int64_t> modified_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return nanos(st.st_mtim);
}

// Has to be called before anything else can overwrite errno.
Error errno_error() { return Error{std::strerror(errno)}; }

// Splits on whitespace alone, and quotes have no special meaning: "code --wait" gives two words.
// Runs of blanks yield no empty words.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Creates the folders from `base` down to `folder`, each owner-only.
Result<void> make_owner_folders(const fs::path& base, const fs::path& folder) {
  fs::path current = base;
  for (const auto& part : folder.lexically_relative(base)) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    // A folder that already exists is accepted with the mode it has, while a file in its place is
    // an error. The base itself is not created here.
    if (errno != EEXIST) return errno_error();
    std::error_code ec;
    if (!fs::is_directory(current, ec)) return Error{current.string() + ": 不是文件夹"};
  }
  return success();
}

// One write may take only part of the data, so the rest is offered again; an interrupted call is
// simply repeated.
Result<void> write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

// Fills the working copy from the server; answers the server's file as it was when the copy began.
Result<models::FileStamp> download_plain(Client& c, const std::string& remote, const std::string& local) {
  auto handle = c.open_file(remote, kRead);
  if (!handle.ok()) return wrap("打开远端文件失败", handle.error());
  models::FileStamp stamp;
  if (auto attrs = c.fstat(handle.value()); attrs.ok()) stamp = stamp_of(attrs.value());
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error failed = errno_error();
    (void)c.close_handle(handle.value());
    return failed;
  }
  // Owner-only whatever mode the file has on the server, also over a copy left by an earlier open.
  ::fchmod(fd, 0600);
  uint64_t total = 0;
  // One byte past the limit tells a file too long (or endless, as a device) from one that fits.
  auto copied = read_to_end(c, handle.value(), 0, kEditLimit + 1, [&](std::string_view chunk) {
    total += chunk.size();
    return write_fully(fd, chunk);
  });
  (void)c.close_handle(handle.value());
  if (::close(fd) != 0 && copied.ok()) copied = errno_error();
  if (copied.ok() && total > kEditLimit) copied = Error{"文件超过 8.0 MB"};
  if (!copied.ok()) {
    ::unlink(local.c_str());
    return wrap("下载文件失败", copied.error());
  }
  return stamp;
}

Result<models::FileStamp> upload_plain(Client& c, const std::string& local, const std::string& remote,
                                       const std::optional<models::FileStamp>& expected) {
  auto fd = open_regular_file(local);
  if (!fd.ok()) return fd.error();
  std::string buffer;
  auto next = [&](uint32_t max) -> Result<std::string> {
    buffer.resize(max);
    for (;;) {
      ssize_t n = ::read(fd.value(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_error();
      return buffer.substr(0, static_cast<size_t>(n));
    }
  };
  auto saved = save_remote_file(c, remote, next, expected);
  ::close(fd.value());
  return saved;
}

// An empty command means the desktop's default application. Otherwise the copy's path goes last on
// the command line, and the editor starts in the copy's folder.
void launch_editor(const std::string& configured, const std::string& local) {
  auto command = editor_command(configured, std::getenv("VISUAL"), std::getenv("EDITOR"));
  Result<void> started = success();
  if (command.empty()) {
    started = platform::open_with_default_app(local);
  } else {
    command.push_back(local);
    started = platform::start_detached(command, fs::path(local).parent_path().string());
  }
  // Not the caller's failure: the copy is there and watched, and can be opened by hand.
  if (!started.ok()) logx::error("启动编辑器失败: {}", started.error().message);
}

}  // namespace

std::string watch_key(const std::string& viewId, const std::string& remote) { return viewId + ":" + remote; }

std::optional<std::string> view_editor_folder(const std::string& dataDir, const std::string& viewId) {
  // The id becomes a path element, so anything but a canonical UUID, such as "../x", is refused
  // and the result stays below the editor folder.
  if (!is_canonical_uuid(viewId)) return std::nullopt;
  return (fs::path(dataDir) / "editor" / viewId).string();
}

std::string working_copy_path(const std::string& viewFolder, const std::string& remote) {
  std::string relative = clean_path("/" + remote).substr(1);
  fs::path out = viewFolder;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string element = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element.empty() || element == "." || element == "..") element.assign(1, '_');  // not = "_": GCC 12 warns falsely (-Wrestrict) on that
    std::string escaped;
    for (char c : element) {
      if (std::strchr(":*?\"<>|%", c) || c == '\0') {
        escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      } else {
        escaped += c;
      }
    }
    out /= escaped;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string text = out.lexically_normal().string();
  if (text.rfind(viewFolder + "/", 0) != 0) return (fs::path(viewFolder) / "unnamed").string();
  return text;
}

// The setting wins, then visual, then editor, and blank values are passed over. The single word
// "notepad" counts as no setting. An empty result leaves the choice to the caller.
std::vector<std::string> editor_command(const std::string& editorPath, const char* visual, const char* editor) {
  auto configured = split_words(editorPath);
  if (!configured.empty() && !(configured.size() == 1 && configured[0] == "notepad")) return configured;
  for (const char* variable : {visual, editor}) {
    if (!variable) continue;
    auto words = split_words(variable);
    if (!words.empty()) return words;
  }
  return {};
}

void sweep_editor_temp(const std::string& dataDir) {
  const int64_t cutoff = now_nanos() - std::chrono::nanoseconds(kSweepAge).count();
  std::vector<fs::path> old;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dataDir) / "editor", ec), end; !ec && it != end; it.increment(ec)) {
    // Names that are not canonical UUIDs were not made by view_editor_folder and are left alone.
    if (!is_canonical_uuid(it->path().filename().string())) continue;
    struct stat st {};
    // lstat keeps a symbolic link from being taken for the folder it points to. Removal waits
    // until the scan is over, so the directory does not change under the iterator.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && nanos(st.st_mtim) < cutoff)
      old.push_back(it->path());
  }
  for (const auto& folder : old) fs::remove_all(folder, ec);
}

// ---- the Manager's part ------------------------------------------------------------------------

Result<std::string> Manager::fetch_copy(const std::string& viewId, const std::string& remote) {
  auto view = get(viewId);
  if (!view.ok()) return view.error();
  auto folder = view_editor_folder(dataDir_, viewId);
  if (!folder) return Error{"SFTP 视图不存在"};
  std::string local = working_copy_path(*folder, remote);
  if (auto made = make_owner_folders(dataDir_, fs::path(local).parent_path()); !made.ok()) return made.error();
  auto stamp = download_plain(*view.value()->client, remote, local);
  if (!stamp.ok()) return stamp.error();
  if (auto watching = start_watch(viewId, remote, local, stamp.value()); !watching.ok()) return watching.error();
  return local;
}

Result<std::string> Manager::EditOpen(const std::string& viewId, const std::string& remote) {
  auto local = fetch_copy(viewId, remote);
  if (!local.ok()) return local;
  std::string configured;
  if (auto settings = store_.GetSettings(); settings.ok()) configured = settings.value().editorPath;
  launch_editor(configured, local.value());
  return local;
}

Result<void> Manager::EditReload(const std::string& viewId, const std::string& remote) {
  {
    std::lock_guard lock(mu_);
    if (!watches_.count(watch_key(viewId, remote))) return Error{"未在监听: " + remote};
  }
  auto local = fetch_copy(viewId, remote);
  if (!local.ok()) return local.error();
  return success();
}

Result<void> Manager::EditCommit(const std::string& viewId, const std::string& remote, bool force) {
  auto view = get(viewId);
  if (!view.ok()) return view.error();
  std::shared_ptr<EditorWatch> watch;
  std::optional<models::FileStamp> expected;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(watch_key(viewId, remote));
    // Without a watch nothing tells what the server's file was: no copy is pushed blind.
    if (it == watches_.end()) return Error{"未在监听: " + remote};
    watch = it->second;
    if (!force) expected = watch->stamp;
  }
  auto pushed = upload_plain(*view.value()->client, watch->local, remote, expected);
  if (!pushed.ok()) return pushed.error();
  std::lock_guard lock(mu_);
  watch->stamp = pushed.value();
  return success();
}

void Manager::WatchCancel(const std::string& viewId, const std::string& remote) {
  {
    std::lock_guard lock(mu_);
    // The poller is not stopped here; it finds the record missing at its next look and ends by
    // itself.
    watches_.erase(watch_key(viewId, remote));
  }
  // The folders stay until the view closes.
  if (auto folder = view_editor_folder(dataDir_, viewId)) ::unlink(working_copy_path(*folder, remote).c_str());
}

Result<void> Manager::start_watch(const std::string& viewId, const std::string& remote, const std::string& local,
                          const models::FileStamp& stamp) {
  auto watch = std::make_shared<EditorWatch>(EditorWatch{viewId, remote, local, modified_at(local).value_or(0), stamp});
  std::string key = watch_key(viewId, remote);
  std::vector<std::thread> ended;
  Result<void> started = success();
  {
    std::lock_guard lock(mu_);
    watches_[key] = watch;
    ended.swap(pollersEnded_);
    // A running poller takes the new record at its next look: two pollers of one key could
    // upload the same file at the same time.
    if (!pollersStopped_ && !pollers_.count(key)) {
      auto poller = start_thread([this, key] { poll(key); });
      if (poller.ok()) {
        pollers_.emplace(key, std::move(poller).value());
      } else {
        // Unwatched, a save would never reach the server: refuse the edit instead.
        watches_.erase(key);
        started = wrap("无法监视本地副本", poller.error());
      }
    }
  }
  for (auto& t : ended) t.join();
  return started;
}

void Manager::poll(const std::string& key) {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate ends the wait early at shutdown, so a stop does not have to sit out the full
    // second.
    pollWake_.wait_for(lock, kPollEvery, [this] { return pollersStopped_; });
    if (pollersStopped_) break;
    auto it = watches_.find(key);
    if (it == watches_.end()) break;
    // The copied pointer keeps the record alive if the watch is cancelled or replaced during the
    // upload.
    std::shared_ptr<EditorWatch> watch = it->second;
    // poll_once takes mu_ itself, and an upload may last long enough to hold up every other user
    // of the Manager.
    lock.unlock();
    bool keep = poll_once(*watch);
    lock.lock();
    if (!keep) {
      // Unless the file was opened again meanwhile, the watch ends here.
      auto again = watches_.find(key);
      if (again == watches_.end()) break;
      // Compared by pointer, because a reopened file has the same key but a new record.
      if (again->second == watch) {
        watches_.erase(again);
        break;
      }
    }
  }
  // Joined by the next start_watch or by the Manager's end.
  if (auto self = pollers_.find(key); self != pollers_.end()) {
    pollersEnded_.push_back(std::move(self->second));
    pollers_.erase(self);
  }
}

bool Manager::poll_once(EditorWatch& watch) {
  auto modified = modified_at(watch.local);
  if (!modified) return false;
  if (*modified <= watch.lastMod || now_nanos() - *modified < std::chrono::nanoseconds(kSettle).count()) return true;
  auto view = get(watch.viewId);
  if (!view.ok()) return false;
  models::FileStamp expected;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(watch_key(watch.viewId, watch.remote));
    // Opened or reloaded again meanwhile: the new record, with the new download's time, decides.
    if (it == watches_.end() || it->second.get() != &watch) return true;
    expected = watch.stamp;
  }
  auto pushed = upload_plain(*view.value()->client, watch.local, watch.remote, expected);
  // Also after a failure: the next save, or a push by hand, tries again.
  watch.lastMod = *modified;
  Json payload{{"viewId", watch.viewId}, {"path", watch.remote}, {"ok", pushed.ok()}};
  if (!pushed.ok()) {
    payload["message"] = pushed.error().message;
    if (auto code = code_name(pushed.error().code); !code.empty()) payload["code"] = code;
    logx::error("回传编辑的文件失败 {}: {}", watch.remote, pushed.error().message);
  }
  bool watched;
  {
    std::lock_guard lock(mu_);
    if (pushed.ok()) watch.stamp = pushed.value();
    watched = watches_.count(watch_key(watch.viewId, watch.remote)) != 0;
  }
  // A watch stopped or a view closed during the upload has nobody left to tell.
  if (watched && emit_) emit_("sftp:filePushed", payload);
  return true;
}

void Manager::stop_pollers() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a poller cannot check the flag, miss the notification and then sleep
    // on.
    pollersStopped_ = true;
  }
  pollWake_.notify_all();
}

void Manager::join_pollers() {
  // Stopping first keeps start_watch from adding threads after the lists below are emptied.
  stop_pollers();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, t] : pollers_) threads.push_back(std::move(t));
    pollers_.clear();
    for (auto& t : pollersEnded_) threads.push_back(std::move(t));
    pollersEnded_.clear();
  }
  // Joined without the lock, which ending pollers still need. An upload under way is waited for,
  // and a poller must not call this itself.
  for (auto& t : threads) t.join();
}

}  // namespace kelvane::sftp
