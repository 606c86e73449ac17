// Every command the program runs on a server, against servers that talk around it (a login script
// that greets, echoes the command and prints a path after it), print for ever, never end, or allow
// only SFTP: each finds its answer on its own marked line, stays within a byte and a time limit,
// and says why it failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "core/shell.h"
#include "home_lock.h"
#include "jobs_fixture.h"
#include "monitor/manager.h"
#include "sshx/command.h"
#include "wait_until.h"

using namespace jobs_test;
using namespace std::chrono_literals;
using kelvane::testing::wait_until;

namespace {

// A file of the test user that the chatty server names after every command.
std::string victim_path() { return "/home/" + fx::ensure_test_user().name + "/kv-victim-" + std::to_string(::getpid()); }

// SFTP goes through untouched, as it does on servers whose login scripts guard against it.
constexpr const char* kSftpThrough =
    "ForceCommand if [ \"$SSH_ORIGINAL_COMMAND\" = internal-sftp ]; then exec /usr/lib/openssh/sftp-server; fi; ";

std::string chatty_config() {
  return std::string(kSftpThrough) +
         "printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\"; echo Welcome to vm; echo Last login: today >&2; "
         "eval \"$SSH_ORIGINAL_COMMAND\"; r=$?; echo " + victim_path() + "; exit $r";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_proc(const std::string& path) { return read_local(path); }

// Events of a monitor manager.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> names;
  void add(const std::string& name) {
    std::lock_guard lock(mu);
    names.push_back(name);
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

}  // namespace

// The suite's sshd is one of the kinds above, started by each suite for its own cases.
class ChattyServer : public JobsTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new fx::Sshd({.extra_config = {chatty_config()}}); }
};
class EndlessServer : public JobsTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new fx::Sshd({.extra_config = {std::string(kSftpThrough) + "exec yes"}}); }
};
class SilentServer : public JobsTest {  // a command that never ends: cat waits for input that never comes
 protected:
  static void SetUpTestSuite() { sshd_ = new fx::Sshd({.extra_config = {std::string(kSftpThrough) + "exec cat"}}); }
};
class SftpOnlyServer : public JobsTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new fx::Sshd({.extra_config = {"ForceCommand internal-sftp"}}); }
};

