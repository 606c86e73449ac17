#pragma once
// What the benchmarks that drive the real back end over the bridge share: a saved session for the
// fixture sshd, frames, process figures.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shell.h"
#include "fixtures/servers.h"
#include "served.h"
#include "store/store.h"
#include "vault/vault.h"

namespace kelvane::bench {

using Clock = std::chrono::steady_clock;

// The fixture sshd for a bench's first argument: "loopback" here, or "latency" for the far end
// of the 40 ms link (kvl_srv, made by ../shared/tools/latency-ns.sh); nullopt for anything else.
inline std::optional<fixtures::SshdOptions> sshd_options_for(const std::string& mode) {
  fixtures::SshdOptions options;
  if (mode == "latency") {
    options.host = "10.203.0.2";
    options.netns = "kvl_srv";
  } else if (mode != "loopback") {
    return std::nullopt;
  }
  return options;
}

inline bool is_event(const Json& f, const char* name) { return f.contains("event") && f["event"] == name; }

// A password session with id `id` for the fixture's test user on `sshd`.
inline void seed_session(const std::filesystem::path& data, const std::filesystem::path& key_home,
                         const std::string& id, const fixtures::Sshd& sshd) {
  auto store = store::Store::Open(data.string());
  if (!store.ok()) throw std::runtime_error("cannot open the store: " + store.error().message);
  auto keys = vault::user_key_protector((key_home / "kelvane" / "vault").string());
  auto vault = vault::Vault::Open(*store.value(), *keys);
  if (!vault.ok()) throw std::runtime_error("cannot open the vault: " + vault.error().message);
  models::SessionRec rec;
  rec.session.id = id;
  rec.session.name = id;
  rec.session.host = sshd.host();
  rec.session.port = sshd.port();
  rec.session.username = fixtures::ensure_test_user().name;
  rec.session.authType = "password";
  rec.passwordEnc = vault.value()->Encrypt(fixtures::ensure_test_user().password).value();
  if (!store.value()->SaveSessionRec(rec).ok()) throw std::runtime_error("cannot save the session");
}

// Calls `method` and answers its result, accepting host keys on the way; throws on an error answer.
inline Json call_trusting(testing::ServedClient& c, const std::string& method, const Json& args) {
  int64_t call = ++c.next_id;
  c.client.send(Json{{"id", call}, {"method", method}, {"args", args}});
  for (;;) {
    Json f = c.client.take([&](const Json& f) {
      return (f.contains("id") && f["id"] == call) || is_event(f, "hostkey:prompt");
    });
    if (f.is_null()) throw std::runtime_error(method + ": no answer");
    if (f.contains("id")) {
      if (f.contains("error")) throw std::runtime_error(method + ": " + f["error"].get<std::string>());
      return f.contains("result") ? f["result"] : Json();
    }
    c.call("ConfirmHostKey", {f["payload"]["reqId"], true, true});
  }
}

// User plus system CPU seconds a process has used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `command` in sh; its output, or throws with it when the command fails.
inline std::string sh(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(1800)) {
  auto r = fixtures::run_command({"sh", "-c", command}, timeout);
  if (r.exit_code != 0) throw std::runtime_error(command + " failed: " + r.output);
  return r.output;
}

// One digest of every file's relative path and bytes under `dir`: the same command on both sides
// (locally through sh, remotely through Ssh::ssh).
inline std::string digest_command(const std::string& dir) {
  return "cd " + shell_quote(dir) +
         " && find . -type f | LC_ALL=C sort | while read -r f; do echo \"$f\"; cat \"$f\"; done | sha256sum";
}

// Command lines of OpenSSH's clients for the fixture's test user, host keys unchecked.
struct Ssh {
  std::string host, user, key;
  int port;
  static Ssh of(const fixtures::Sshd& sshd) {
    const auto& u = fixtures::ensure_test_user();
    return {sshd.host(), u.name, u.key.string(), sshd.port()};
  }
  std::string opts() const {
    return "-i " + shell_quote(key) + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  }
  std::string ssh(const std::string& remote_command) const {
    return "ssh " + opts() + " -p " + std::to_string(port) + " " + user + "@" + host + " " + shell_quote(remote_command);
  }
  std::string scp(const std::string& from, const std::string& to) const {
    return "scp -q -r " + opts() + " -P " + std::to_string(port) + " " + shell_quote(from) + " " + shell_quote(to);
  }
  // `sftp -b` running the commands in `batch_file`.
  std::string sftp(const std::string& batch_file) const {
    return "sftp -q -b " + shell_quote(batch_file) + " " + opts() + " -P " + std::to_string(port) + " " + user + "@" + host;
  }
  std::string remote(const std::string& path) const { return user + "@" + host + ":" + path; }
};

inline double timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return seconds_since(start);
}

// Starts a job and waits for its final event; the job's events are counted.
inline double run_job(testing::ServedClient& c, const std::string& job, const std::string& method, const Json& args,
                      size_t* events = nullptr) {
  auto start = Clock::now();
  c.client.send(Json{{"id", ++c.next_id}, {"method", method}, {"args", args}});
  size_t n = 0;
  for (;;) {
    Json f = c.client.next(std::chrono::milliseconds(50));
    if (f.is_null()) {
      if (seconds_since(start) > 1800) throw std::runtime_error(job + ": no end after 30 minutes");
      continue;
    }
    if (f.contains("id") && f.contains("error")) throw std::runtime_error(job + ": " + f["error"].get<std::string>());
    if (is_event(f, "sftp:job") && f["payload"]["jobId"] == job) {
      ++n;
      const std::string state = f["payload"]["state"];
      if (state == "done") break;
      if (state == "error" || state == "canceled")
        throw std::runtime_error(job + " ended " + state + ": " + f["payload"].value("message", ""));
    }
  }
  if (events) *events = n;
  return seconds_since(start);
}

}  // namespace kelvane::bench
