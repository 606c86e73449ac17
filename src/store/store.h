#pragma once
// The store: "sterrow.db" in the data directory, its schema and daily backups, the raw settings
// table, and one operation per catalogue action. Every process of the program opens the file
// itself; within a process all statements run one at a time on one connection, so any method may
// be called from any thread. Sealed secrets pass through as bytes; the store never opens them.
//
// Errors are the database's own text unless a method says otherwise.

#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/records.h"
#include "models/settings.h"

namespace kelvane::store {

namespace sql {
class Db;
}

inline constexpr const char* kDatabaseFile = "sterrow.db";
inline constexpr const char* kBackupFolder = "backup";

// The error of a read that found no row: its message, with ErrorCode::not_found.
inline constexpr const char* kNoRow = "记录不存在";
inline Error no_row() { return Error{kNoRow, ErrorCode::not_found}; }
inline bool is_no_row(const Error& e) { return e.code == ErrorCode::not_found; }

class Store {
 public:
  // Creates the folder, opens the database, brings the schema up to date and makes the daily backup.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Later calls fail with "数据库已关闭".
  Result<void> Close();

  // Runs `body` as one transaction: every operation it calls on this store commits with it, or
  // nothing does when it fails. Other threads' calls wait until it ends.
  Result<void> InTransaction(const std::function<Result<void>()>& body);
  const std::string& dir() const { return dir_; }
  std::string path() const;

  // Copies the database to "backup/sterrow-YYYYMMDD.db" once a local day and keeps the newest 7.
  // Problems are logged, never returned.
  void BackupDaily();

  // Raw settings.
  Result<std::optional<std::string>> GetRawSetting(const std::string& key);
  Result<void> SetRawSetting(const std::string& key, const std::string& value);

  // The stored document merged over DefaultSettings(), after the one-time upgrade steps.
  Result<models::Settings> GetSettings();
  Result<void> SaveSettings(const models::Settings& settings);

  using UiState = std::map<std::string, std::string>;
  Result<UiState> GetUiState();
  // Adds or replaces the given keys; keys are never removed.
  Result<void> SaveUiState(const UiState& changes);

  Result<std::optional<std::string>> LoadVaultKeyBlob();
  // Stores `value` only while the stored blob is still `expected` (nullopt: none stored); false
  // when another process changed it first. Two programs starting on one database keep one key.
  Result<bool> SwapVaultKeyBlob(const std::optional<std::string>& expected, const std::string& value);

  // Session folders. A folder's deletion moves its child folders to its parent and its sessions
  // to the top level.
  Result<std::vector<models::Folder>> ListFolders();
  Result<void> SaveFolder(const models::Folder& folder);
  Result<void> DeleteFolder(const std::string& id);
  // Folder id → "top/.../folder".
  Result<std::map<std::string, std::string>> FolderPathMap();

  // Sessions.
  Result<std::vector<models::Session>> ListSessions();
  Result<models::SessionRec> GetSessionRec(const std::string& id);
  // Fills createdAt/updatedAt and the protocol, port, terminal type and encoding defaults.
  Result<void> SaveSessionRec(const models::SessionRec& rec);
  Result<void> UpdateSessionSysInfo(const std::string& id, const models::SessionSys& sys);
  Result<void> TouchSessionConnected(const std::string& id);
  Result<void> SetSessionFavorite(const std::string& id, bool favorite);
  Result<void> DeleteSession(const std::string& id);
  // Position i gets sort i*10 and the folder; unknown ids are skipped.
  Result<void> ReorderSessions(const std::string& folderId, const std::vector<std::string>& ids);
  // Lower-case "host:port:username:folder path" of every session.
  Result<std::set<std::string>> SessionKeyIndex();

  // Keys.
  Result<std::vector<models::KeyItem>> ListKeys();
  Result<models::KeyRec> GetKeyRec(const std::string& id);
  Result<void> SaveKeyRec(const models::KeyRec& rec);
  Result<void> DeleteKey(const std::string& id);

  // Quick commands.
  Result<std::vector<models::QuickCmd>> ListQuickCmds();
  Result<void> SaveQuickCmd(const models::QuickCmd& cmd);
  Result<void> DeleteQuickCmd(const std::string& id);
  Result<std::vector<models::QuickCmdFolder>> ListQuickCmdFolders();
  Result<void> SaveQuickCmdFolder(const models::QuickCmdFolder& folder);
  Result<void> DeleteQuickCmdFolder(const std::string& id);

  // Notes. Note times are set by the caller.
  Result<std::vector<models::Note>> ListNotes();  // without content
  Result<models::Note> GetNote(const std::string& id);
  Result<void> SaveNote(const models::Note& note);
  Result<void> DeleteNote(const std::string& id);
  Result<std::vector<models::NoteFolder>> ListNoteFolders();
  Result<void> SaveNoteFolder(const models::NoteFolder& folder);
  Result<void> DeleteNoteFolder(const std::string& id);
  // Literal match of the trimmed query in title or content, newest first, at most 200.
  Result<std::vector<models::NoteHit>> SearchNotes(const std::string& query);

  // Command history.
  Result<void> AddHistory(const std::string& sessionId, const std::string& sessionName, const std::string& command);
  // `filter` is a LIKE pattern fragment ("%" and "_" are wildcards); limit <= 0 means 200.
  Result<std::vector<models::HistoryEntry>> ListHistory(const std::string& filter, int64_t limit);
  Result<void> DeleteHistory(int64_t id);
  Result<void> ClearHistory();

  // Known hosts, unique by (host, port, key type).
  Result<std::optional<models::KnownHost>> GetKnownHost(const std::string& host, int64_t port,
                                                        const std::string& keyType);
  Result<std::vector<models::KnownHost>> ListKnownHosts();
  Result<void> UpsertKnownHost(const models::KnownHost& host);
  Result<void> DeleteKnownHost(const std::string& host, int64_t port, const std::string& keyType);

  // Tunnels.
  Result<std::vector<models::Tunnel>> ListTunnels();
  Result<models::Tunnel> GetTunnel(const std::string& id);
  Result<void> SaveTunnel(const models::Tunnel& tunnel);
  Result<void> DeleteTunnel(const std::string& id);

 private:
  Store(std::string dir, std::unique_ptr<sql::Db> db);

  Result<std::optional<std::string>> raw_get(const std::string& key);
  Result<void> raw_set(const std::string& key, const std::string& value);
  Result<void> save_settings_locked(const models::Settings& settings);
  Result<void> delete_folder_in(const char* folders, const char* items, const std::string& id);

  const std::string dir_;
  // The one connection; held for every statement and transaction. Recursive, so a batch run by
  // InTransaction can call the other operations.
  std::recursive_mutex mu_;
  std::unique_ptr<sql::Db> db_;
};

// The snippet of a note search hit: about 96 characters of `content` around the first match of
// `lowered_query`, with "…" where text was cut.
std::string note_snippet(std::string_view content, std::string_view lowered_query);

}  // namespace kelvane::store
