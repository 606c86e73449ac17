#pragma once
// The application object: builds every service in a fixed order when the shell is ready, answers
// the bridge, runs the close protocol and the child windows, and tears everything down in the
// reverse order at exit.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/datadir.h"
#include "catalog/catalog.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "models/records.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "models/settings.h"
#include "store/store.h"
#include "vault/key_protector.h"
#include "monitor/manager.h"
#include "sftp/manager.h"
#include "sessionlog/sessionlog.h"
#include "sshx/pool.h"
#include "term/manager.h"
#include "tunnel/manager.h"
#include "vault/vault.h"

namespace kelvane::app {

struct AppConfig {
  std::string version;
  CommandLine options;
  std::string browserArgsAtEntry;  // the web view arguments as they were after the entry default
  std::string executablePath;      // empty when unknown
  DataDirPlaces places;
  std::string keyFolder;  // where the vault's key protection keeps its secret; empty for the default
};

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once when the shell's window (or browser-mode server) exists.
  void startup(platform::WindowShell* shell);
  // Called once as the process ends; safe when startup stopped early or never ran.
  void shutdown();

  void register_methods(bridge::Registry& registry);
  void register_sftp_methods(bridge::Registry& registry);
  void register_local_methods(bridge::Registry& registry);
  // The catalogue's methods, in catalog_methods.cpp.
  void register_catalog_methods(bridge::Registry& registry);
  void register_term_methods(bridge::Registry& registry);
  void register_tunnel_methods(bridge::Registry& registry);
  void register_monitor_methods(bridge::Registry& registry);
  void register_import_methods(bridge::Registry& registry);

  bridge::Events& events() { return events_; }
  const std::string& data_dir() const { return dataDir_; }

  // The window's close button: true keeps the window open.
  bool on_before_close();

  models::LaunchInfo GetLaunchInfo() const;
  models::AppState GetAppState() const;
  void CloseRequestAck();
  void ConfirmQuit();
  void QuitFromTray();
  Result<void> OpenSettingsWindow(const std::string& tab, const std::string& item);
  bool IsSettingsWindowOpen();
  Result<void> OpenSessionWindow(const std::string& sessionId);

  Result<void> CreateDesktopShortcut();
  Result<int64_t> RemoveDesktopShortcut();
  Result<std::string> SelectDirectoryDialog(const std::string& defaultDir);
  Result<std::string> SelectDirectoryDialogWith(const std::string& title, const std::string& defaultDir);
  Result<std::string> PickLocalFile(const std::string& title);
  Result<std::vector<std::string>> PickLocalFiles(const std::string& title);
  Result<std::vector<std::string>> PickMarkdownFiles(const std::string& title);
  Result<std::string> PickLocalFolder(const std::string& title);
  Result<std::string> ExportTextFile(const std::string& title, const std::string& fileName, const std::string& content);
  Result<std::string> ReadLocalTextFile(const std::string& path, int64_t limit);

  // Settings are merged over the defaults: keys missing from `document` keep their default.
  Result<models::Settings> GetSettings();
  Result<void> SaveSettings(const Json& document);
  Result<std::map<std::string, std::string>> GetUiState();
  Result<void> SaveUiState(const std::map<std::string, std::string>& changes);
  Result<std::string> WorkspaceLoad();
  Result<void> WorkspaceSave(const std::string& text);
  Result<std::string> GetTransferHistory();
  Result<void> SaveTransferHistory(const std::string& text);

  // Host-key questions to the user: asked by a dial, answered by ConfirmHostKey.
  sshx::HostKeyAnswer resolveHostKey(models::HostKeyPrompt prompt);
  void ConfirmHostKey(const std::string& reqId, bool accept, bool remember);
  Result<std::string> TestSession(models::Session session);

