#pragma once
// Monitors of sessions: the consent decision, installing the agent, one poll task per running
// monitor that turns agent frames into "monitor:sample" events, and the process actions and
// server facts that run beside it on the session's pooled connection.
//
// Threads: every public call may come from any thread. Each running monitor has one poll thread,
// and each round one short-lived command thread that the poll thread joins before it goes on, so
// nothing outlives the monitor or touches it after Stop. The destructor stops and joins them all.

#include <array>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"
#include "models/codec.h"
#include "models/records.h"
#include "sshx/pool.h"

namespace kelvane::store {
class Store;
}

namespace kelvane::monitor {

struct StartResult {
  static constexpr std::array<std::string_view, 1> kOmitWhenEmpty{"message"};
  std::string id, sessionId, state, message;
};
KV_RECORD(StartResult, id, sessionId, state, message)

struct ProcDetail {
  int64_t pid = 0, ppid = 0;
  std::string user, state, exe, cwd, cmdline;
};
KV_RECORD(ProcDetail, pid, ppid, user, state, exe, cwd, cmdline)

// Puts the agent on the server of a connection; the built-in one uploads it over SFTP.
using Installer = std::function<Result<void>(const std::shared_ptr<sshx::Connection>&)>;

// The agent folder "~/.sterrow/monitor", created owner-only and refused when it, or "~/.sterrow",
// is a link or belongs to someone else. Nothing is written when its version file reads current.
Result<void> installAgent(const std::shared_ptr<sshx::Connection>& ssh);
// Removes "~/.sterrow/monitor", and "~/.sterrow" when that is then empty.
Result<void> removeAgent(const std::shared_ptr<sshx::Connection>& ssh);

// The lines "KEY=value" of the server-facts script, read into a record (Updated left 0).
models::SessionSys parseSysInfo(std::string_view text);
// Times a plain TCP connection; every failure is inside the answer.
models::LatencyResult probeLatency(const std::string& host, int64_t port);

class Manager {
 public:
  using Emit = std::function<void(const std::string& name, const Json& payload)>;
  Manager(sshx::Connector& conns, store::Store& store, Emit emit = nullptr, Installer installer = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // mode is "allow", "deny" or anything else for "ask". A failed launch is inside the answer.
  StartResult Start(const std::string& sessionId, int64_t interval, const std::string& mode);
  void Decline(const std::string& sessionId);
  Result<void> Uninstall(const std::string& sessionId);
  Result<void> SetInterval(const std::string& id, int64_t seconds);
  // From the next round on, samples list every process (up to kAllProcs) instead of the busiest.
  Result<void> SetAllProcs(const std::string& id, bool all);
  // Unknown ids are ignored.
  void Stop(const std::string& id);
  // Stops every monitor and waits for their poll tasks to end.
  void StopAll();

  // Process actions and server facts use the session's open connection only; they never dial.
  Result<void> Kill(const std::string& sessionId, int64_t pid, int64_t signal);
  Result<void> KillTree(const std::string& sessionId, int64_t pid, int64_t signal);
  Result<void> Renice(const std::string& sessionId, int64_t pid, int64_t nice);
  Result<ProcDetail> Detail(const std::string& sessionId, int64_t pid);
  Result<models::SessionSys> CollectSessionInfo(const std::string& sessionId);

  struct Mon;
  struct StopSignal;

 private:
  std::shared_ptr<Mon> bySession(const std::string& sessionId);
  std::shared_ptr<Mon> byId(const std::string& id);
  bool registered(const std::shared_ptr<Mon>& mon);
  Result<void> launch(const std::shared_ptr<Mon>& mon);
  void pollLoop(std::shared_ptr<Mon> mon, std::shared_ptr<StopSignal> stop, sshx::Acquired client);
  // Runs a process-action command; the text is the trimmed output of both streams.
  struct ActionOutput {
    std::string text;
    std::string out;  // standard output alone, for parsing
    bool failed = false;
  };
  Result<ActionOutput> runAction(const std::string& sessionId, const std::string& command);
  Result<void> checkedAction(const std::string& sessionId, const std::string& command, std::string_view failed);
  // Runs `fn` on a thread joined at StopAll or destruction (under tasksMu_).
  void startTask(std::function<void()> fn);
  void reapTasks();

  sshx::Connector& conns_;
  store::Store& store_;
  Emit emit_;
  Installer installer_;

  std::mutex mu_;  // guards mons_ only
  std::map<std::string, std::shared_ptr<Mon>> mons_;

  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
};

}  // namespace kelvane::monitor
