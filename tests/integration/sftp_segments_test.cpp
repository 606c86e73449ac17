// Large files in segments over several channels, and many small files spread over them: identical
// results, resumption after a cut, a server that allows fewer channels, pause, and file counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "jobs_fixture.h"
#include "seed.h"
#include "wait_until.h"

using namespace jobs_test;

namespace {
constexpr int64_t kMiB = 1024 * 1024;
}

class SftpSegments : public JobsTest {
 protected:
  SftpSegments() {
    threshold_ = 4 * kMiB;
    short_round_trip_ = std::chrono::microseconds(0);  // several channels even on loopback
  }

  // Pauses `job` at its first progress event, from the job's own thread, so that a test can act
  // while it is surely mid-transfer.
  void pause_at_first_progress(const std::string& job) {
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    on_event_ = [this, job, paused](const Json& e) {
      if (e["jobId"] == job && e["state"] == "progress" && !paused->exchange(true)) mgr_->PauseJob(job);
    };
  }
  void clear_hook() {
    std::lock_guard lock(mu_);
    on_event_ = nullptr;
  }
  void wait_for_state(const std::string& job, const std::string& state) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(events_.begin(), events_.end(),
                         [&](const Json& e) { return e["jobId"] == job && e["state"] == state; });
    });
  }
  int64_t last_done(const std::string& job) {
    int64_t done = -1;
    for (const auto& e : events_of(job))
      if (e["state"] == "progress") done = e["done"].get<int64_t>();
    return done;
  }
  bool resumed(const std::string& job) {
    return any_event(job, [](const Json& e) {
      return e["state"] == "file" && e.value("message", "").rfind("断点续传自 ", 0) == 0;
    });
  }
  // Bytes of data in a file with holes, which grow as its segments fill in. Not its disk blocks: the file
  // system may add blocks of its own to a file while nothing writes to it.
  static int64_t data_bytes(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int64_t total = 0;
    off_t at = 0;
    for (;;) {
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) break;  // ENXIO: no data past `at`
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) break;
      total += hole - data;
      at = hole;
    }
    ::close(fd);
    return total;
  }
  // Up and back down in segments: identical, no records left, progress in order.
  void goes_up_and_comes_back_identical() {
    // Not a multiple of the segment size, and its last segment shorter than the others.
    std::string data = random_bytes(23 * kMiB + 12345, 11);
    write_local(dir_ / "big.bin", data);
    mgr_->Upload(view_, "up", {(dir_ / "big.bin").string()}, remote_, {});
    Json up = wait_final("up");
    ASSERT_EQ(up["state"], "done") << up.dump();
    EXPECT_EQ(up["filesDone"], 1);
    EXPECT_TRUE(remote_read(remote_ + "/big.bin") == data);
    EXPECT_TRUE(records().empty()) << "a finished upload leaves no record";

    mgr_->Download(view_, "down", {remote_ + "/big.bin"}, (dir_ / "dl").string());
    Json down = wait_final("down");
    ASSERT_EQ(down["state"], "done") << down.dump();
    EXPECT_TRUE(read_local(dir_ / "dl" / "big.bin") == data);
    EXPECT_EQ(names_in(dir_ / "dl"), std::set<std::string>{"big.bin"});
    EXPECT_TRUE(records().empty()) << "a finished download leaves no record";
    for (const char* job : {"up", "down"}) {
      int64_t previous = 0;
      for (const auto& e : events_of(job)) {
        if (e["state"] != "progress") continue;
        EXPECT_GE(e["done"].get<int64_t>(), previous) << job;
        EXPECT_LE(e["done"].get<int64_t>(), static_cast<int64_t>(data.size())) << job;
        EXPECT_EQ(e["total"].get<int64_t>(), static_cast<int64_t>(data.size())) << job;
        previous = e["done"].get<int64_t>();
      }
    }
  }
  // The records of cut transfers, in the data folder.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "parts", ec)) out.push_back(e.path().string());
    return out;
  }
  // The names in a folder, hidden ones too.
  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
  static std::set<std::string> visible_names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& n : names_in(dir))
      if (n[0] != '.') out.insert(n);
    return out;
  }
  // Starts a job with `start`, pauses it at its first progress and cancels it there.
  void cancel_midway(const std::string& job, const std::function<void()>& start) {
    pause_at_first_progress(job);
    start();
    wait_for_state(job, "paused");
    mgr_->CancelJob(job);
    Json ended = wait_final(job);
    clear_hook();
    EXPECT_EQ(ended["state"], "canceled") << ended.dump();
  }
  // `data` as `name` in a new remote folder; answers the folder.
  std::string put_remote(const std::string& folder, const std::string& name, const std::string& data) {
    write_local(dir_ / ("put-" + folder) / folder / name, data);
    std::string job = "put-" + folder + "-" + name;
    mgr_->Upload(view_, job, {(dir_ / ("put-" + folder) / folder).string()}, remote_, {});
    Json done = wait_final(job);
    EXPECT_EQ(done["state"], "done") << done.dump();
    return remote_ + "/" + folder;
  }
};

