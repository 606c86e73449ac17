// Remote files edited in an external program, against a real server: the working copy, the
// editor process, saves written back by the poller, and the clean-up of working copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "core/uuid.h"
#include "fixtures/servers.h"
#include "sftp_server_test.h"
#include "sftp/manager.h"
#include "store/store.h"
#include "vault/vault.h"
#include "wait_until.h"

using namespace kelvane;
using namespace kelvane::sftp;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Long enough for a save to be noticed (1 s ticks, 0.7 s settling) on a loaded sanitizer build.
constexpr auto kPushDeadline = 30s;
// How long a save that must not be written back is given to show up anyway.
constexpr auto kQuietPeriod = 4s;

struct Pushed {
  std::string viewId, path;
  bool ok = false;
  std::string message;
  bool hasMessage = false;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void age(const fs::path& path, std::chrono::hours by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(std::chrono::seconds(by).count());
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Children of this process that ended and were never waited for.
std::vector<std::string> zombie_children() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == ::getpid())
      found.push_back(stat.substr(0, close + 1));
  }
  return found;
}

}  // namespace

class SftpEdit : public SftpServerTest {
 protected:
  void SetUp() override {
    open_catalogue("kv-sftpedit");
    // A real editor process: it appends a line to the file it is given, as a person would after a
    // moment (longer than the file system's clock tick, so the save has a later time).
    editor_ = dir_ / "editor.sh";
    spit(editor_, "#!/bin/sh\nsleep 1\nprintf 'edited\\n' >> \"$1\"\n");
    fs::permissions(editor_, fs::perms::owner_all);
    use_editor(editor_.string());
    mgr_ = std::make_unique<Manager>(*pool_, *store_, data_.string(), [this](const std::string& name, const Json& payload) {
      if (name != "sftp:filePushed") return;
      Pushed p;
      p.viewId = payload.at("viewId").get<std::string>();
      p.path = payload.at("path").get<std::string>();
      p.ok = payload.at("ok").get<bool>();
      p.hasMessage = payload.contains("message");
      if (p.hasMessage) p.message = payload.at("message").get<std::string>();
      std::lock_guard lock(mu_);
      pushed_.push_back(p);
      changed_.notify_all();
    });
    auto info = mgr_->Open("s1", "one");
    ASSERT_TRUE(info.ok()) << info.error().message;
    view_ = info.value().id;
    root_ = info.value().home + "/" + per_test_name("edit");
    ASSERT_TRUE(mgr_->Mkdir(view_, root_).ok());
  }
  void TearDown() override {
    (void)mgr_->Chmod(view_, root_ + "/ro", 0755);
    (void)mgr_->Delete(view_, {root_});
    mgr_.reset();
    close_catalogue();
  }

  void use_editor(const std::string& command) {
    auto settings = store_->GetSettings().value();
    settings.editorPath = command;
    ASSERT_TRUE(store_->SaveSettings(settings).ok());
  }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(mgr_->WriteFile(view_, path, base64::encode(text)).ok()) << path;
  }
  std::string read(const std::string& path) {
    auto r = mgr_->ReadFile(view_, path, 0);
    return r.ok() ? base64::decode(r.value().data).value() : "<" + r.error().message + ">";
  }
  // Waits until at least `n` events arrived; answers all of them.
  std::vector<Pushed> wait_pushed(size_t n, std::chrono::seconds deadline = kPushDeadline) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, deadline, [&] { return pushed_.size() >= n; });
    return pushed_;
  }
  std::string open_copy(const std::string& remote) {
    auto local = mgr_->EditOpen(view_, remote);
    EXPECT_TRUE(local.ok()) << local.error().message;
    // File times move in clock ticks of a few milliseconds; a person's first save comes later.
    std::this_thread::sleep_for(200ms);
    return local.ok() ? local.value() : "";
  }

  fs::path editor_;
  std::unique_ptr<Manager> mgr_;
  std::string view_, root_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Pushed> pushed_;
};

