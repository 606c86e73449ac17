#pragma once
// The loopback transport: serves the embedded front end over HTTP on 127.0.0.1 and the bridge
// as a WebSocket at /bridge. An upgrade needs the run's token (?token=) and the page's own Origin.
// It runs its own GLib main loop on its own thread; calls are run by the dispatcher.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/assets.h"
#include "bridge/events.h"
#include "bridge/dispatch.h"
#include "core/result.h"

namespace kelvane::bridge {

struct WsServerOptions {
  uint16_t port = 0;  // 0 picks a free port
  std::string token;
  const Assets* assets = nullptr;
  Dispatcher* dispatcher = nullptr;  // must be shut down before the server is destroyed
};

class WsServer : public EventSink {
 public:
  static Result<std::shared_ptr<WsServer>> start(WsServerOptions options);
  ~WsServer() override;

  uint16_t port() const { return port_; }
  std::string origin() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;

  // Closes every connection and stops the loop thread. Calls still running answer into nothing.
  void stop();

  void send_event(const std::string& frame) override;

  struct Loop;  // the GLib side, private to ws_server.cpp

 private:
  WsServer() = default;

  std::unique_ptr<Loop> loop_;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace kelvane::bridge
