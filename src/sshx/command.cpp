#include "sshx/command.h"

#include <thread>

namespace kelvane::sshx {

namespace {
constexpr auto kExitStatusWait = std::chrono::seconds(10);

void read_stream(Channel& channel, bool stderr_stream, std::string& into) {
  char buf[65536];
  for (;;) {
    auto n = channel.read(buf, sizeof buf, stderr_stream);
    if (!n.ok() || n.value() == 0) return;
    into.append(buf, n.value());
  }
}
}  // namespace

Result<CommandOutput> run_command(Connection& connection, const std::string& command,
                                  const std::function<void(const std::shared_ptr<Channel>&)>& on_open) {
  auto opened = connection.open_session();
  if (!opened.ok()) return opened.error();
  auto channel = opened.value();
  if (on_open) on_open(channel);
  if (auto r = channel->request_exec(command); !r.ok()) {
    channel->close();
    return r.error();
  }
  CommandOutput result;
  // Both streams are drained at once, so a command that writes much to one never stalls on the other.
  std::thread errors([&] { read_stream(*channel, true, result.err); });
  read_stream(*channel, false, result.out);
  errors.join();
  // The exit status may follow the end of the data.
  channel->wait_closed(kExitStatusWait);
  result.status = channel->exit_status();
  channel->close();
  return result;
}

}  // namespace kelvane::sshx
