#pragma once
// Browser mode's file dialogs, drawn by the page. A dialog call emits "dialog:pick" with a request
// id and blocks its bridge thread until the page answers through AnswerPick, the wait runs out or
// the broker shuts down; each of the last two counts as cancelled. Any thread may call any method.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/text_files.h"

namespace kelvane::app {

enum class PickKind { Open, OpenMany, Folder, Save };

class PickBroker {
 public:
  // Delivers the "dialog:pick" payload; called without any lock held.
  using Emit = std::function<void(const Json& payload)>;

  explicit PickBroker(Emit emit, std::chrono::milliseconds wait = std::chrono::minutes(10));
  PickBroker(const PickBroker&) = delete;
  PickBroker& operator=(const PickBroker&) = delete;

  // The chosen paths; empty when cancelled, unanswered in time or shut down.
  std::vector<std::string> ask(PickKind kind, const std::string& title, const std::string& defaultPath,
                               const std::vector<platform::FileFilter>& filters = {});

  // Ends the waiting request `reqId`. An unknown or finished request, or paths that do not fit its
  // kind, is an error and leaves any waiting request as it was.
  Result<void> answer(const std::string& reqId, std::vector<std::string> paths);

  // Cancels what waits and every later ask.
  void shutdown();

 private:
  struct Request {
    PickKind kind;
    std::optional<std::vector<std::string>> paths;
  };

  Emit emit_;
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, std::shared_ptr<Request>> pending_;  // under mu_
  bool stopped_ = false;                                     // under mu_
};

}  // namespace kelvane::app
