// The pointer nudge before a native dialog, on an X server of the test's own.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/process.h"
#include "platform/pointer.h"
#include "integration/wait_until.h"

namespace fs = std::filesystem;
namespace fx = kelvane::fixtures;
using namespace std::chrono_literals;

namespace {

struct Xvfb {
  std::unique_ptr<fx::ServerProcess> server;
  std::string display;

  Xvfb(const fs::path& dir) {
    for (int n = 140; n < 180 && display.empty(); ++n) {
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (fs::exists(socket) || fs::exists(lock)) continue;
      server = std::make_unique<fx::ServerProcess>(
          "Xvfb", std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
          dir / "xvfb.log");
      // Another test may have taken the same display a moment ago: the lock names the server that won.
      auto ours = [&] {
        int pid = 0;
        return std::ifstream(lock) >> pid && pid == server->pid() && fs::exists(socket);
      };
      kelvane::testing::wait_until([&] { return !server->running() || ours(); });
      if (server->running() && ours()) display = ":" + std::to_string(n);
    }
  }
};

std::vector<std::pair<int, int>>* g_moves = nullptr;

void record(GdkEvent* event, gpointer) {
  if (event->type == GDK_MOTION_NOTIFY && g_moves) {
    g_moves->emplace_back(static_cast<int>(event->motion.x_root), static_cast<int>(event->motion.y_root));
  }
}

// Dispatches the display's events until `done` holds or the time is up; answers `done()`.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = 20s) {
  return kelvane::testing::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      limit, 10ms);
}

}  // namespace

// The pointer goes one pixel to the right and comes back where it was.
TEST(PointerNudge, MovesOnePixelRightAndBack) {
  fs::path dir = fx::make_temp_dir("kv-pointer");
  Xvfb x(dir);
  ASSERT_FALSE(x.display.empty()) << "no X display could be started";
  gdk_set_allowed_backends("x11");
  GdkDisplay* display = gdk_display_open(x.display.c_str());
  ASSERT_NE(display, nullptr);
  gdk_display_manager_set_default_display(gdk_display_manager_get(), display);

  GdkWindowAttr attr{};
  attr.x = 0;
  attr.y = 0;
  attr.width = 800;
  attr.height = 600;
  attr.wclass = GDK_INPUT_OUTPUT;
  attr.window_type = GDK_WINDOW_TEMP;
  attr.event_mask = GDK_POINTER_MOTION_MASK;
  GdkWindow* window = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), &attr,
                                     GDK_WA_X | GDK_WA_Y);
  std::vector<std::pair<int, int>> moves;
  g_moves = &moves;
  gdk_event_handler_set(record, nullptr, nullptr);
  gdk_window_set_event_compression(window, FALSE);  // every step of the move is wanted
  gdk_window_show(window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), 200, 150);
  auto at_start = [&] { return !moves.empty() && moves.back() == std::pair{200, 150}; };
  ASSERT_TRUE(pump_until(at_start)) << "the window never saw the pointer arrive";
  moves.clear();

  kelvane::platform::nudge_pointer_for_dialog();
  pump_until([&] { return moves.size() >= 2; });
  pump_until([] { return false; }, 300ms);  // and no further move comes
  int x_now = 0, y_now = 0;
  gdk_device_get_position(pointer, nullptr, &x_now, &y_now);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{201, 150}, {200, 150}}), moves);
  EXPECT_EQ(x_now, 200);
  EXPECT_EQ(y_now, 150);

  gdk_event_handler_set(nullptr, nullptr, nullptr);
  g_moves = nullptr;
  gdk_window_destroy(window);
  gdk_display_close(display);
  x.server->stop();
  fs::remove_all(dir);
}
