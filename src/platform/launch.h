#pragma once
// Programs started for the user and left to run on their own: an external editor, the desktop's
// default application for a file. No shell is involved and nothing waits for them.

#include <string>
#include <vector>

#include "core/result.h"

namespace kelvane::platform {

// Starts argv[0] (looked up on PATH when it has no folder part) with the rest as arguments, in
// `work_dir` (empty: this process's). Returns once it runs; it is not our child afterwards, so it
// leaves no zombie and is not killed when this program ends. The error is the system's reason.
Result<void> start_detached(const std::vector<std::string>& argv, const std::string& work_dir);

// Opens the file at `path` with the application the desktop associates with its type.
Result<void> open_with_default_app(const std::string& path);

}  // namespace kelvane::platform
