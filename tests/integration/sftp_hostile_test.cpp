// The SFTP view and its jobs against a scripted server that misbehaves on purpose (listings that
// never end, endless trees, reads answered short or long): every one ends with the limit it met,
// and what arrives is byte for byte what the server holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "fixtures/files.h"
#include "fixtures/servers.h"
#include "sftp/manager.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "vault/key_protector.h"
#include "vault/vault.h"

using namespace kelvane;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

namespace {

std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SftpHostileServer : public ::testing::Test {
 protected:
  static constexpr size_t kDataSize = 3 * 1024 * 1024 + 12345;

  static void SetUpTestSuite() {
    server_ = new fx::ScriptedSshd({.script = "hostile_sftp.py"});
    data_ = fx::random_bytes(kDataSize, 29);
    std::ofstream(server_->dir() / "data.bin", std::ios::binary) << data_;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    dir_ = fx::make_temp_dir("kv-hostile");
    store_ = store::Store::Open((dir_ / "data").string()).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    vault_ = vault::Vault::Open(*store_, *keys_).value();
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_,
                                              [](const models::HostKeyPrompt&) { return sshx::HostKeyAnswer{true, false}; });
    models::SessionRec rec;
    rec.session.id = "s1";
    rec.session.name = "hostile";
    rec.session.host = server_->host();
    rec.session.port = server_->port();
    rec.session.username = fx::ensure_test_user().name;
    rec.session.authType = "password";
    rec.passwordEnc = vault_->Encrypt(fx::ensure_test_user().password).value();
    ASSERT_TRUE(store_->SaveSessionRec(rec).ok());
    mgr_ = std::make_unique<sftp::Manager>(*pool_, *store_, (dir_ / "data").string(),
                                           [this](const std::string&, const Json& payload) {
                                             std::lock_guard lock(mu_);
                                             events_.push_back(payload);
                                             changed_.notify_all();
                                           });
    auto info = mgr_->Open("s1", "hostile");
    ASSERT_TRUE(info.ok()) << info.error().message << "\n" << server_->log_tail();
    view_ = info.value().id;
  }
  void TearDown() override {
    mgr_.reset();
    pool_.reset();
    vault_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // The final event of a job; empty when none came before the deadline.
  Json wait_final(const std::string& job) {
    std::unique_lock lock(mu_);
    Json found;
    changed_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& e : events_)
        if (e["jobId"] == job && (e["state"] == "done" || e["state"] == "error" || e["state"] == "canceled")) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  // `call` on a thread of its own, its outcome's text: "ok", or the error. A call that does not
  // end before the deadline is reported as such and then ended by closing the view.
  std::string outcome(const std::function<Result<void>()>& call) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      mgr_->Close(view_);
      running.wait();
      return "<still running at the deadline>";
    }
    auto r = running.get();
    return r.ok() ? "ok" : r.error().message;
  }

  // A download whose walk fails ends with `message` and writes nothing.
  void expect_download_fails(const std::string& path, const std::string& message) {
    const std::string job = "down" + path;
    const fs::path local = dir_ / ("local" + path);
    mgr_->Download(view_, job, {path}, local.string());
    Json last = wait_final(job);
    EXPECT_EQ(last.value("state", ""), "error") << path << ": " << last.dump();
    EXPECT_EQ(last.value("message", ""), message) << path;
    EXPECT_TRUE(fs::is_empty(local)) << path;
  }

  static inline fx::ScriptedSshd* server_ = nullptr;
  static inline std::string data_;
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<sshx::Connector> pool_;
  std::unique_ptr<sftp::Manager> mgr_;
  std::string view_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

TEST_F(SftpHostileServer, AListingThatNeverEndsFailsWithTheLimitItMet) {
  const std::map<std::string, std::string> cases = {
      {"/endless-entries", "读取目录失败: 目录条目过多: 超过 1000000 个"},
      {"/endless-bytes", "读取目录失败: 目录列表过大: 超过 256 MiB"},
  };
  for (const auto& [path, message] : cases) {
    std::string got = outcome([&]() -> Result<void> {
      auto listed = mgr_->List(view_, path);
      if (!listed.ok()) return listed.error();
      return success();
    });
    EXPECT_EQ(got, message) << path;
  }
  // The view goes on working.
  auto root = mgr_->List(view_, "/");
  ASSERT_TRUE(root.ok()) << root.error().message;
  EXPECT_EQ(root.value().path, "/");
}

TEST_F(SftpHostileServer, EveryWalkThroughAnEndlesslyDeepTreeEndsAtTheDepthLimit) {
  const std::string depth = "目录层级过深: 超过 1024 层";
  EXPECT_EQ(outcome([&] { return mgr_->Delete(view_, {"/deep"}); }), "删除 /deep 失败: " + depth);
  EXPECT_EQ(outcome([&] { return mgr_->Copy(view_, {"/deep"}, "/copies"); }), "复制 deep 失败: " + depth);
  expect_download_fails("/deep", depth);
}

TEST_F(SftpHostileServer, ADownloadOfATreeTooWideEndsAtTheEntryLimit) {
  expect_download_fails("/wide", "目录树过大: 超过 2000000 个条目");
}

TEST_F(SftpHostileServer, ShortReadsAreCompletedInPlaceWithThePipelineKeptFull) {
  const fs::path local = dir_ / "local";
  mgr_->Download(view_, "short", {"/short.bin"}, local.string());
  Json last = wait_final("short");
  ASSERT_EQ(last.value("state", ""), "done") << last.dump();
  EXPECT_TRUE(read_local(local / "short.bin") == data_) << "the downloaded bytes differ";

  // No byte is sent twice: no answer is thrown away and asked for again. The rest of every short
  // answer is asked for at once: four requests for each 32 KiB read, and the reads past the end.
  std::ifstream log(server_->dir() / "reads.log");
  std::map<uint64_t, uint64_t> answered;
  uint64_t offset = 0, length = 0;
  size_t requests = 0;
  while (log >> offset >> length) {
    ++requests;
    if (length > 0) EXPECT_TRUE(answered.emplace(offset, length).second) << "offset " << offset << " sent twice";
  }
  uint64_t end = 0;
  for (const auto& [at, n] : answered) {
    EXPECT_EQ(at, end) << "bytes from " << at << " sent again or skipped";
    end = at + n;
  }
  EXPECT_EQ(end, kDataSize);
  EXPECT_LE(requests, (kDataSize / 32768 + 1) * 4 + 32);
}

TEST_F(SftpHostileServer, AnswersLongerThanTheProtocolAllowsAreRefused) {
  const std::map<std::string, std::string> cases = {
      {"/long.bin", "SFTP 服务器回应的数据过长: 请求 32768 字节，收到 33768 字节"},
      {"/long-handle.bin", "SFTP 服务器的句柄过长: 超过 256 字节"},
  };
  for (const auto& [path, message] : cases) {
    auto read = mgr_->ReadFile(view_, path, 1 << 20);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_NE(read.error().message.find(message), std::string::npos) << path << ": " << read.error().message;

    const std::string job = "down" + path;
    const fs::path local = dir_ / ("local" + path);
    mgr_->Download(view_, job, {path}, local.string());
    Json last = wait_final(job);
    EXPECT_EQ(last.value("state", ""), "error") << path << ": " << last.dump();
    EXPECT_NE(last.value("message", "").find(message), std::string::npos) << path << ": " << last.dump();
    EXPECT_FALSE(fs::exists(local / path.substr(1))) << path;
  }
}

}  // namespace
