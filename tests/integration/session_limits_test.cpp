// Servers that allow one or two session channels per connection (sshd's MaxSessions): with a
// terminal open, the file panel, transfers, the monitor and more terminals still work, and a
// channel that cannot be had says the server's reason.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/base64.h"
#include "fixtures/files.h"
#include "fixtures/servers.h"
#include "monitor/manager.h"
#include "home_lock.h"
#include "seed.h"
#include "sftp/manager.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "term/manager.h"
#include "vault/key_protector.h"
#include "vault/vault.h"

using namespace kelvane;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every event of every manager, by name, and the terminals' output.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;
  std::map<std::string, std::string> output;

  void add(std::string_view name, const Json& payload) {
    std::lock_guard lock(mu);
    if (name == "term:data")
      output[payload["id"]] += base64::decode(payload["data"].get<std::string>()).value();
    got.emplace_back(name, payload);
    cv.notify_all();
  }
  std::optional<Json> wait(const std::function<bool(const std::string&, const Json&)>& match,
                           std::chrono::seconds timeout = 60s) {
    std::unique_lock lock(mu);
    std::optional<Json> found;
    cv.wait_for(lock, timeout, [&] {
      for (const auto& [name, p] : got)
        if (match(name, p)) found = p;
      return found.has_value();
    });
    return found;
  }
  // The final event of a transfer job.
  Json job_end(const std::string& job) {
    auto e = wait([&](const std::string& name, const Json& p) {
      return name == "sftp:job" && p["jobId"] == job &&
             (p["state"] == "done" || p["state"] == "error" || p["state"] == "canceled");
    });
    return e ? *e : Json();
  }
  bool wait_output(const std::string& id, const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return output[id].find(text) != std::string::npos; });
  }
};

// One sshd with the given config lines, a catalogue with session "s1" for it, and the managers
// the program builds over one pool.
class Limited {
 public:
  explicit Limited(std::vector<std::string> config) : sshd_(fx::SshdOptions{.extra_config = std::move(config)}) {
    dir_ = fx::make_temp_dir("kv-limits");
    store_ = store::Store::Open((dir_ / "data").string()).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    vault_ = vault::Vault::Open(*store_, *keys_).value();
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_, [](const models::HostKeyPrompt&) {
      return sshx::HostKeyAnswer{true, false};
    });
    EXPECT_TRUE(store_->SaveSessionRec(kelvane::testing::test_session_rec(*vault_, "s1", "one", sshd_)).ok());
    auto emit = [this](std::string_view name, const Json& p) { events_.add(name, p); };
    terms_ = std::make_unique<term::Manager>(pool_.get(), emit, nullptr);
    files_ = std::make_unique<sftp::Manager>(*pool_, *store_, (dir_ / "data").string(),
                                             [emit](const std::string& n, const Json& p) { emit(n, p); },
                                             4 * 1024 * 1024);
    monitors_ = std::make_unique<monitor::Manager>(*pool_, *store_,
                                                   [emit](const std::string& n, const Json& p) { emit(n, p); });
  }
  ~Limited() {
    monitors_.reset();
    files_.reset();
    terms_.reset();
    pool_.reset();
    vault_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // A terminal of "s1" that answers a command, or why it could not open.
  Result<std::string> open_terminal(const std::string& mark) {
    term::OpenSpec spec;
    spec.sessionId = "s1";
    spec.name = "one";
    auto opened = terms_->Open(spec);
    if (!opened.ok()) return opened.error();
    std::string id = opened.value().id;
    EXPECT_TRUE(terms_->Write(id, base64::encode("echo " + mark + "-$((6*7))\r")).ok());
    EXPECT_TRUE(events_.wait_output(id, mark + "-42")) << mark;
    return id;
  }

  fx::Sshd sshd_;
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<sshx::Connector> pool_;
  Events events_;
  std::unique_ptr<term::Manager> terms_;
  std::unique_ptr<sftp::Manager> files_;
  std::unique_ptr<monitor::Manager> monitors_;
};

}  // namespace

