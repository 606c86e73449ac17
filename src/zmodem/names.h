#pragma once
// Saving what a peer sends: its file name is outside input.

#include <string>

#include "core/result.h"

namespace kelvane::zmodem {

// A base name safe to create in a folder: no path, no control characters, never empty, never
// hidden (no leading dot), at most 255 bytes (a longer name loses the end of its stem, not its
// extension, and is never cut inside a UTF-8 character).
std::string sanitize_name(std::string name);

// Creates `name` in `dir` without ever replacing anything: "a.txt", then "a (1).txt" up to
// "a (999).txt", the stem shortened where the number would not fit. Symbolic links are not
// followed. Returns the open descriptor and the path.
struct Created {
  int fd = -1;
  std::string path;
};
Result<Created> create_unique(const std::string& dir, const std::string& name);

// $HOME/Downloads, created when missing; the home (or temporary) folder when it cannot be.
std::string default_download_dir();

}  // namespace kelvane::zmodem
