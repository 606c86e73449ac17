#pragma once
// The connection pool: at most one live connection per pool key, shared by reference count,
// closed 10 minutes after its last holder left, replaced when the session's settings change.
// It also keeps, in memory only, the passwords typed for "ask" sessions, and runs one keepalive
// task per connection and per jump hop.
//
// Threads: every public call may come from any thread. Acquire dials on its caller's thread, and
// the host-key resolver and the ConnLogger are called there (the resolver may block on a dialog);
// holders of one key wait for a single dial. Each pooled connection and each jump hop has one
// keepalive thread, which probes and closes the connection once it has idled past `idle_close` or
// missed its probes; an ended one is joined by the next Acquire or CloseAdhoc, or by the
// destructor. A connection's own owner thread and relay threads belong to it (connection.h,
// relay.h) and end when it is closed and released. Closers run without the pool's lock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "sshx/dial.h"

namespace kelvane::sshx {

struct Acquired {
  std::shared_ptr<Connection> client;
  const ConnectionInfo* info = nullptr;  // shared by every holder; valid while the client is held
  std::function<void()> release;         // call once when done; later calls do nothing
};

struct PoolOptions {
  std::chrono::milliseconds idle_close = std::chrono::minutes(10);
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
  int missed_probes = 3;
};

class Connector {
 public:
  Connector(store::Store& store, vault::Vault& vault, HostKeyResolver resolver, PoolOptions options = {});
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // A saved session's id, or a full "adhoc:" key (which only reuses, never dials).
  Result<Acquired> Acquire(const std::string& sessionId, const ConnLogger& log);
  // An unsaved record with its secrets in clear; gives it an "adhoc-" id when it has none.
  Result<Acquired> AcquireAdhoc(models::Session& session, const ConnLogger& log);
  // One more connection to a saved session whose pooled connection is live, for bulk data that a
  // single TCP stream carries too slowly over a long round trip. Never asks anything: the server
  // must show the host key the pooled connection saw, with the session's settings unchanged since.
  // Not pooled and without keepalive; `release` closes it.
  Result<Acquired> DialSibling(const std::string& sessionId);
  // The live connection of a saved session, without taking a reference and without dialling.
  std::shared_ptr<Connection> TryGet(const std::string& sessionId);

  void CloseSession(const std::string& sessionId);
  void CloseAdhoc(const std::string& key);
  void CloseAll();

  void SetSecret(const std::string& sessionId, const std::string& password);
  void ClearSecret(const std::string& sessionId);
  std::optional<std::string> PeekSecret(const std::string& sessionId);

  // Every keepalive task re-reads the interval now.
  void NotifyKeepaliveChanged();

 private:
  struct Entry;
  struct DialLock {
    std::mutex mu;
    int refs = 0;
  };
  struct Task {
    std::thread thread;
    bool done = false;  // under mu_: the task has let go of all it held and may be joined
  };

  Result<Acquired> acquire(const std::string& key, const models::Session& session, const ConnLogger& log);
  Acquired hand_out(const std::shared_ptr<Entry>& entry);
  // Session channels the server refuses `client` go over siblings of the session instead.
  void spill_to_sibling(const std::shared_ptr<Connection>& client, const std::string& sessionId);
  using Closers = std::vector<std::function<void()>>;
  // Marks the entry closed and takes it out of the table (under mu_); the answer closes its client
  // and hops, run without mu_, and holds the entry until it is dropped.
  Closers close_entry(std::shared_ptr<Entry> entry);  // by value: it may be the table's own copy
  static void run_closers(const Closers& closers);
  void run_entry_task(std::shared_ptr<Entry> entry);
  // Runs `fn` on a thread of its own (under mu_).
  Result<void> start_task(std::function<void()> fn);
  // Joins the tasks that have ended (without mu_).
  void reap_tasks();
  void keepalive_loop(const std::function<bool()>& stopped, const std::function<std::optional<Closers>()>& idle_close,
                      const std::function<std::chrono::steady_clock::time_point()>& idle_deadline,
                      const std::shared_ptr<Connection>& client, const std::function<void()>& on_dead);
  std::function<void()> start_hop_keepalive(std::shared_ptr<Connection> client);
  // The keepalive interval from the settings; 0 means off.
  std::chrono::seconds keepalive_interval();
  DialContext dial_context();

  store::Store& store_;
  vault::Vault& vault_;
  HostKeyResolver resolver_;
  PoolOptions options_;

  std::mutex mu_;
  std::condition_variable changed_;  // entries, hops and the keepalive wake-up
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::map<std::string, std::shared_ptr<DialLock>> dial_locks_;
  uint64_t keepalive_generation_ = 0;
  bool shutting_down_ = false;
  std::list<Task> tasks_;  // entry and hop tasks

  std::mutex secret_mu_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace kelvane::sshx
