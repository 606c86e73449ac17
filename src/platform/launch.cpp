#include "platform/launch.h"

#include <gio/gio.h>

namespace kelvane::platform {
namespace {

Error take_error(GError*& error, const char* fallback) {
  std::string cause = error ? error->message : fallback;
  g_clear_error(&error);
  return Error{cause};
}

}  // namespace

Result<void> start_detached(const std::vector<std::string>& argv, const std::string& work_dir) {
  if (argv.empty() || argv[0].empty()) return Error{"没有要启动的程序"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice: the program is handed to init at once and
  // the intermediate process is reaped here. Descriptors other than 0-2 are not inherited.
  GError* error = nullptr;
  if (!g_spawn_async(work_dir.empty() ? nullptr : work_dir.c_str(), args.data(), nullptr, G_SPAWN_SEARCH_PATH,
                     nullptr, nullptr, nullptr, &error))
    return take_error(error, "启动失败");
  return success();
}

Result<void> open_with_default_app(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return take_error(error, "路径无效");
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return take_error(error, "没有关联的程序");
  return success();
}

}  // namespace kelvane::platform
