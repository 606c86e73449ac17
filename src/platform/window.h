#pragma once
// The native window: one GTK window per process holding the web view that shows the front end.

#include <functional>
#include <string>

#include "bridge/assets.h"
#include "bridge/dispatch.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "core/result.h"
#include "platform/platform.h"

namespace kelvane::platform {

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool frameless = true;
  bool file_drop = false;
  bool always_on_top = false;
  bool automation = false;  // let a WebDriver drive the page
  const bridge::Assets* assets = nullptr;
};

struct WindowHooks {
  std::function<void(WindowShell&)> startup;  // once the window exists
  std::function<bool()> before_close;        // true keeps the window open
  std::function<void()> terminate;           // SIGTERM/SIGINT: quit as the user would
  std::function<void()> shutdown;            // after the window closed, before calls drain
};

// True when a display can be opened (initialises GTK on the first call).
bool display_available();

// Shows the window and runs until it has closed and every running call has finished. The
// registry gains the window's own methods (minimise, clipboard, ...) before the page loads.
Result<void> run_window(const WindowOptions& options, const WindowHooks& hooks, bridge::Registry& registry,
                        bridge::Dispatcher& dispatcher, bridge::Events& events);

}  // namespace kelvane::platform