TEST_F(SftpSegments, AFileInSegmentsGoesUpAndComesBackIdentical) { goes_up_and_comes_back_identical(); }

// Every round trip counts as short: the upload's segments take turns on the job's one channel.
class SftpSegmentsOneChannel : public SftpSegments {
 protected:
  SftpSegmentsOneChannel() { short_round_trip_ = std::chrono::hours(1); }
};

TEST_F(SftpSegmentsOneChannel, AFileInSegmentsGoesUpAndComesBackIdentical) { goes_up_and_comes_back_identical(); }

TEST_F(SftpSegments, TransfersCutByALostConnectionResumeIdentical) {
  std::string data = random_bytes(40 * kMiB + 777, 12);
  write_local(dir_ / "src" / "big.bin", data);
  struct Case {
    const char* name;
    bool upload;
  } cases[] = {{"upload", true}, {"download", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.upload) {
      // The file to fetch, put there with the plain writer of the view.
      mgr_->Upload(view_, std::string("put-") + c.name, {(dir_ / "src" / "big.bin").string()}, remote_, {});
      ASSERT_EQ(wait_final(std::string("put-") + c.name)["state"], "done");
    } else {
      (void)remote_run("rm -f '" + remote_ + "/big.bin'");
    }
    std::string cut = std::string("cut-") + c.name;
    pause_at_first_progress(cut);
    if (c.upload) {
      mgr_->Upload(view_, cut, {(dir_ / "src" / "big.bin").string()}, remote_, {});
    } else {
      mgr_->Download(view_, cut, {remote_ + "/big.bin"}, (dir_ / "dl").string());
    }
    wait_for_state(cut, "paused");
    sshd_->restart();  // every connection of the server ends at once
    mgr_->ResumeJob(cut);
    Json ended = wait_final(cut);
    ASSERT_EQ(ended["state"], "error") << ended.dump();
    clear_hook();
    EXPECT_EQ(records().size(), 1u);
    if (!c.upload) {
      EXPECT_TRUE(visible_names_in(dir_ / "dl").empty()) << "the partial copy is hidden until complete";
    }

    auto info = mgr_->Open("s1", "one");
    ASSERT_TRUE(info.ok()) << info.error().message;
    view_ = info.value().id;
    std::string again = std::string("again-") + c.name;
    if (c.upload) {
      mgr_->Upload(view_, again, {(dir_ / "src" / "big.bin").string()}, remote_, {});
    } else {
      mgr_->Download(view_, again, {remote_ + "/big.bin"}, (dir_ / "dl").string());
    }
    Json done = wait_final(again);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(resumed(again));
    EXPECT_TRUE(records().empty());
    if (c.upload) {
      EXPECT_TRUE(remote_read(remote_ + "/big.bin") == data);
    } else {
      EXPECT_TRUE(read_local(dir_ / "dl" / "big.bin") == data);
      EXPECT_EQ(names_in(dir_ / "dl"), std::set<std::string>{"big.bin"});
    }
  }
}

