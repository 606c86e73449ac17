#pragma once
// Readers of other SSH clients' saved connections, and the steps that turn what they found into
// saved sessions. Readers only read: they never write to the files they are given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "models/records.h"

namespace kelvane::catalog {
class Catalog;
}
namespace kelvane::store {
class Store;
}

namespace kelvane::importer {

using models::ImportResult;
using models::ImportSession;

// Where the readers look when no path is given. The Windows folders are set only when a Windows
// profile is known (for example a mounted drive named by USERPROFILE); without one the readers of
// Windows-only clients need an explicit path.
struct Places {
  std::string home;          // empty: unknown
  std::string userProfile;   // the Windows profile folder, empty when none
  std::string appData;       // Roaming application data
  std::string localAppData;  // Local application data
};

// From HOME, USERPROFILE, APPDATA and LOCALAPPDATA; the last two default to the profile's own.
Places places_from_environment();

// "all" or one source key; `path` empty means the usual places.
Result<ImportResult> Inspect(const std::string& source, const std::string& path, const Places& places);

// The display name of a source key, empty for an unknown one.
std::string source_name(std::string_view key);

// Drops items whose lower-case "host:port:user:group" was seen before; order is kept.
std::vector<ImportSession> dedupe(std::vector<ImportSession> items);

// ---- readers (each returns a result with its own source key)
Result<ImportResult> scan_ssh_config(const std::string& path, const Places& places);
Result<ImportResult> scan_putty(const std::string& path, const Places& places);
Result<ImportResult> scan_xshell(const std::string& path, const Places& places);
Result<ImportResult> scan_securecrt(const std::string& path, const Places& places);
Result<ImportResult> scan_mobaxterm(const std::string& path, const Places& places);
Result<ImportResult> scan_finalshell(const std::string& path, const Places& places);
Result<ImportResult> scan_xterminal(const std::string& path, const Places& places);

// ---- parsers of one file's text, for the readers and the fuzz targets
void parse_ssh_config(std::string_view text, ImportResult& out);

// One PuTTY session: its stored values by name, as the Unix store or a .reg export holds them.
struct PuttyValue {
  std::string text;
  std::optional<int64_t> number;  // a DWORD value
};
struct PuttySession {
  std::string escapedName;
  std::vector<std::pair<std::string, PuttyValue>> values;
};
// Sessions of a registry export ("REGEDIT4" or version 5.00), already decoded to UTF-8.
Result<std::vector<PuttySession>> parse_putty_reg(std::string_view text);
// One file of PuTTY's Unix session store.
PuttySession parse_putty_unix_file(std::string escapedName, std::string_view text);
// Adds the SSH and Telnet sessions to `out`; counts the others in `skipped` and .ppk keys in `ppk`.
void putty_sessions_to_items(const std::vector<PuttySession>& sessions, ImportResult& out, int& skipped, int& ppk);
// Percent-escaped bytes ("+" a blank); invalid UTF-8 is read as GB18030. Empty when malformed.
std::string putty_session_name(std::string_view escaped);

struct Parsed {
  std::optional<ImportSession> item;
  bool password = false;  // a stored password was seen (never imported)
  std::string otherProtocol;  // set when the session is not SSH and was left out
};
Parsed parse_xsh(std::string_view text, const std::filesystem::path& file, const std::filesystem::path& root);
Parsed parse_securecrt_ini(std::string_view text, const std::filesystem::path& file,
                           const std::filesystem::path& root);
std::string scrt_key_path(std::string_view value);
// Returns how many bookmarks were left out because they are not SSH.
int parse_moba_bookmarks(std::string_view text, ImportResult& out);
Parsed parse_moba_session(std::string_view key, std::string_view value);
std::string moba_unescape(std::string_view text);
Parsed parse_finalshell_json(std::string_view bytes);

// XTerminal: rows of its local store table.
struct XtRow {
  std::string key, payload;
};
Result<std::vector<XtRow>> read_xterminal_rows(const std::filesystem::path& db);
ImportResult xterminal_items(const std::vector<XtRow>& rows);
bool xt_newer(const std::string& a, const std::string& b);
std::string xt_clean_note(const std::string& note, const std::string& password, const std::string& host,
                          int64_t port, const std::string& username);

// ---- text
// By byte-order mark (UTF-8, UTF-16LE, UTF-16BE); without one, valid UTF-8 is kept and anything
// else is read in `legacy` (an iconv name). Bytes that do not convert become U+FFFD.
std::string decode_text(std::string_view bytes, const char* legacy = "GB18030");

// ---- applying
struct ApplyRequest {
  std::string source;
  std::vector<ImportSession> items;
  std::string folderId;
  std::string newFolderName;
  bool skipExisting = false;
};
Result<models::ImportApplyResult> apply(store::Store& store, catalog::Catalog& catalog, const ApplyRequest& req);
Result<models::ImportApplyResult> batch_import(store::Store& store, catalog::Catalog& catalog,
                                               const std::string& folderId,
                                               const std::vector<models::BatchImportRow>& rows, bool skipExisting);

Result<std::string> ensure_folder(store::Store& store, catalog::Catalog& catalog, const std::string& parentId,
                                  const std::string& name);
Result<std::string> ensure_folder_path(store::Store& store, catalog::Catalog& catalog, const std::string& rootId,
                                       const std::vector<std::string>& names);
std::string join_group_path(std::string_view base, std::string_view group);

}  // namespace kelvane::importer