TEST(SessionLimits, WithATerminalOpenTheFilesTransfersMonitorAndMoreTerminalsWork) {
  HomeLock home_lock;  // the monitor's agent goes into the test user's home
  const fs::path home = fs::path("/home") / fx::ensure_test_user().name;
  for (int max : {1, 2}) {
    SCOPED_TRACE("MaxSessions " + std::to_string(max));
    Limited s({"MaxSessions " + std::to_string(max)});
    fs::remove_all(home / ".sterrow");
    auto first = s.open_terminal("first");
    ASSERT_TRUE(first.ok()) << first.error().message;

    auto view = s.files_->Open("s1", "one");
    ASSERT_TRUE(view.ok()) << view.error().message;
    std::string remote = view.value().home + "/limits-" + std::to_string(::getpid()) + "-" + std::to_string(max);
    ASSERT_TRUE(s.files_->Mkdir(view.value().id, remote).ok());
    auto listed = s.files_->List(view.value().id, view.value().home);
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_TRUE(std::any_of(listed.value().entries.begin(), listed.value().entries.end(),
                            [&](const auto& e) { return e.path == remote && e.isDir; }));
    // A command of the panel's own.
    auto sized = s.files_->DirSize(view.value().id, {remote});
    ASSERT_TRUE(sized.ok()) << sized.error().message;
    EXPECT_EQ(sized.value().at(0).err, "");

    // Small files go over several channels at once, the large one in segments.
    fs::path tree = s.dir_ / "tree";
    for (int i = 0; i < 8; ++i) write_file(tree / ("f" + std::to_string(i)), fx::random_bytes(1000 + i, i));
    write_file(tree / "big.bin", fx::random_bytes(6 * 1024 * 1024 + 3, 99));
    s.files_->Upload(view.value().id, "up", {tree.string()}, remote, {});
    Json up = s.events_.job_end("up");
    ASSERT_EQ(up["state"], "done") << up.dump();
    fs::path on_server = fs::path(remote) / "tree";
    for (const auto& f : fs::directory_iterator(tree))
      EXPECT_TRUE(read_file(on_server / f.path().filename()) == read_file(f.path())) << f.path().filename();

    fs::path back = s.dir_ / "back";
    s.files_->Download(view.value().id, "down", {remote + "/tree"}, back.string());
    Json down = s.events_.job_end("down");
    ASSERT_EQ(down["state"], "done") << down.dump();
    for (const auto& f : fs::directory_iterator(tree))
      EXPECT_TRUE(read_file(back / "tree" / f.path().filename()) == read_file(f.path())) << f.path().filename();

    auto started = s.monitors_->Start("s1", 1, "allow");
    ASSERT_EQ(started.state, "running") << started.message;
    auto sampled = s.events_.wait([](const std::string& name, const Json&) {
      return name == "monitor:sample" || name == "monitor:error";
    });
    ASSERT_TRUE(sampled);
    EXPECT_FALSE(sampled->contains("message")) << sampled->dump();
    s.monitors_->Stop(started.id);

    auto second = s.open_terminal("second");
    EXPECT_TRUE(second.ok()) << second.error().message;

    EXPECT_TRUE(s.files_->Delete(view.value().id, {remote}).ok());
    s.files_->Close(view.value().id);
    fs::remove_all(home / ".sterrow");
  }
}

// Where no other connection may be dialled (a quick connection is never dialled again), the
// refusal reaches the user with the server's own words.
TEST(SessionLimits, ARefusedChannelSaysTheServersReason) {
  Limited s({"MaxSessions 2"});
  models::Session quick;
  quick.host = s.sshd_.host();
  quick.port = s.sshd_.port();
  quick.username = fx::ensure_test_user().name;
  quick.authType = "password";
  quick.password = fx::ensure_test_user().password;
  auto held = s.pool_->AcquireAdhoc(quick, nullptr);
  ASSERT_TRUE(held.ok()) << held.error().message;
  std::string key = "adhoc:" + quick.id;
  auto busy = held.value().client->open_session();
  ASSERT_TRUE(busy.ok()) << busy.error().message;
  auto view = s.files_->Open(key, "quick");
  ASSERT_TRUE(view.ok()) << view.error().message;

  auto refused = held.value().client->open_session();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::channel_refused);
  // sshd gives "open failed" for a session over its limit; libssh puts it after its own words.
  const std::string reason = "open failed";
  EXPECT_NE(refused.error().message.find(reason), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.rfind("打开 SSH 通道失败: ", 0), 0u) << refused.error().message;

  s.files_->Download(view.value().id, "job", {view.value().home}, (s.dir_ / "dl").string());
  Json failed = s.events_.job_end("job");
  ASSERT_EQ(failed["state"], "error") << failed.dump();
  std::string message = failed["message"];
  EXPECT_EQ(message.rfind("初始化传输通道失败: 打开 SSH 通道失败: ", 0), 0u) << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;

  // Still a live connection: what was open goes on.
  EXPECT_TRUE(s.files_->List(view.value().id, view.value().home).ok());
  s.files_->Close(view.value().id);
  busy.value()->close();
  held.value().release();
}
