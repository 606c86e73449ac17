#pragma once
// A blocking WebSocket client for tests, on its own GLib context.

#include <libsoup/soup.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace kelvane::testing {

class WsClient {
 public:
  WsClient() : context_(g_main_context_new()) {
    // libsoup ties a session to the thread-default context at creation, so the context must be
    // pushed before the session is made.
    Scope scope(context_);
    session_ = soup_session_new();
  }
  ~WsClient() {
    {
      Scope scope(context_);
      if (conn_) {
        // Close may only be started from the open state; if the peer has already begun closing,
        // just wait for it to finish.
        if (soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        pump_until([&] { return soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_CLOSED; },
                   std::chrono::seconds(2));
        g_object_unref(conn_);
      }
      g_object_unref(session_);
      // Dispatches whatever is already pending, without blocking, so late callbacks run while the
      // context still exists.
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    g_main_context_unref(context_);
  }

  // Connects; on failure returns the HTTP status the server answered (0 when none).
  std::optional<unsigned> connect(const std::string& url, const std::string& origin) {
    Scope scope(context_);
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    soup_session_websocket_connect_async(
        session_, msg, origin.empty() ? nullptr : origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto* client = static_cast<WsClient*>(self);
          GError* error = nullptr;
          client->conn_ = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
          g_clear_error(&error);
          // Set on failure too, so a refused handshake ends the wait at once instead of using up
          // the 10 seconds.
          client->connect_done_ = true;
        },
        this);
    pump_until([&] { return connect_done_; }, std::chrono::seconds(10));
    unsigned status = soup_message_get_status(msg);
    g_object_unref(msg);
    if (!conn_) return status;
    // Raises the limit to 64 MiB; libsoup's default is 128 KiB, and a larger message would close
    // the connection.
    soup_websocket_connection_set_max_incoming_payload_size(conn_, 64 * 1024 * 1024);
    g_signal_connect(conn_, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer self) {
                       gsize size = 0;
                       const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
                       // Copies the bytes, since the message belongs to the signal emission. The
                       // frame type is ignored, so text and binary frames queue alike.
                       static_cast<WsClient*>(self)->frames_.emplace_back(data, size);
                     }),
                     this);
    return std::nullopt;
  }

  void send(const Json& frame) { send_text(frame.dump()); }
  void send_text(const std::string& text) {
    Scope scope(context_);
    soup_websocket_connection_send_text(conn_, text.c_str());
  }

  // Next frame, or a null JSON when none arrives in time.
  Json next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pump_until([&] { return !frames_.empty(); }, wait);
    if (frames_.empty()) return Json();
    Json frame = Json::parse(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Next frame as it came, or "" when none arrives in time.
  std::string next_text(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pump_until([&] { return !frames_.empty(); }, wait);
    if (frames_.empty()) return "";
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Sends a call and waits for the answer with its id, keeping other frames for later.
  Json call(int64_t id, const std::string& method, const Json& args) {
    send(Json{{"id", id}, {"method", method}, {"args", args}});
    // A program that died or hangs sends nothing more: the deadline still ends the wait.
    Json answer;
    pump_until(
        [&] {
          for (auto it = frames_.begin(); it != frames_.end(); ++it) {
            Json frame = Json::parse(*it);
            if (frame.contains("id") && frame["id"] == id) {
              frames_.erase(it);
              answer = std::move(frame);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10));
    return answer;
  }

  // The first frame, kept or arriving within `wait`, that `match` accepts; null JSON when none does.
  Json take(const std::function<bool(const Json&)>& match,
            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Scope scope(context_);
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        Json frame = Json::parse(*it);
        if (match(frame)) {
          frames_.erase(it);
          return frame;
        }
      }
      // Checked after the scan, so kept frames are examined even with a zero wait. With 120 ms,
      // scans fall at about 0, 50, 100 and 150 ms, and the last one gives up.
      if (std::chrono::steady_clock::now() >= deadline) return Json();
      pump_until([&] { return false; }, std::chrono::milliseconds(50));
    }
  }

  // A close by the peer shows up here only after the context has been iterated.
  bool open() const { return conn_ && soup_websocket_connection_get_state(conn_) == SOUP_WEBSOCKET_STATE_OPEN; }

  template <class Pred>
  void pump_until(Pred pred, std::chrono::milliseconds wait) {
    Scope scope(context_);
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The predicate is tested before the clock, so a condition that already holds returns without
    // dispatching anything.
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // Wake at least every 20 ms so the deadline is honoured.
      GSource* timer = g_timeout_source_new(20);
      g_source_set_callback(timer, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      // Another event may have ended the iteration first; destroying the timer keeps unfired ones
      // from piling up on the context.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
  }

 private:
  // Several clients live on one thread: each runs its work on its own context.
  struct Scope {
    // Pushes nest like a stack, so a method holding a Scope can call pump_until, which opens its
    // own.
    explicit Scope(GMainContext* c) : context(c) { g_main_context_push_thread_default(c); }
    ~Scope() { g_main_context_pop_thread_default(context); }
    GMainContext* context;
  };

  GMainContext* context_;
  SoupSession* session_ = nullptr;
  // Owned reference; null until connect() succeeds.
  SoupWebsocketConnection* conn_ = nullptr;
  bool connect_done_ = false;
  std::deque<std::string> frames_;
};

// GET over plain HTTP; answers status and body.
inline std::pair<unsigned, std::string> http_get(const std::string& url) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  GBytes* body = soup_session_send_and_read(session, msg, nullptr, nullptr);
  unsigned status = soup_message_get_status(msg);
  std::string text;
  // No body means the request itself failed; an HTTP error such as 404 still returns its status
  // and body.
  if (body) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // GLib may give a null pointer for empty data, which assign must not receive.
    text.assign(data ? data : "", size);
    g_bytes_unref(body);
  }
  g_object_unref(msg);
  g_object_unref(session);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return {status, text};
}

}  // namespace kelvane::testing
