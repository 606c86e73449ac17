#include "sshx/command.h"

#include <system_error>

#include <fmt/format.h>

#include "core/strings.h"

namespace kelvane::sshx {

namespace {
constexpr auto kExitStatusWait = std::chrono::seconds(10);

std::string bytes_text(size_t n) {
  if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return fmt::format("{} MiB", n / (1024 * 1024));
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} 字节", n);
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} 秒", d.count() / 1000);
  return fmt::format("{:.1f} 秒", static_cast<double>(d.count()) / 1000);
}
}  // namespace

Result<std::unique_ptr<RemoteCommand>> RemoteCommand::start(std::shared_ptr<Channel> channel,
                                                            const std::string& command, CommandLimits limits) {
  std::unique_ptr<RemoteCommand> self(new RemoteCommand(std::move(channel), limits));
  if (auto r = self->channel_->request_exec(command); !r.ok()) return r.error();
  for (int stream = 0; stream < 2; ++stream) {
    try {
      self->readers_[stream] = std::thread([raw = self.get(), stream] { raw->read_stream(stream); });
    } catch (const std::system_error& e) {
      return Error{std::string("执行远程命令失败: 无法创建读取线程（") + e.what() + "）"};  // the destructor closes
    }
  }
  return self;
}

RemoteCommand::~RemoteCommand() {
  channel_->close();
  join();
}

void RemoteCommand::read_stream(int stream) {
  char buf[16384];
  bool over = false;
  for (;;) {
    auto n = channel_->read(buf, sizeof buf, stream == 1);
    if (!n.ok() || n.value() == 0) break;
    std::lock_guard lock(mu_);
    const size_t keep = limits_.keep ? std::min(limits_.keep, limits_.max_output) : limits_.max_output;
    auto& text = text_[stream];
    text.append(buf, std::min(keep - std::min(text.size(), keep), n.value()));
    read_[stream] += n.value();
    if (read_[stream] > limits_.max_output) {
      too_much_ = over = true;
      break;
    }
  }
  if (over) channel_->close();  // the other stream's read ends too
  {
    std::lock_guard lock(mu_);
    ended_[stream] = true;
  }
  changed_.notify_all();
}

void RemoteCommand::join() {
  for (auto& t : readers_)
    if (t.joinable()) t.join();
}

Result<CommandOutput> RemoteCommand::wait() {
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = changed_.wait_until(lock, deadline, [&] { return ended_[0] && ended_[1]; });
  }
  if (!ended) channel_->close();
  join();
  if (!ended) return Error{"远程命令已中止: " + seconds_text(limits_.timeout) + "内未结束"};
  if (too_much_) return Error{"远程命令已中止: 输出超过 " + bytes_text(limits_.max_output) + " 上限"};
  // The exit status may follow the end of the data.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  channel_->wait_closed(std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kExitStatusWait));
  CommandOutput result = so_far();
  result.status = channel_->exit_status();
  return result;
}

CommandOutput RemoteCommand::so_far() {
  std::lock_guard lock(mu_);
  return CommandOutput{text_[0], text_[1], channel_->exit_status()};
}

Result<CommandOutput> run_command(Connection& connection, const std::string& command, CommandLimits limits,
                                  const std::function<void(const std::shared_ptr<Channel>&)>& on_open) {
  auto opened = connection.open_session();
  if (!opened.ok()) return opened.error();
  auto channel = opened.value();
  if (on_open) on_open(channel);
  auto started = RemoteCommand::start(channel, command, limits);
  if (!started.ok()) {
    channel->close();
    return started.error();
  }
  auto result = started.value()->wait();
  channel->close();
  return result;
}

}  // namespace kelvane::sshx