TEST_F(SftpEdit, OpenMakesAnOwnerOnlyCopyAndTheEditorsSaveReachesTheServer) {
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/conf").ok());
  write(root_ + "/conf/a:b.txt", "line one\n");
  ASSERT_TRUE(mgr_->Chmod(view_, root_ + "/conf/a:b.txt", 0664).ok());

  std::string local = open_copy(root_ + "/conf/a:b.txt");
  fs::path editor = data_ / "editor";
  EXPECT_EQ(local, (editor / view_ / root_.substr(1) / "conf" / "a_b.txt").string());
  EXPECT_EQ(mode_of(local), 0600u) << "a working copy is the user's alone, whatever the server's mode";
  for (fs::path folder = fs::path(local).parent_path(); folder != data_; folder = folder.parent_path())
    EXPECT_EQ(mode_of(folder), 0700u) << folder;

  auto events = wait_pushed(1);
  ASSERT_EQ(events.size(), 1u) << "the editor's save was not written back";
  EXPECT_EQ(events[0].viewId, view_);
  EXPECT_EQ(events[0].path, root_ + "/conf/a:b.txt");
  EXPECT_TRUE(events[0].ok);
  EXPECT_FALSE(events[0].hasMessage);
  EXPECT_EQ(read(root_ + "/conf/a:b.txt"), "line one\nedited\n");
  EXPECT_EQ(slurp(local), "line one\nedited\n");
  auto listed = mgr_->List(view_, root_ + "/conf").value().entries;
  ASSERT_EQ(listed.size(), 1u) << "no temporary file is left beside it";
  EXPECT_EQ(listed[0].modeRaw, 0664u) << "the server's file keeps its mode";
  EXPECT_EQ(zombie_children(), std::vector<std::string>{}) << "the ended editor was not reaped";
}

TEST_F(SftpEdit, OpenAndPushReportWhatFailed) {
  write(root_ + "/f", "x");
  struct Case {
    std::string view, path, prefix;
  } cases[] = {
      {"no-such-view", root_ + "/f", "SFTP 视图不存在"},
      {new_uuid(), root_ + "/f", "SFTP 视图不存在"},
      {view_, root_ + "/missing", "打开远端文件失败: "},
  };
  for (const auto& c : cases) {
    auto opened = mgr_->EditOpen(c.view, c.path);
    ASSERT_FALSE(opened.ok()) << c.view << " " << c.path;
    EXPECT_EQ(opened.error().message.rfind(c.prefix, 0), 0u) << opened.error().message;
  }
  EXPECT_FALSE(fs::exists(data_ / "editor" / view_ / root_.substr(1) / "missing"));
  EXPECT_EQ(mgr_->EditCommit("no-such-view", root_ + "/f").error().message, "SFTP 视图不存在");
  // Nothing opened: there is no working copy to push.
  EXPECT_FALSE(mgr_->EditCommit(view_, root_ + "/f").ok());
  EXPECT_EQ(read(root_ + "/f"), "x");
}

TEST_F(SftpEdit, EverySettledSaveIsWrittenBackAndQuickSavesOnce) {
  use_editor("true");
  write(root_ + "/f", "start");
  std::string local = open_copy(root_ + "/f");

  spit(local, "first save");
  ASSERT_EQ(wait_pushed(1).size(), 1u);
  EXPECT_EQ(read(root_ + "/f"), "first save");
  std::this_thread::sleep_for(2s);  // a person's next save, well apart from the first
  spit(local, "second save");
  auto events = wait_pushed(2);
  ASSERT_EQ(events.size(), 2u) << "a later save is written back as well";
  EXPECT_TRUE(events[1].ok);
  EXPECT_EQ(read(root_ + "/f"), "second save");

  // Two saves 300 ms apart: the first has not settled when the second comes.
  spit(local, "quick one");
  std::this_thread::sleep_for(300ms);
  spit(local, "quick two");
  ASSERT_EQ(wait_pushed(3).size(), 3u);
  EXPECT_EQ(read(root_ + "/f"), "quick two");
  EXPECT_EQ(wait_pushed(4, kQuietPeriod).size(), 3u) << "saves in quick succession are written back once";

  // A push by hand needs no change and no poller.
  spit(local, "by hand");
  ASSERT_TRUE(mgr_->EditCommit(view_, root_ + "/f").ok());
  EXPECT_EQ(read(root_ + "/f"), "by hand");
}

TEST_F(SftpEdit, AStoppedWatchWritesNothingBack) {
  use_editor("true");
  // A watch's poller is the one thread it adds to this process.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t unwatched = threads();
  struct Case {
    const char* name;
    bool byCall;
  } cases[] = {{"stop", true}, {"deleted copy", false}};
  for (const auto& c : cases) {
    std::string remote = root_ + "/" + c.name;
    write(remote, "original");
    std::string local = open_copy(remote);
    if (c.byCall) {
      mgr_->WatchCancel(view_, remote);
      EXPECT_FALSE(fs::exists(local)) << "stopping deletes the working copy";
    } else {
      fs::remove(local);
      ASSERT_TRUE(kelvane::testing::wait_until([&] { return threads() <= unwatched; }, kPushDeadline))
          << "the poller never saw the copy gone";
    }
    spit(local, "saved later by the still open editor");
    EXPECT_EQ(wait_pushed(1, kQuietPeriod).size(), 0u) << c.name;
    EXPECT_EQ(read(remote), "original") << c.name;
  }
  // A view id that is no view names no working copy, so nothing is deleted for it.
  mgr_->WatchCancel("../..", "/data");
  EXPECT_TRUE(fs::exists(data_));
}