TEST_F(ChattyServer, AnswersAreFoundWhateverTheLoginScriptsPrint) {
  HomeLock home;
  const std::string victim = victim_path();
  ASSERT_TRUE(mgr_->WriteFile(view_, victim, base64_of("keep me")).ok());
  struct RemoveVictim {
    std::string path;
    ~RemoveVictim() { std::filesystem::remove(path); }
  } remove_victim{victim};
  ASSERT_TRUE(mgr_->Mkdir(view_, remote_ + "/tree").ok());
  ASSERT_TRUE(mgr_->WriteFile(view_, remote_ + "/tree/big.bin", base64_of(random_bytes(400 * 1024, 3))).ok());

  // The folder's size, not the greeting read as a number.
  auto sizes = mgr_->DirSize(view_, {remote_ + "/tree"});
  ASSERT_TRUE(sizes.ok()) << sizes.error().message;
  EXPECT_EQ(sizes.value()[0].err, "");
  EXPECT_GE(sizes.value()[0].kb, 400);

  // The archive is fetched from the path mktemp printed, whatever the last line is.
  mgr_->TarDownload(view_, "down", {remote_ + "/tree"}, (dir_ / "dl").string());
  Json down = wait_final("down");
  ASSERT_EQ(down["state"], "done") << down.dump();
  EXPECT_EQ(read_local(dir_ / "dl" / "tree.tar.gz").substr(0, 2), "\x1f\x8b");

  // A failed packing removes its own temporary file and nothing the output names.
  auto before = remote_tmp_files();
  mgr_->TarDownload(view_, "missing", {remote_ + "/tree/none"}, (dir_ / "dl2").string());
  Json missing = wait_final("missing");
  EXPECT_EQ(missing["state"], "error") << missing.dump();
  EXPECT_TRUE(contains(missing.value("message", ""), "远端打包失败：")) << missing.dump();
  EXPECT_TRUE(contains(missing.value("message", ""), "Cannot stat")) << missing.dump();
  EXPECT_FALSE(contains(missing.value("message", ""), "@@sterrow")) << missing.dump();
  EXPECT_TRUE(no_new_tmp_files(before));
  EXPECT_EQ(remote_read(victim), "keep me") << "the line the login script printed was taken for the archive";

  // The monitor: the account's id, a sample, and the process actions.
  Recorded events;
  monitor::Manager monitors(*pool_, *store_, [&](const std::string& name, const Json&) { events.add(name); });
  std::filesystem::remove_all("/home/" + fx::ensure_test_user().name + "/.sterrow");
  auto started = monitors.Start("s1", 1, "allow");
  ASSERT_EQ(started.state, "running") << started.message;
  EXPECT_TRUE(wait_until([&] { return events.has("monitor:sample"); }, 30s)) << "no sample";
  auto held = pool_->Acquire("s1", nullptr);
  ASSERT_TRUE(held.ok());
  auto spawned = sshx::run_command(*held.value().client, "sleep 1000 >/dev/null 2>&1 </dev/null & echo \"PID $!\"");
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  EXPECT_TRUE(contains(spawned.value().out, "Welcome to vm\n")) << "the server does not greet";
  pid_t pid = 0;
  std::istringstream lines(spawned.value().out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PID ", 0) == 0) pid = std::stoi(line.substr(4));
  ASSERT_GT(pid, 0) << spawned.value().out;
  auto detail = monitors.Detail("s1", pid);
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  EXPECT_EQ(detail.value().cmdline, "sleep 1000");
  EXPECT_EQ(detail.value().user, fx::ensure_test_user().name);
  auto info = monitors.CollectSessionInfo("s1");
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_FALSE(info.value().kernel.empty());
  auto killed = monitors.Kill("s1", pid, 15);
  EXPECT_TRUE(killed.ok()) << killed.error().message;
  EXPECT_TRUE(wait_until([&] {
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || contains(stat, ") Z");
  }));
  monitors.StopAll();
  held.value().release();
  std::filesystem::remove_all("/home/" + fx::ensure_test_user().name + "/.sterrow");
}

// Output without end costs a bounded buffer: every command stops at its limit and says so.
TEST_F(EndlessServer, OutputWithoutEndStopsAtTheLimit) {
  HomeLock home;
  const std::string over = "远程命令已中止: 输出超过 ";
  auto sizes = mgr_->DirSize(view_, {remote_});
  ASSERT_TRUE(sizes.ok());
  EXPECT_TRUE(contains(sizes.value()[0].err, over + "1 MiB 上限")) << sizes.value()[0].err;

  auto decompress = mgr_->Decompress(view_, remote_ + "/a.zip");
  ASSERT_FALSE(decompress.ok());
  EXPECT_EQ(decompress.error().message, "解压失败: " + over + "256 MiB 上限");

  mgr_->TarDownload(view_, "down", {remote_}, (dir_ / "dl").string());
  Json down = wait_final("down");
  EXPECT_EQ(down["message"], "远端打包失败：" + over + "16 MiB 上限") << down.dump();
  write_local(dir_ / "up" / "f", "f");
  mgr_->TarUpload(view_, "up", {(dir_ / "up").string()}, remote_, {});
  Json up = wait_final("up");
  EXPECT_EQ(up["message"], "远端解包失败: " + over + "16 MiB 上限") << up.dump();

  monitor::Manager monitors(*pool_, *store_, nullptr);
  auto started = monitors.Start("s1", 1, "allow");
  EXPECT_EQ(started.message, "无法确认远端用户: " + over + "64 KiB 上限");
  auto held = pool_->Acquire("s1", nullptr);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(monitors.Kill("s1", 999999, 15).error().message, over + "1 MiB 上限");
  EXPECT_EQ(monitors.CollectSessionInfo("s1").error().message, "打开采集通道失败: " + over + "64 KiB 上限");
  // The connection outlives all of it.
  auto listed = mgr_->List(view_, remote_);
  EXPECT_TRUE(listed.ok());
  held.value().release();
}

// A command that never ends is given up at its time limit, and the connection stays.
TEST_F(SilentServer, ACommandThatNeverEndsIsGivenUp) {
  HomeLock home;
  monitor::Manager monitors(*pool_, *store_, nullptr);
  auto started = monitors.Start("s1", 1, "allow");
  EXPECT_EQ(started.message, "无法确认远端用户: 远程命令已中止: 20 秒内未结束");
  auto listed = mgr_->List(view_, remote_);
  EXPECT_TRUE(listed.ok());
}

// A server that runs nothing but SFTP says so on standard output: every command passes it on.
TEST_F(SftpOnlyServer, CommandsSayWhyTheyFailed) {
  HomeLock home;
  const std::string why = "This service allows sftp connections only.";
  write_local(dir_ / "up" / "f", "f");
  mgr_->TarUpload(view_, "up", {(dir_ / "up").string()}, remote_, {});
  Json up = wait_final("up");
  EXPECT_EQ(up["message"], "远端解包失败: " + why) << up.dump();
  mgr_->TarDownload(view_, "down", {remote_}, (dir_ / "dl").string());
  Json down = wait_final("down");
  EXPECT_EQ(down["message"], "远端打包失败：" + why) << down.dump();
  auto sizes = mgr_->DirSize(view_, {remote_});
  ASSERT_TRUE(sizes.ok());
  EXPECT_EQ(sizes.value()[0].err, why);
  monitor::Manager monitors(*pool_, *store_, nullptr);
  auto started = monitors.Start("s1", 1, "allow");
  EXPECT_EQ(started.message, "无法确认远端用户: id -u 输出 \"" + why + "\"");
}

TEST_F(ChattyServer, EachStreamHasAByteLimitAndEachRunATimeLimit) {
  auto held = pool_->Acquire("s1", nullptr);
  ASSERT_TRUE(held.ok());
  auto& connection = *held.value().client;
  struct Case {
    std::string command;
    sshx::CommandLimits limits;
    std::string error;  // empty: the run succeeds
    size_t out = 0, err = 0;
  } cases[] = {
      {"yes", {.max_output = 64 * 1024}, "远程命令已中止: 输出超过 64 KiB 上限"},
      {"yes >&2", {.max_output = 64 * 1024}, "远程命令已中止: 输出超过 64 KiB 上限"},
      {"exec cat", {.timeout = 300ms}, "远程命令已中止: 0.3 秒内未结束"},
      {"head -c 3000000 /dev/zero; yes | head -c 3000000 >&2", {.max_output = 4 * 1024 * 1024, .keep = 1000}, "", 1000, 1000},
      {"head -c 5000000 /dev/zero", {.max_output = 4 * 1024 * 1024, .keep = 1000}, "远程命令已中止: 输出超过 4 MiB 上限"},
  };
  for (const auto& c : cases) {
    auto ran = sshx::run_command(connection, c.command, c.limits);
    if (!c.error.empty()) {
      EXPECT_FALSE(ran.ok()) << c.command;
      if (!ran.ok()) EXPECT_EQ(ran.error().message, c.error) << c.command;
      continue;
    }
    ASSERT_TRUE(ran.ok()) << c.command << ": " << ran.error().message;
    EXPECT_EQ(ran.value().status, 0) << c.command;
    EXPECT_EQ(ran.value().out.size(), c.out) << c.command;
    EXPECT_EQ(ran.value().err.size(), c.err) << c.command;
  }
  // None of it cost the connection.
  auto after = sshx::run_command(connection, "echo still");
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(contains(after.value().out, "\nstill\n"));
  held.value().release();
}
