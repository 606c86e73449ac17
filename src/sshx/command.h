#pragma once
// One remote command on a new session channel of a connection, read to its end.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "sshx/connection.h"

namespace kelvane::sshx {

struct CommandOutput {
  std::string out;
  std::string err;
  std::optional<int> status;  // none when the server sent no exit status (a closed channel)
};

// Runs `command` and waits for both streams to end. `on_open` receives the channel before the
// command starts, so another thread can close it to cut the run short (the answer then holds
// what came until then). Fails only when the channel cannot be opened or the command not started.
Result<CommandOutput> run_command(Connection& connection, const std::string& command,
                                  const std::function<void(const std::shared_ptr<Channel>&)>& on_open = {});

}  // namespace kelvane::sshx
