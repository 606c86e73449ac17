#pragma once
// Remote files edited in an external program: the file is copied to a private working copy under
// the data folder ("editor/<view id>/<remote path>"), the editor is started on it, and a poller
// per watched copy writes every save back to the server ("sftp:filePushed"). The watches live in
// the SFTP Manager; this header has the parts that need no server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "models/records.h"

namespace kelvane::sftp {

// One watched working copy. lastMod (nanoseconds since the epoch; 0 when unknown) is the copy's
// modification time at the last download or upload; after the watch is stored only its poller
// touches it. `stamp` is the server's file as last downloaded or uploaded, read and changed under
// the Manager's mutex.
struct EditorWatch {
  std::string viewId, remote, local;
  int64_t lastMod = 0;
  models::FileStamp stamp;
};

std::string watch_key(const std::string& viewId, const std::string& remote);

// "<dataDir>/editor/<viewId>", or nothing when the id is not the canonical form view ids have:
// any other text could name a folder outside "editor".
std::optional<std::string> view_editor_folder(const std::string& dataDir, const std::string& viewId);

// The working copy of `remote` inside the view's folder: the cleaned remote path's elements, each
// empty, "." or ".." element as "_", and : * ? " < > | % (and NUL) in names as "%" and two hex
// digits, so that two remote names never share a copy.
std::string working_copy_path(const std::string& viewFolder, const std::string& remote);

// The editor to start, program first, for the `editorPath` setting: split at white space; when it
// is empty (or the stored default "notepad", which no Linux desktop has), $VISUAL, then $EDITOR.
// Empty: open the file with the desktop's default application. The working copy is appended by
// the caller.
std::vector<std::string> editor_command(const std::string& editorPath, const char* visual, const char* editor);

// Start-up clean-up of working copies a crashed run left: removes every view folder under
// "<dataDir>/editor" whose own modification time is more than 24 hours old. Only folders named
// like view ids are touched; errors are ignored.
void sweep_editor_temp(const std::string& dataDir);

}  // namespace kelvane::sftp
