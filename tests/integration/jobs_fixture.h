#pragma once
// The fixture of the transfer job suites: a real sshd, a store and pool, a manager whose events are
// recorded, and helpers for local and remote files.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/shell.h"
#include "fixtures/files.h"
#include "fixtures/servers.h"
#include "sftp_server_test.h"
#include "sftp/manager.h"
#include "store/store.h"
#include "vault/vault.h"

namespace jobs_test {
using namespace kelvane;
using namespace kelvane::sftp;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

inline std::string read_local(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_local(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using kelvane::fixtures::random_bytes;

inline std::string base64_of(const std::string& s) { return base64::encode(s); }
inline std::string base64_decode(const std::string& s) { return base64::decode(s).value(); }

// A view on the fixture sshd as the test user, an empty remote folder per test, and every
// "sftp:job" event recorded.
class JobsTest : public SftpServerTest {
 protected:
  void SetUp() override {
    open_catalogue("kv-jobs");
    mgr_ = std::make_unique<Manager>(*pool_, *store_, data_.string(),
                                     [this](const std::string&, const Json& payload) {
                                       std::function<void(const Json&)> hook;
                                       {
                                         std::lock_guard lock(mu_);
                                         events_.push_back(payload);
                                         changed_.notify_all();
                                         hook = on_event_;
                                       }
                                       if (hook) hook(payload);
                                     },
                                     threshold_, short_round_trip_, sibling_round_trip_);
    auto info = mgr_->Open("s1", "one");
    ASSERT_TRUE(info.ok()) << info.error().message;
    view_ = info.value().id;
    remote_ = info.value().home + "/" + per_test_name("jobs");
    ASSERT_TRUE(mgr_->Mkdir(view_, remote_).ok());
  }
  void TearDown() override {
    (void)mgr_->Delete(view_, {remote_});
    mgr_.reset();
    close_catalogue();
  }
  // The final event of a job (done, error or canceled).
  Json wait_final(const std::string& job, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    Json found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (e["jobId"] == job && (e["state"] == "done" || e["state"] == "error" || e["state"] == "canceled")) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> events_of(const std::string& job) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e["jobId"] == job) out.push_back(e);
    return out;
  }
  // Runs a shell command on the server as the test user.
  std::string remote_run(const std::string& command) {
    auto out = mgr_->run(*mgr_->get(view_).value(), command);
    EXPECT_TRUE(out.ok()) << command << ": " << out.error().message;
    return out.ok() ? out.value().out + out.value().err : "";
  }
  // The test user's temporary archives on the server.
  std::set<std::string> remote_tmp_files() {
    std::string out = remote_run("find /tmp -maxdepth 1 -name 'sterrow-*.tar.gz' -user " +
                                 shell_quote(fx::ensure_test_user().name) + " 2>/dev/null; true");
    std::set<std::string> files;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) files.insert(line);
    return files;
  }
  // Waits until the server holds none of the test user's temporary archives but `before`.
  bool no_new_tmp_files(const std::set<std::string>& before) {
    for (int i = 0; i < 120; ++i) {
      auto now = remote_tmp_files();
      if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  std::string remote_read(const std::string& path) {
    auto r = mgr_->ReadFile(view_, path, 64 * 1024 * 1024);
    return r.ok() ? base64_decode(r.value().data) : "<" + r.error().message + ">";
  }
  bool any_event(const std::string& job, const std::function<bool(const Json&)>& match) {
    auto events = events_of(job);
    return std::any_of(events.begin(), events.end(), match);
  }
  void set_naming(const std::string& naming) {
    auto s = store_->GetSettings().value();
    s.downloadNaming = naming;
    ASSERT_TRUE(store_->SaveSettings(s).ok());
  }

  int64_t threshold_ = kSegmentThreshold;  // a suite lowers it to test segmented transfers on small files
  std::chrono::microseconds short_round_trip_ = kShortRoundTrip;
  std::chrono::microseconds sibling_round_trip_ = kSiblingRoundTrip;  // 0: segments always use connections of their own
  std::unique_ptr<Manager> mgr_;
  std::string view_, remote_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::function<void(const Json&)> on_event_;  // called on the job's thread, outside mu_
};

}  // namespace jobs_test
