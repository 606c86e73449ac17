#include "bridge/events.h"

#include <algorithm>

#include "models/codec.h"

namespace kelvane::bridge {

namespace {

// Terminal output and transfer events carry long base64 strings; the general serializer checks them
// byte by byte as UTF-8, which cost more than the rest of the output path. Strings and objects are
// written by the records' text writer; everything else goes through the general serializer.
void append_json(std::string& out, const Json& value) {
  if (value.is_string()) {
    codec::write_text(out, value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      codec::write_text(out, key);
      out += ':';
      append_json(out, item);
    }
    out += '}';
  } else {
    out += codec::dump_tree(value);
  }
}

}  // namespace

std::string event_frame(std::string_view name, const Json* payload) {
  std::string frame = "{\"event\":";
  codec::write_text(frame, name);
  if (payload) {
    frame += ",\"payload\":";
    append_json(frame, *payload);
  }
  frame += '}';
  return frame;
}

void Events::emit(std::string_view name) { deliver(event_frame(name, nullptr)); }

void Events::emit(std::string_view name, const Json& payload) { deliver(event_frame(name, &payload)); }

void Events::attach(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void Events::detach(const EventSink* sink) {
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [&](const auto& s) { return s.get() == sink; });
}

void Events::deliver(const std::string& frame) {
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    if (sinks_.empty()) return;
    sinks = sinks_;
  }
  // Sending happens outside the lock: a sink may take its time.
  for (auto& sink : sinks) sink->send_event(frame);
}

}  // namespace kelvane::bridge