  // ---- terminals and session logs (term_methods.cpp) ----
  Result<term::OpenResult> TermOpen(const std::string& sessionId, int64_t cols, int64_t rows);
  Result<term::OpenResult> TermOpenAdhoc(models::Session session, int64_t cols, int64_t rows);
  Result<void> TermWrite(const std::string& id, const std::string& data);
  Result<void> TermResize(const std::string& id, int64_t cols, int64_t rows);
  Result<void> TermSetEncoding(const std::string& id, const std::string& encoding);
  void TermClose(const std::string& id);
  Result<std::vector<models::SessionLogFile>> ListSessionLogs();
  Result<models::SessionLogContent> ReadSessionLog(const std::string& sessionId, const std::string& day);
  Result<void> DeleteSessionLog(const std::string& sessionId, const std::string& day);
  Result<void> ClearSessionLogs(const std::string& sessionId);

  // ---- tunnels (tunnel_methods.cpp) ----
  Result<std::vector<models::TunnelState>> TunnelList();
  Result<models::Tunnel> TunnelSave(models::Tunnel tunnel);
  Result<void> TunnelStart(const std::string& id);
  Result<void> TunnelStop(const std::string& id);
  Result<void> TunnelDelete(const std::string& id);

 private:
  // Logs, prints to standard error and, with a window, shows a message box. The process goes on.
  void fatal_report(const std::string& message);
  // Browser mode draws its dialogs in the page; either way they block the calling thread.
  Result<platform::WindowShell*> dialog_shell();
  Result<std::shared_ptr<platform::ChildProcess>> start_child(const std::vector<std::string>& args);
  // A task that outlives the call that started it, on a thread of its own; one still running at
  // shutdown is waited for there. An error when no thread can be had: the task is then not run.
  Result<void> run_in_background(std::function<void()> task);
  void quit();
  // The store, or an error when startup never opened it.
  Result<store::Store*> need_store();
  Result<sshx::Connector*> need_conns();
  Result<sftp::Manager*> need_sftp();
  Result<monitor::Manager*> need_monitors();
  // Stores the monitor consent mode into the settings record.
  Result<void> storeMonitorPlugin(const std::string& mode);
  Result<std::string> raw_text(const std::string& key);
  Result<catalog::Catalog*> need_catalog();

  // ---- terminals and session logs (term_methods.cpp) ----
  void start_terminals();
  void recordCommand(const std::string& sessionId, const std::string& sessionName, const std::string& command);
  Result<term::Manager*> need_terms();
  Result<sessionlog::Manager*> need_logs();

  // ---- tunnels (tunnel_methods.cpp) ----
  void start_tunnels();
  void auto_start_tunnels();
  Result<tunnel::Manager*> need_tunnels();

  AppConfig config_;
  platform::WindowShell* shell_ = nullptr;  // the shell's context; empty until startup
  bridge::Events events_;
  std::string dataDir_;
  LaunchFields launch_;
  // Set during startup, read-only afterwards; empty when startup stopped before them.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<sshx::Connector> conns_;
  std::unique_ptr<sftp::Manager> sftpMgr_;
  std::unique_ptr<monitor::Manager> monitors_;
  // The catalogue services; built after the pool, gone before it.
  std::unique_ptr<catalog::SessionPool> catalogPool_;
  std::unique_ptr<catalog::Catalog> catalog_;
  std::unique_ptr<term::Manager> terms_;
  std::unique_ptr<sessionlog::Manager> logs_;
  std::unique_ptr<tunnel::Manager> tunMgr_;

  struct HostKeyQuestion {
    std::optional<sshx::HostKeyAnswer> answer;  // under hostKeysMu_
  };
  std::mutex hostKeysMu_;
  std::condition_variable hostKeyAnswered_;
  std::map<std::string, std::shared_ptr<HostKeyQuestion>> pendingHostKeys_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> closeAcked_{false};

  std::mutex settingsMu_;
  std::shared_ptr<platform::ChildProcess> settingsProc_;
  std::mutex sessionMu_;
  std::vector<std::shared_ptr<platform::ChildProcess>> sessionProcs_;

  std::mutex tasksMu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::list<std::thread> tasks_;  // running
  std::thread lastDone_;          // the last to end, joined by the next one or at shutdown
  std::once_flag shutdown_once_;
};

}  // namespace kelvane::app
