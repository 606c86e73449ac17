#pragma once
// Local files: folders that hold user data, reading files of bounded size, describing modes.

#include <cstddef>
#include <cstdint>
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

// Opens a local file for reading without ever waiting in open() (a named pipe would wait for a
// writer); anything but a regular file is refused with "不是普通文件".
Result<int> open_regular_file(const std::string& path);

// "drwxr-xr-x", "Lrwxrwxrwx", ... from the full mode bits.
std::string mode_text(uint32_t mode);

}  // namespace kelvane
