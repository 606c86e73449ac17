#pragma once
// The event emitter given to every service. Events go to whichever transports are attached;
// with none attached (or none with a connected page) they are dropped.
//
// Threads: emit, attach and detach may be called from any thread; Events starts none. An event is
// handed to every sink on the emitter's thread, outside the lock, so a sink may block: the
// WebSocket server only posts the frame to its loop, while the window holds an emitter (a
// terminal's timer thread, a transfer worker) back while too much is not yet in the page.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvane::bridge {

// A transport that can deliver one serialised event frame.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send_event(const std::string& frame) = 0;
};

// The frame of an event; `payload` absent means an event without one.
std::string event_frame(std::string_view name, const Json* payload);

class Events {
 public:
  void emit(std::string_view name);
  // The payload is written straight into the frame: large payloads (terminal output) are not copied.
  void emit(std::string_view name, const Json& payload);

  void attach(std::shared_ptr<EventSink> sink);
  void detach(const EventSink* sink);

 private:
  void deliver(const std::string& frame);

  std::mutex mu_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace kelvane::bridge
