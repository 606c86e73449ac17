// Folder transfers against SSH servers that are not OpenSSH's: many small files over several
// channels at once and a large file in segments, the bytes compared on disk, both ways.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/servers.h"
#include "seed.h"
#include "sftp/manager.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "vault/key_protector.h"
#include "vault/vault.h"

namespace {
using namespace kelvane;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

// How many SFTP sessions ProFTPD has started, by its own log.
int proftpd_sftp_sessions(const fx::SshServer& server) {
  std::ifstream in(server.dir() / "sftp.log");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("using SFTP protocol version") != std::string::npos) ++n;
  return n;
}

struct ServerKind {
  const char* name;
  std::function<std::unique_ptr<fx::SshServer>()> start;
  // ProFTPD mixes up SFTP packets that arrive on several channels at once: once a job has learnt
  // that, every later job on it takes one channel. Counted where the server tells.
  std::function<int(const fx::SshServer&)> sftp_sessions;
};

const ServerKind kServers[] = {
    {"ProftpdSftp", [] { return std::make_unique<fx::ProftpdSftp>(); }, proftpd_sftp_sessions},
    {"Dropbear", [] { return std::make_unique<fx::Dropbear>(); }, nullptr},
    // One session channel per connection: the jobs' channels go over connections of their own.
    {"Tinysshd", [] { return std::make_unique<fx::Tinysshd>(); }, nullptr},
};

void PrintTo(const ServerKind& kind, std::ostream* out) { *out << kind.name; }

std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_local(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every regular file under `root` by its path below it, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_local(it->path());
  return out;
}

// The paths whose bytes differ between two trees, or that only one has.
std::vector<std::string> differences(const std::map<std::string, std::string>& want,
                                     const std::map<std::string, std::string>& got) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : want)
    if (auto it = got.find(path); it == got.end() || it->second != bytes) out.push_back(path);
  for (const auto& [path, bytes] : got)
    if (!want.count(path)) out.push_back(path);
  return out;
}

// A session for the server by the test user's key (tinysshd knows no passwords), a view on it and
// every "sftp:job" event recorded.
class SftpOtherServer : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_ = GetParam().start();
    dir_ = fx::make_temp_dir("kv-sftp-servers");
    data_ = dir_ / "data";
    store_ = store::Store::Open(data_.string()).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    vault_ = vault::Vault::Open(*store_, *keys_).value();
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_,
                                              [](const models::HostKeyPrompt&) { return sshx::HostKeyAnswer{true, false}; });
    auto rec = kelvane::testing::test_session_rec(*vault_, "s1", "one", *server_);
    rec.session.authType = "key";
    rec.session.keyPath = fx::ensure_test_user().key.string();
    ASSERT_TRUE(store_->SaveSessionRec(rec).ok());
    mgr_ = std::make_unique<sftp::Manager>(*pool_, *store_, data_.string(),
                                           [this](const std::string&, const Json& payload) {
                                             std::lock_guard lock(mu_);
                                             events_.push_back(payload);
                                             changed_.notify_all();
                                           },
                                           2 * kMiB, std::chrono::microseconds(0));  // segments over several channels
    auto info = mgr_->Open("s1", "one");
    ASSERT_TRUE(info.ok()) << info.error().message << "\nserver:\n" << server_->log_tail();
    view_ = info.value().id;
    home_ = info.value().home;
    remote_ = home_ + "/sftp-servers-" + std::to_string(::getpid()) + "-" + GetParam().name;
    fs::remove_all(remote_);
    ASSERT_TRUE(mgr_->Mkdir(view_, remote_).ok());
  }
  void TearDown() override {
    mgr_.reset();
    pool_.reset();
    vault_.reset();
    store_.reset();
    std::error_code ec;
    if (!remote_.empty()) fs::remove_all(remote_, ec);
    fs::remove_all(dir_, ec);
  }
  // The final event of a job (done, error or canceled).
  Json wait_final(const std::string& job) {
    std::unique_lock lock(mu_);
    Json found;
    changed_.wait_for(lock, std::chrono::seconds(90), [&] {
      for (const auto& e : events_)
        if (e["jobId"] == job && (e["state"] == "done" || e["state"] == "error" || e["state"] == "canceled")) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  std::unique_ptr<fx::SshServer> server_;
  fs::path dir_, data_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<sshx::Connector> pool_;
  std::unique_ptr<sftp::Manager> mgr_;
  std::string view_, home_, remote_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

TEST_P(SftpOtherServer, AFolderOfManySmallFilesAndALargeOneGoesUpAndComesBackWhole) {
  const fs::path src = dir_ / "src" / "folder";
  for (int i = 0; i < 40; ++i)
    write_local(src / (i % 4 == 0 ? "sub" : ".") / ("f" + std::to_string(i)),
                fx::random_bytes(static_cast<size_t>(1 + i * 7919 % 200000), static_cast<unsigned>(i)));
  write_local(src / "large.bin", fx::random_bytes(static_cast<size_t>(7 * kMiB + 12345), 99));
  const auto sent = tree(src);

  mgr_->Upload(view_, "up", {src.string()}, remote_, {});
  Json up = wait_final("up");
  EXPECT_EQ(up.value("state", ""), "done") << up.dump() << "\nserver:\n" << server_->log_tail();
  EXPECT_EQ(differences(sent, tree(fs::path(remote_) / "folder")), std::vector<std::string>{});
  // Whatever the job's channels went through, the view still answers.
  auto listed = mgr_->List(view_, remote_ + "/folder");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed.value().entries.size(), 32u);  // 30 files, large.bin and sub

  const int sessions_before = GetParam().sftp_sessions ? GetParam().sftp_sessions(*server_) : 0;
  const fs::path back = dir_ / "back";
  mgr_->Download(view_, "down", {remote_ + "/folder"}, back.string());
  Json down = wait_final("down");
  EXPECT_EQ(down.value("state", ""), "done") << down.dump() << "\nserver:\n" << server_->log_tail();
  EXPECT_EQ(differences(sent, tree(back / "folder")), std::vector<std::string>{});
  if (GetParam().sftp_sessions)
    EXPECT_EQ(GetParam().sftp_sessions(*server_) - sessions_before, 1) << "the download's own channel only";
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpOtherServer, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
