// The App's background tasks: a task's thread is joined once it ends, not kept for shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app.h"

using namespace kelvane;
using namespace kelvane::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A window that is never shown: enough for the App to start child windows.
class QuietWindow : public platform::WindowShell {
 public:
  bool has_window() const override { return true; }
  void show_error(const std::string&, const std::string&) override {}
  void request_close() override {}
  void show_window() override {}
  Result<std::string> pick_folder(const std::string&, const std::string&) override { return std::string(); }
  Result<std::string> pick_file(const std::string&) override { return std::string(); }
  Result<std::vector<std::string>> pick_files(const std::string&, const std::vector<platform::FileFilter>&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> save_file(const std::string&, const std::string&, const std::vector<platform::FileFilter>&) override {
    return std::string();
  }
  std::optional<std::vector<std::string>> clipboard_files() override { return std::nullopt; }
  Result<std::string> file_type_icon(const std::string&) override { return Error{"none"}; }
  bool tray_available() const override { return false; }
  void start_tray(std::function<void()>, std::function<void()>) override {}
  void stop_tray() override {}
};

// From /proc/self/status, in KiB.
int64_t status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

}  // namespace

// Every session window has a waiter task. A thread that ended but was never joined keeps its stack
// (8 MiB of address space), so a long-running main window that opened many windows would hold all
// of them until exit.
TEST(AppBackground, EndedTasksDoNotKeepTheirThreads) {
  fs::path root = fs::temp_directory_path() / ("kv-app-bg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  AppConfig config;
  config.version = "test";
  config.options.settings = true;  // not the main window: no tray, tunnels or desktop check
  config.executablePath = "/bin/true";  // each "window" ends at once
  config.places.kelvaneEnv = (root / "data").string();
  config.keyFolder = (root / "keys").string();
  QuietWindow window;
  {
    App app(config);
    app.startup(&window);
    const int64_t threads_before = status_field("Threads");
    const int64_t vm_before = status_field("VmSize");
    constexpr int kWindows = 200;
    for (int i = 0; i < kWindows; ++i) ASSERT_TRUE(app.OpenSessionWindow("s" + std::to_string(i)).ok());
    // Every waiter has ended once the thread count is back where it was.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (status_field("Threads") > threads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_LE(status_field("Threads"), threads_before);
    const int64_t grown_mib = (status_field("VmSize") - vm_before) / 1024;
    // Kept stacks would be 200 × 8 MiB; the C library caches a few freed ones.
    EXPECT_LT(grown_mib, kWindows * 8 / 4) << "MiB of address space kept after the tasks ended";
    app.shutdown();
  }
  fs::remove_all(root);
}
