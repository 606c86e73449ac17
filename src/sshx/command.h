#pragma once
// Remote commands on session channels of a connection, read to their end within a byte limit and a
// time limit: a server that prints for ever or never ends costs a bounded buffer and a bounded wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"
#include "sshx/command_text.h"
#include "sshx/connection.h"

namespace kelvane::sshx {

struct CommandLimits {
  // Bytes read of each stream at most: more ends the command with an error.
  size_t max_output = 1024 * 1024;
  // When set, only the first `keep` bytes of each stream are kept and the rest is read and dropped:
  // for output that only explains a failure, such as a line per unpacked file.
  size_t keep = 0;
  // How long `wait` waits for the end.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// A command started on a session channel; both streams are read as they come, so one that writes
// much to one stream never stalls on the other, and what came before a close is still there.
class RemoteCommand {
 public:
  // Fails when the command cannot be started; the channel is then closed.
  static Result<std::unique_ptr<RemoteCommand>> start(std::shared_ptr<Channel> channel, const std::string& command,
                                                      CommandLimits limits);
  // Closes the channel and waits for the readers.
  ~RemoteCommand();
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;

  // For writing the command's standard input, or closing it from another thread (a cancel).
  Channel& channel() { return *channel_; }

  // Waits, up to the time limit counted from this call, until both streams have ended (or the
  // channel was closed), then a short while for the exit status. A limit met closes the channel
  // and answers an error that names it.
  Result<CommandOutput> wait();

  // What came so far, for a message when the run went wrong another way.
  CommandOutput so_far();

 private:
  RemoteCommand(std::shared_ptr<Channel> channel, CommandLimits limits)
      : channel_(std::move(channel)), limits_(limits) {}
  void read_stream(int stream);
  void join();

  std::shared_ptr<Channel> channel_;
  CommandLimits limits_;
  std::thread readers_[2];
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_[2];
  size_t read_[2] = {0, 0};
  bool ended_[2] = {false, false};
  bool too_much_ = false;
};

// Runs `command` on a new session channel and waits for its end. `on_open` receives the channel
// before the command starts, so another thread can close it to cut the run short (the answer then
// holds what came until then). Fails when the channel cannot be opened, the command not started,
// or a limit was met.
Result<CommandOutput> run_command(Connection& connection, const std::string& command, CommandLimits limits = {},
                                  const std::function<void(const std::shared_ptr<Channel>&)>& on_open = {});

}  // namespace kelvane::sshx
