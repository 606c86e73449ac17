#pragma once
// Saved port-forwarding rules carried by the pooled connection of a saved session: "local" (we
// listen, the server connects), "remote" (the server listens, we connect) and "dynamic" (a SOCKS5
// server of ours whose CONNECTs the server opens). One accept loop per tunnel; every forwarded
// connection has threads of its own, so a stalled one holds up nothing else. A tunnel forwards a
// bounded number of connections at once and turns away what it cannot take, never the program.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/net.h"
#include "core/result.h"
#include "models/records.h"
#include "sshx/pool.h"

namespace kelvane::tunnel {

using Emit = std::function<void(const std::string& name, const Json& payload)>;
// A reference to the session's pooled connection (the pool's Acquire without a connection log).
using Acquire = std::function<Result<sshx::Acquired>(const std::string& sessionId)>;

using kelvane::address_text;

// Fills in what a saved tunnel may leave out (id, local host, name) and checks what its type needs.
Result<models::Tunnel> prepare_for_save(models::Tunnel tunnel);

class Manager {
 public:
  Manager(Acquire acquire, Emit emit);
  ~Manager();  // stops every tunnel
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops a running instance of the same id first. Errors are the user-facing texts.
  Result<void> Start(const models::Tunnel& tunnel);
  // Closes the listener and every connection it forwards, then lets go of the pooled connection.
  void Stop(const std::string& id);
  void StopAll();
  bool IsRunning(const std::string& id);
  // One state per given tunnel, in the given order.
  std::vector<models::TunnelState> States(const std::vector<models::Tunnel>& tunnels);

  struct Active;

 private:
  struct OpLock {
    std::mutex mu;
    int refs = 0;
  };
  // Start and stop of one id run one at a time: a start racing a stop (or another start) would
  // otherwise leave a listener and a pool reference that nothing stops.
  std::shared_ptr<OpLock> lock_op(const std::string& id);
  void unlock_op(const std::string& id, const std::shared_ptr<OpLock>& op);
  void stop_locked(const std::string& id);
  void emit_state(Active& active);

  Acquire acquire_;
  Emit emit_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Active>> active_;
  std::map<std::string, std::shared_ptr<OpLock>> ops_;
};

}  // namespace kelvane::tunnel