TEST_F(SftpEdit, AFailedUploadIsReportedOnceAndTriedAgainAfterTheNextSave) {
  use_editor("true");
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/ro").ok());
  write(root_ + "/ro/f", "original");
  std::string local = open_copy(root_ + "/ro/f");
  // The server runs as the unprivileged test user, so the folder's mode holds.
  ASSERT_TRUE(mgr_->Chmod(view_, root_ + "/ro", 0555).ok());

  spit(local, "refused");
  auto events = wait_pushed(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].ok);
  EXPECT_TRUE(events[0].hasMessage);
  EXPECT_FALSE(events[0].message.empty());
  EXPECT_EQ(wait_pushed(2, kQuietPeriod).size(), 1u) << "no retry until the file changes again";
  EXPECT_EQ(read(root_ + "/ro/f"), "original");

  ASSERT_TRUE(mgr_->Chmod(view_, root_ + "/ro", 0755).ok());
  spit(local, "accepted");
  events = wait_pushed(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].ok) << events[1].message;
  EXPECT_EQ(read(root_ + "/ro/f"), "accepted");
}

TEST_F(SftpEdit, AStaleTemporaryFileNeitherBreaksASaveNorIsOverwritten) {
  use_editor("true");
  write(root_ + "/f", "original");
  write(root_ + "/f.sterrow.tmp", "left by someone else");
  std::string local = open_copy(root_ + "/f");
  spit(local, "saved");
  auto events = wait_pushed(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].ok) << events[0].message;
  EXPECT_EQ(read(root_ + "/f"), "saved");
  EXPECT_EQ(read(root_ + "/f.sterrow.tmp"), "left by someone else");

  spit(local, "pushed by hand");
  ASSERT_TRUE(mgr_->EditCommit(view_, root_ + "/f").ok());
  EXPECT_EQ(read(root_ + "/f"), "pushed by hand");
  EXPECT_EQ(read(root_ + "/f.sterrow.tmp"), "left by someone else");
}

TEST_F(SftpEdit, ClosingTheViewRemovesItsWorkingCopiesAndWatches) {
  use_editor("true");
  write(root_ + "/f", "original");
  std::string local = open_copy(root_ + "/f");
  mgr_->Close(view_);
  EXPECT_FALSE(fs::exists(data_ / "editor" / view_));
  fs::create_directories(fs::path(local).parent_path());
  spit(local, "saved after close");
  EXPECT_EQ(wait_pushed(1, kQuietPeriod).size(), 0u);
  // A fresh view for TearDown's clean-up.
  view_ = mgr_->Open("s1", "one").value().id;
  EXPECT_EQ(read(root_ + "/f"), "original");
}

TEST_F(SftpEdit, ShutdownEndsThePollersAndTheManagerGoesWithWatchesOpen) {
  use_editor("true");
  write(root_ + "/f", "original");
  write(root_ + "/g", "original");
  std::string local = open_copy(root_ + "/f");
  open_copy(root_ + "/g");
  mgr_->Shutdown();
  spit(local, "saved while shutting down");
  EXPECT_EQ(wait_pushed(1, kQuietPeriod).size(), 0u);
  EXPECT_EQ(read(root_ + "/f"), "original");
  // With the other watch still open: its poller must not outlive the Manager.
  (void)mgr_->Delete(view_, {root_});
  mgr_.reset();
  mgr_ = std::make_unique<Manager>(*pool_, *store_, data_.string());
  view_ = mgr_->Open("s1", "one").value().id;
}

TEST_F(SftpEdit, TheStartUpSweepRemovesOnlyOldViewFolders) {
  fs::path editor = data_ / "editor";
  std::string old_view = new_uuid(), young_view = new_uuid();
  for (const auto& name : {old_view, young_view, std::string("keep-me"), std::string("ABCDEF00-0000-0000-0000-000000000000")}) {
    fs::create_directories(editor / name / "etc");
    spit(editor / name / "etc" / "hosts", "copy");
  }
  spit(editor / "plain-file", "x");
  for (const auto& name : {old_view, std::string("keep-me"), std::string("ABCDEF00-0000-0000-0000-000000000000")})
    age(editor / name, std::chrono::hours(25));
  age(editor / "plain-file", std::chrono::hours(25));

  sweep_editor_temp(data_.string());
  EXPECT_FALSE(fs::exists(editor / old_view));
  EXPECT_TRUE(fs::exists(editor / young_view / "etc" / "hosts"));
  EXPECT_TRUE(fs::exists(editor / "keep-me" / "etc" / "hosts")) << "only folders named like view ids are ours";
  EXPECT_TRUE(fs::exists(editor / "ABCDEF00-0000-0000-0000-000000000000" / "etc" / "hosts"));
  EXPECT_TRUE(fs::exists(editor / "plain-file"));
  sweep_editor_temp((dir_ / "nothing-here").string());  // no editor folder: nothing to do
}
