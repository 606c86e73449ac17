#include "app/window_mode.h"

#include <cstdio>

#include "bridge/assets.h"
#include "bridge/dispatch.h"

namespace kelvane::app {

platform::WindowOptions window_options_for(const CommandLine& options) {
  platform::WindowOptions w;
  w.title = "Kelvane 岚";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1080;
  w.min_height = 680;
  w.frameless = true;
  w.file_drop = true;
  // No window stays above the others, the settings window neither: there it hid the main window.
  w.always_on_top = false;
  if (options.settings) {
    w.title = "设置 · Kelvane 岚";
    w.width = 1000;
    w.height = 760;
    w.min_width = 760;
    w.min_height = 520;
    w.file_drop = false;
  }
  if (!options.openSession.empty()) {
    w.title = "会话 · Kelvane 岚";
    w.width = 1100;
    w.height = 720;
    w.min_width = 640;
    w.min_height = 420;
  }
  w.automation = options.automation;
  return w;
}

int run_window_mode(App& app, const CommandLine& options) {
  platform::WindowOptions window = window_options_for(options);
  window.assets = &bridge::Assets::embedded();
  bridge::Registry registry;
  app.register_methods(registry);
  bridge::Dispatcher dispatcher(registry);
  platform::WindowHooks hooks;
  hooks.startup = [&app](platform::WindowShell& shell) { app.startup(&shell); };
  hooks.before_close = [&app] { return app.on_before_close(); };
  hooks.terminate = [&app] { app.ConfirmQuit(); };
  hooks.shutdown = [&app] { app.shutdown(); };
  auto ran = platform::run_window(window, hooks, registry, dispatcher, app.events());
  if (!ran.ok()) {
    std::fprintf(stderr, "Error: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kelvane::app