TEST_F(SftpSegments, APartialDownloadIsTrustedOnlyAsFarAsItsRecordSays) {
  std::string data = random_bytes(12 * kMiB + 5, 13);
  write_local(dir_ / "src" / "big.bin", data);
  mgr_->Upload(view_, "put", {(dir_ / "src" / "big.bin").string()}, remote_, {});
  ASSERT_EQ(wait_final("put")["state"], "done");
  auto mtime = remote_run("stat -c %Y '" + remote_ + "/big.bin'");
  int64_t remote_mtime = std::stoll(mtime);
  struct Case {
    const char* name;
    int64_t mtime;       // of the record
    bool expect_resume;  // the record matches the remote file
  } cases[] = {
      {"matching record", remote_mtime, true},
      {"record of an older file", remote_mtime - 100, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dl = dir_ / ("dl" + std::to_string(n));
    cancel_midway("c" + std::to_string(n), [&] { mgr_->Download(view_, "c" + std::to_string(n), {remote_ + "/big.bin"}, dl.string()); });
    auto kept = records();
    ASSERT_EQ(kept.size(), 1u);
    auto record = load_part(kept[0]);
    ASSERT_TRUE(record && !record->file.name.empty());
    // The cut's own file rewritten in place with holes where nothing was confirmed and junk past
    // what was: the segment [0, 6 MiB) confirmed to 2 MiB, [6 MiB, end) to 7 MiB.
    std::string partial(data.size(), 'J');
    partial.replace(0, 2 * kMiB, data, 0, 2 * kMiB);
    partial.replace(6 * kMiB, kMiB, data, 6 * kMiB, kMiB);
    write_local(dl / record->file.name, partial);
    record->mtime = c.mtime;
    record->segments = {{0, 6 * kMiB, 2 * kMiB}, {6 * kMiB, static_cast<int64_t>(data.size()), 7 * kMiB}};
    ASSERT_TRUE(save_part(kept[0], *record).ok());
    std::string job = "d" + std::to_string(n++);
    mgr_->Download(view_, job, {remote_ + "/big.bin"}, dl.string());
    Json done = wait_final(job);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(read_local(dl / "big.bin") == data);
    EXPECT_EQ(resumed(job), c.expect_resume);
    EXPECT_EQ(names_in(dl), std::set<std::string>{"big.bin"});
    EXPECT_TRUE(records().empty());
  }
}

// Cancelled once, or again while resuming; then the record kept, deleted, or the partial data
// discarded: whatever is resumed must come from confirmed bytes, in every naming mode.
TEST_F(SftpSegments, ACancelledTransferResumesOnlyFromWhatItsRecordConfirms) {
  std::string data = random_bytes(9 * kMiB + 4321, 17);
  std::string remote = put_remote("src", "big.bin", data) + "/big.bin";
  write_local(dir_ / "up" / "big.bin", data);
  enum Then { kKeep, kDeleteRecord, kDiscardPartial };
  struct Case {
    bool upload;
    const char* naming;
    int cancels;
    Then then;
  } cases[] = {
      {false, "overwrite", 1, kDeleteRecord}, {false, "overwrite", 2, kKeep}, {false, "overwrite", 2, kDeleteRecord},
      {false, "rename", 1, kDeleteRecord},    {false, "rename", 2, kKeep},    {false, "rename", 1, kDiscardPartial},
      {false, "skip", 1, kDeleteRecord},      {false, "skip", 2, kDeleteRecord}, {false, "skip", 1, kKeep},
      {true, "overwrite", 2, kKeep},          {true, "overwrite", 2, kDeleteRecord},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = std::to_string(n++);
    SCOPED_TRACE(std::string(c.upload ? "upload " : "download ") + c.naming + ", case " + id);
    set_naming(c.naming);
    fs::path dl = dir_ / ("dl" + id);
    std::string up_dir = remote_ + "/up" + id;
    if (c.upload) {
      ASSERT_TRUE(mgr_->Mkdir(view_, up_dir).ok());
    }
    auto start = [&](const std::string& job) {
      if (c.upload) {
        mgr_->Upload(view_, job, {(dir_ / "up" / "big.bin").string()}, up_dir, {});
      } else {
        mgr_->Download(view_, job, {remote}, dl.string());
      }
    };
    for (int k = 0; k < c.cancels; ++k) {
      std::string job = "cut" + id + "-" + std::to_string(k);
      cancel_midway(job, [&] { start(job); });
      if (k > 0) {
        EXPECT_TRUE(resumed(job));
      }
      if (!c.upload) {
        EXPECT_TRUE(visible_names_in(dl).empty()) << "a cancel leaves nothing to wonder about";
      }
    }
    if (c.then == kDeleteRecord) {
      fs::remove_all(data_ / "parts");
      fs::remove(dl / "big.bin.kvpart");
    } else if (c.then == kDiscardPartial) {
      for (const auto& name : names_in(dl)) fs::remove(dl / name);
    }
    std::string job = "again" + id;
    start(job);
    Json done = wait_final(job);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(resumed(job), c.then == kKeep);
    if (c.upload) {
      EXPECT_TRUE(remote_read(up_dir + "/big.bin") == data);
    } else {
      EXPECT_TRUE(read_local(dl / "big.bin") == data);
      // A partial file whose record is gone is neither trusted nor removed: nothing tells it from
      // a file of that name that is not ours.
      EXPECT_EQ(c.then == kDeleteRecord ? visible_names_in(dl) : names_in(dl), std::set<std::string>{"big.bin"});
    }
    EXPECT_TRUE(records().empty());
  }
}

// What was there before a download stays until a complete copy replaces it, and a server's file
// named like a record is only a file: neither turns the naming rule off.
TEST_F(SftpSegments, TheLocalCopyIsReplacedOnlyByACompleteOne) {
  std::string big = random_bytes(9 * kMiB + 11, 18), small = random_bytes(kMiB + 3, 19);
  std::string old_big = random_bytes(big.size(), 20), old_small = random_bytes(small.size(), 21);
  std::string folder = put_remote("pair", "big.bin", big);
  // A forged record for big.bin, confirming it whole.
  ASSERT_TRUE(mgr_->WriteFile(view_, folder + "/big.bin.kvpart",
                              base64_of(format_part({static_cast<int64_t>(big.size()), 0,
                                                     {{0, static_cast<int64_t>(big.size()), static_cast<int64_t>(big.size())}},
                                                     {}})))
                  .ok());
  ASSERT_TRUE(mgr_->WriteFile(view_, folder + "/small.bin", base64_of(small)).ok());
  struct Case {
    const char* naming;
    bool cancel_first;  // one job cancelled midway before the one that completes
    const char *expect_big, *expect_small;  // under the names themselves, after the last job
    bool renamed;  // the server's copies went to "NAME (1)"
  } cases[] = {
      {"overwrite", true, "new", "new", false},
      {"skip", false, "old", "old", false},
      {"rename", false, "old", "old", true},
      {"overwrite", false, "new", "new", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = std::to_string(n++);
    SCOPED_TRACE(std::string(c.naming) + ", case " + id);
    set_naming(c.naming);
    fs::path dl = dir_ / ("dl" + id);
    write_local(dl / "pair" / "big.bin", old_big);
    write_local(dl / "pair" / "small.bin", old_small);
    if (c.cancel_first) {
      for (const char* name : {"big.bin", "small.bin"}) {
        std::string job = "cut" + id + name;
        cancel_midway(job, [&] { mgr_->Download(view_, job, {folder + "/" + name}, (dl / "pair").string()); });
        EXPECT_TRUE(read_local(dl / "pair" / "big.bin") == old_big) << name;
        EXPECT_TRUE(read_local(dl / "pair" / "small.bin") == old_small) << name;
      }
    }
    std::string job = "d" + id;
    mgr_->Download(view_, job, {folder}, dl.string());
    Json done = wait_final(job);
    ASSERT_EQ(done["state"], "done") << done.dump();
    auto is = [](const char* expect, const std::string& now, const std::string& old, const std::string& fresh) {
      return now == (std::string(expect) == "old" ? old : fresh);
    };
    EXPECT_TRUE(is(c.expect_big, read_local(dl / "pair" / "big.bin"), old_big, big));
    EXPECT_TRUE(is(c.expect_small, read_local(dl / "pair" / "small.bin"), old_small, small));
    EXPECT_EQ(read_local(dl / "pair" / "big.bin.kvpart"), remote_read(folder + "/big.bin.kvpart"));
    if (c.renamed) {
      EXPECT_TRUE(read_local(dl / "pair" / "big (1).bin") == big);
      EXPECT_TRUE(read_local(dl / "pair" / "small (1).bin") == small);
    }
    std::set<std::string> expect{"big.bin", "big.bin.kvpart", "small.bin"};
    if (c.renamed) expect.insert({"big (1).bin", "small (1).bin"});
    EXPECT_EQ(names_in(dl / "pair"), expect);
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(SftpSegments, AServerThatAllowsTwoSessionsStillGetsTheJobDone) {
  fx::SshdOptions options;
  options.extra_config = {"MaxSessions 2"};
  fx::Sshd narrow(options);
  ASSERT_TRUE(store_->SaveSessionRec(kelvane::testing::test_session_rec(*vault_, "s2", "two", narrow)).ok());
  auto info = mgr_->Open("s2", "two");
  ASSERT_TRUE(info.ok()) << info.error().message;
  std::string view = info.value().id;
  std::string remote = info.value().home + "/" + per_test_name("narrow");
  ASSERT_TRUE(mgr_->Mkdir(view, remote).ok());
  std::string data = random_bytes(9 * kMiB + 3, 14);
  write_local(dir_ / "big.bin", data);
  write_local(dir_ / "tree" / "a" / "one.txt", "one");
  write_local(dir_ / "tree" / "b" / "two.txt", "two");
  mgr_->Upload(view, "up", {(dir_ / "big.bin").string(), (dir_ / "tree").string()}, remote, {});
  Json up = wait_final("up");
  ASSERT_EQ(up["state"], "done") << up.dump();
  EXPECT_EQ(up["filesDone"], 3);
  // sshd frees a session once its subsystem process has exited, a little after the channel
  // closed: until then the next job may not get even its own channel.
  Json down;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string job = "down" + std::to_string(attempt);
    mgr_->Download(view, job, {remote + "/big.bin", remote + "/tree"}, (dir_ / "dl").string());
    down = wait_final(job);
    if (down["message"] != "初始化传输通道失败") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // before the next attempt
  }
  ASSERT_EQ(down["state"], "done") << down.dump();
  EXPECT_EQ(down["filesDone"], 3);
  EXPECT_TRUE(read_local(dir_ / "dl" / "big.bin") == data);
  EXPECT_EQ(read_local(dir_ / "dl" / "tree" / "b" / "two.txt"), "two");
  (void)mgr_->Delete(view, {remote});
  mgr_->Close(view);
}

TEST_F(SftpSegments, PausingStopsEverySegment) {
  std::string data = random_bytes(48 * kMiB, 15);
  write_local(dir_ / "src" / "big.bin", data);
  struct Case {
    const char* name;
    bool upload;
  } cases[] = {{"upload", true}, {"download", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job = std::string("p-") + c.name;
    pause_at_first_progress(job);
    if (c.upload) {
      mgr_->Upload(view_, job, {(dir_ / "src" / "big.bin").string()}, remote_, {});
    } else {
      mgr_->Download(view_, job, {remote_ + "/big.bin"}, (dir_ / "dl").string());
    }
    wait_for_state(job, "paused");
    // What was already on its way lands; after that nothing moves.
    auto measure = [&]() -> int64_t {
      if (c.upload) return data_bytes(remote_ + "/big.bin");  // the fixture's server runs on this machine
      auto names = names_in(dir_ / "dl");  // the download's partial file, under its hidden name
      return names.size() == 1 ? data_bytes(dir_ / "dl" / *names.begin()) : -1;
    };
    int64_t before = -1, progress_before = -1;
    ASSERT_TRUE(kelvane::testing::wait_until(
        [&] {
          int64_t now = measure(), progress = last_done(job);
          bool settled = now == before && progress == progress_before;
          before = now;
          progress_before = progress;
          return settled;
        },
        std::chrono::seconds(60), std::chrono::seconds(1)))
        << "the paused transfer never came to rest";
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a while longer: still nothing moves
    EXPECT_EQ(measure(), before);
    EXPECT_EQ(last_done(job), progress_before);
    EXPECT_LT(progress_before, static_cast<int64_t>(data.size()));
    EXPECT_GT(before, 0);
    clear_hook();
    mgr_->ResumeJob(job);
    Json done = wait_final(job);
    ASSERT_EQ(done["state"], "done") << done.dump();
    if (c.upload) {
      EXPECT_TRUE(remote_read(remote_ + "/big.bin") == data);
    } else {
      EXPECT_TRUE(read_local(dir_ / "dl" / "big.bin") == data);
    }
  }
}

TEST_F(SftpSegments, ManySmallFilesArriveIdenticalWithRightCounts) {
  fs::path tree = dir_ / "many";
  std::map<std::string, std::string> files;
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 20; ++f) {
      std::string rel = "d" + std::to_string(d) + (d % 2 ? "/inner" : "") + "/f" + std::to_string(f) + ".bin";
      files[rel] = random_bytes(static_cast<size_t>((d * 20 + f) * 211 % 40000), static_cast<unsigned>(d * 20 + f));
      write_local(tree / rel, files[rel]);
    }
  mgr_->Upload(view_, "up", {tree.string()}, remote_, {});
  Json up = wait_final("up");
  ASSERT_EQ(up["state"], "done") << up.dump();
  EXPECT_EQ(up["filesDone"], 200);
  EXPECT_EQ(up["filesTotal"], 200);

  mgr_->Download(view_, "down", {remote_ + "/many"}, (dir_ / "back").string());
  Json down = wait_final("down");
  ASSERT_EQ(down["state"], "done") << down.dump();
  EXPECT_EQ(down["filesDone"], 200);
  EXPECT_EQ(down["filesTotal"], 200);
  EXPECT_EQ(down["localFiles"].size(), 200u);
  for (const auto& [rel, content] : files) EXPECT_EQ(read_local(dir_ / "back" / "many" / rel), content) << rel;

  for (const char* job : {"up", "down"}) {
    auto events = events_of(job);
    EXPECT_EQ(events.front()["state"], "start") << job;
    EXPECT_EQ(events.back()["state"], "done") << job;
    // Each file opens with one "file" event, before any progress of it.
    std::set<std::string> started;
    for (const auto& e : events) {
      std::string name = e.value("name", "");
      if (e["state"] == "file") {
        EXPECT_TRUE(started.insert(name).second) << job << " " << name;
      } else if (e["state"] == "progress") {
        EXPECT_TRUE(started.count(name)) << job << " " << name;
      }
      EXPECT_LE(e["filesDone"].get<int64_t>(), 200) << job;
    }
    EXPECT_EQ(started.size(), 200u) << job;
  }
}

TEST_F(SftpSegments, ALargeRemoteFileWithoutARecordIsNeverAppendedTo) {
  // What a cut segmented upload leaves once its record is gone: the right start and the right
  // bytes before its end, and a hole between. Appending to it would keep the hole.
  std::string data = random_bytes(10 * kMiB + 9, 16);
  write_local(dir_ / "big.bin", data);
  std::string remote_part = data.substr(0, 9 * kMiB);
  remote_part.replace(3 * kMiB, kMiB, std::string(kMiB, '\0'));
  ASSERT_TRUE(mgr_->WriteFile(view_, remote_ + "/big.bin", base64_of(remote_part)).ok());
  mgr_->Upload(view_, "up", {(dir_ / "big.bin").string()}, remote_, {});
  Json up = wait_final("up");
  ASSERT_EQ(up["state"], "done") << up.dump();
  EXPECT_TRUE(remote_read(remote_ + "/big.bin") == data);
  EXPECT_FALSE(resumed("up"));
}

namespace {
// Logins the server accepted and connections it saw end, from its log.
int log_count(const fx::Sshd& sshd, const std::string& what) {
  std::string log = sshd.log_tail(100000);
  int n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

// Over a long round trip a segmented job adds connections of its own, because one TCP stream
// stops at what the kernels' buffers allow. Here the round trip limit is 0, so they always come.
class SftpSegmentsOverSiblings : public SftpSegments {
 protected:
  SftpSegmentsOverSiblings() { sibling_round_trip_ = std::chrono::milliseconds(0); }

  // A server of the test's own, so that its log tells this test's logins.
  struct OwnServer {
    fx::Sshd sshd;
    std::string view, remote;
  };
  std::unique_ptr<OwnServer> own_server(const std::string& id) {
    auto s = std::make_unique<OwnServer>();
    EXPECT_TRUE(store_->SaveSessionRec(kelvane::testing::test_session_rec(*vault_, id, id, s->sshd)).ok());
    auto info = mgr_->Open(id, id);
    EXPECT_TRUE(info.ok()) << info.error().message;
    if (!info.ok()) return nullptr;
    s->view = info.value().id;
    s->remote = info.value().home + "/" + per_test_name("wide");
    EXPECT_TRUE(mgr_->Mkdir(s->view, s->remote).ok());
    return s;
  }
  // Logins whose connection has not ended, by the client port the log names.
  static int open_logins(const fx::Sshd& sshd) {
    std::istringstream log(sshd.log_tail(100000));
    std::set<std::string> open;
    for (std::string line; std::getline(log, line);) {
      size_t at = line.rfind(" port ");
      if (at == std::string::npos) continue;
      std::string port = line.substr(at + 6, line.find_first_not_of("0123456789", at + 6) - at - 6);
      if (line.rfind("Accepted ", 0) == 0) open.insert(port);
      for (const char* end : {"Disconnected from user", "Connection closed by", "Closing connection to",
                              "Read error from remote host"})
        if (line.rfind(end, 0) == 0) open.erase(port);
    }
    return static_cast<int>(open.size());
  }
  // The connections a finished job opened end with it.
  static void expect_all_but_the_view_closed(const fx::Sshd& sshd) {
    kelvane::testing::wait_until([&] { return open_logins(sshd) <= 1; }, std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_EQ(open_logins(sshd), 1) << sshd.log_tail();
  }
};

TEST_F(SftpSegmentsOverSiblings, AFileGoesUpAndComesBackIdenticalOverConnectionsOfTheJobsOwn) {
  auto server = own_server("wide");
  ASSERT_TRUE(server);
  const int logins = log_count(server->sshd, "Accepted ");
  std::string data = random_bytes(23 * kMiB + 4321, 21);
  write_local(dir_ / "big.bin", data);
  mgr_->Upload(server->view, "up", {(dir_ / "big.bin").string()}, server->remote, {});
  Json up = wait_final("up");
  ASSERT_EQ(up["state"], "done") << up.dump();
  EXPECT_EQ(log_count(server->sshd, "Accepted "), logins + static_cast<int>(kelvane::sftp::kSiblings));
  expect_all_but_the_view_closed(server->sshd);

  mgr_->Download(server->view, "down", {server->remote + "/big.bin"}, (dir_ / "dl").string());
  Json down = wait_final("down");
  ASSERT_EQ(down["state"], "done") << down.dump();
  EXPECT_TRUE(read_local(dir_ / "dl" / "big.bin") == data);
  EXPECT_EQ(log_count(server->sshd, "Accepted "), logins + 2 * static_cast<int>(kelvane::sftp::kSiblings));
  expect_all_but_the_view_closed(server->sshd);
  (void)mgr_->Delete(server->view, {server->remote});
  mgr_->Close(server->view);
}

// A session edited since its connection was made (here: another password) gets no second
// connection with the new settings behind the user's back: the job goes on over the one it has.
TEST_F(SftpSegmentsOverSiblings, AnEditedSessionKeepsItsJobOnTheConnectionItHas) {
  auto server = own_server("edited");
  ASSERT_TRUE(server);
  auto rec = kelvane::testing::test_session_rec(*vault_, "edited", "edited", server->sshd);
  rec.passwordEnc = vault_->Encrypt("not-the-password").value();
  ASSERT_TRUE(store_->SaveSessionRec(rec).ok());
  const int logins = log_count(server->sshd, "Accepted ");
  const int failures = log_count(server->sshd, "Failed password");
  std::string data = random_bytes(9 * kMiB + 5, 22);
  write_local(dir_ / "big.bin", data);
  mgr_->Upload(server->view, "up", {(dir_ / "big.bin").string()}, server->remote, {});
  Json up = wait_final("up");
  ASSERT_EQ(up["state"], "done") << up.dump();
  EXPECT_TRUE(remote_read(server->remote + "/big.bin") == data);
  EXPECT_EQ(log_count(server->sshd, "Accepted "), logins);
  EXPECT_EQ(log_count(server->sshd, "Failed password"), failures) << "a login was tried with the edited settings";
  (void)mgr_->Delete(server->view, {server->remote});
  mgr_->Close(server->view);
}
