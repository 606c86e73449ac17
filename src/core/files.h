#pragma once
// Folders that hold user data, and reading files of bounded size.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kelvane {

// Creates `folder` (and any missing parents) unless it is already a folder. The folder itself is
// created 0700 from the start, so there is no moment in which others may enter it; an existing
// folder keeps the mode its owner gave it. The error is the system's cause.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Reads `fd` to its end, but never more than `limit` bytes. The buffer grows with what arrives, so
// a small file costs what it holds whatever the limit. The error is the system's cause.
Result<std::string> read_at_most(int fd, size_t limit);

}  // namespace kelvane
