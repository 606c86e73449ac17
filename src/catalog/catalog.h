#pragma once
// The catalogue services: sessions and their folders, stored keys, known
// hosts, command history, quick commands with their text expansion, and notes with their Markdown
// export and import. Input is validated here, secrets are sealed with the vault before they reach
// the store, and a changed or deleted session drops its pooled connection and remembered password.
//
// Every method may run on any bridge thread: the store serialises the database, the pool has its
// own lock, and the catalogue itself keeps no state but its clock.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/records.h"
#include "store/store.h"
#include "vault/vault.h"

namespace kelvane::sshx {
class Connector;
}

namespace kelvane::catalog {

// What the catalogue uses of the connection pool.
class SessionPool {
 public:
  virtual ~SessionPool() = default;
  virtual void CloseSession(const std::string& sessionId) = 0;
  virtual void SetSecret(const std::string& sessionId, const std::string& password) = 0;
  virtual void ClearSecret(const std::string& sessionId) = 0;
  virtual std::optional<std::string> PeekSecret(const std::string& sessionId) = 0;
};

// The program's pool behind that interface; `connector` must outlive the answer.
std::unique_ptr<SessionPool> pool_of(sshx::Connector& connector);

// The built-in quick commands: seeded and upgraded once per database, at every start right after
// the store opens. Never fails: a step that cannot save something goes on without it.
void seed_quick_cmds_once(store::Store& store);

struct ImportMerge;

class Catalog {
 public:
  // `quickCmdsChanged` emits "quickcmds:changed".
  Catalog(store::Store& store, vault::Vault& vault, SessionPool& pool, std::function<void()> quickCmdsChanged);

  // Unix seconds now; tests fix it.
  void set_clock(std::function<std::time_t()> now) { now_ = std::move(now); }

  // ---- sessions and folders
  Result<models::SessionListResult> ListSessions();
  Result<models::Session> GetSessionDetail(const std::string& id);
  Result<models::Session> SaveSession(models::Session session);
  Result<void> DeleteSession(const std::string& id);
  Result<void> SetSessionFavorite(const std::string& id, bool favorite);
  Result<void> ReorderSessions(const std::string& folderId, const std::vector<std::string>& ids);
  Result<std::string> SessionPassword(const std::string& id);
  Result<void> SetSessionPassword(const std::string& id, const std::string& password);
  void ClearSessionPassword(const std::string& id);
  Result<models::Folder> SaveFolder(models::Folder folder);
  Result<void> DeleteFolder(const std::string& id);

  // ---- keys, known hosts, history
  Result<std::vector<models::KeyItem>> ListKeys();
  Result<models::KeyItem> GetKeyDetail(const std::string& id);
  Result<models::KeyItem> SaveKey(models::KeyItem item, const std::string& passphrase);
  Result<models::KeyItem> GenerateKey(const std::string& name, const std::string& keyType,
                                      const std::string& passphrase);
  Result<void> DeleteKey(const std::string& id);
  Result<std::vector<models::KnownHost>> ListKnownHosts();
  Result<void> DeleteKnownHost(const std::string& host, int64_t port, const std::string& keyType);
  Result<std::vector<models::HistoryEntry>> ListHistory(const std::string& filter, int64_t limit);
  Result<void> DeleteHistory(int64_t id);
  Result<void> ClearHistory();

  // ---- quick commands
  Result<std::vector<models::QuickCmd>> ListQuickCmds();
  Result<models::QuickCmd> SaveQuickCmd(models::QuickCmd cmd);
  Result<void> DeleteQuickCmd(const std::string& id);
  Result<std::vector<models::QuickCmdFolder>> ListQuickCmdFolders();
  Result<models::QuickCmdFolder> SaveQuickCmdFolder(models::QuickCmdFolder folder);
  Result<void> DeleteQuickCmdFolder(const std::string& id);
  Result<std::string> ExpandQuickText(const std::string& sessionId, const std::string& text);

  // ---- notes
  Result<models::NoteListResult> ListNotes();
  Result<models::Note> GetNote(const std::string& id);
  Result<models::Note> SaveNote(models::Note note);
  Result<void> DeleteNote(const std::string& id);
  Result<models::NoteFolder> SaveNoteFolder(models::NoteFolder folder);
  Result<void> DeleteNoteFolder(const std::string& id);
  Result<std::vector<models::NoteHit>> SearchNotes(const std::string& query);
  Result<models::NoteExportResult> ExportNotesMarkdown(const std::string& dir);
  Result<models::NoteImportResult> ImportNotesMarkdownFolder(const std::string& dir);
  Result<models::NoteImportResult> ImportNotesMarkdownFiles(const std::vector<std::string>& paths);

  // ---- the session backup file and the credential package (backup.cpp) ----
  Result<std::string> SessionsBackupJSON();
  Result<models::SessionsImportResult> ImportSessionsJSON(const std::string& text);
  Result<std::string> ExportCredentialsPackage(const std::string& passphrase);
  // Both imports run as one transaction: on failure the catalogue and the pool are left as they
  // were. An entry that cannot be stored (no host, a port outside 1-65535) is skipped and named in
  // the result; the rest is imported.
  Result<models::CredentialsImportResult> ImportCredentialsPackage(const std::string& content,
                                                                   const std::string& passphrase);

 private:
  // When an empty secret field keeps the existing record's sealed secret: an edit always keeps it;
  // an import only while the record still logs in where and as it did (else it is dropped).
  enum class Keep { Always, SameLogin };
  struct Stored {
    models::Session session;
    bool secretsDropped = false;  // a stored secret was dropped, not kept
  };
  // Validates, fills the defaults, seals and stores; the pool is left alone (see `retire`).
  Result<Stored> store_session(models::Session s, Keep keep);
  // The sessions of an import file (backup.cpp); `what` names them in errors ("会话", "连接").
  Result<void> merge_sessions(ImportMerge& merge, const std::vector<models::Session>& sessions, bool withSecrets,
                              const char* what);
  // A saved or deleted session's pooled connection and remembered password no longer apply.
  void retire(const std::string& sessionId);

  // The stored password of a saved session for "${{password}}" (not the in-memory cache).
  Result<std::string> stored_password_for_expansion(const std::string& sessionId);
  // Seals `text`, or keeps `stored` when there is a stored record and `text` is empty.
  Result<std::string> seal_or_keep(const std::string& text, const std::optional<std::string>& stored);

  store::Store& store_;
  vault::Vault& vault_;
  SessionPool& pool_;
  std::function<void()> quickCmdsChanged_;
  std::function<std::time_t()> now_;
};

// Sessions are the same server when host, port and user agree, in any letter case: the lower-cased
// "host:port:user".
std::string session_match_key(const models::Session& s);

// Six (or `n`) digits, each drawn uniformly from the system's cryptographic random source; a digit
// whose draw fails is "0".
std::string random_digits(size_t n);

}  // namespace kelvane::catalog
