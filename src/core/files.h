#pragma once
// Folders that hold user data.

#include <filesystem>

#include "core/result.h"

namespace kelvane {

// Creates `folder` (and any missing parents) unless it is already a folder. The folder itself is
// created 0700 from the start, so there is no moment in which others may enter it; an existing
// folder keeps the mode its owner gave it. The error is the system's cause.
Result<void> make_private_folder(const std::filesystem::path& folder);

}  // namespace kelvane
