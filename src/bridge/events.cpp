#include "bridge/events.h"

#include <algorithm>

namespace kelvane::bridge {

namespace {

// True when the text can stand between quotes as it is.
bool needs_no_escaping(const std::string& text) {
  unsigned char bad = 0;
  for (unsigned char c : text) bad |= static_cast<unsigned char>((c < 0x20) | (c == '"') | (c == '\\') | (c >= 0x80));
  return bad == 0;
}

// Terminal output and transfer events carry long base64 strings; the general serializer checks them
// byte by byte as UTF-8, which cost more than the rest of the output path. Plain strings are copied
// as they are; everything else goes through the general serializer.
void append_json(std::string& out, const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (needs_no_escaping(text)) {
      out += '"';
      out += text;
      out += '"';
      return;
    }
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_json(out, Json(key));
      out += ':';
      append_json(out, item);
    }
    out += '}';
    return;
  }
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string event_frame(std::string_view name, const Json* payload) {
  std::string frame = "{\"event\":";
  append_json(frame, Json(name));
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
