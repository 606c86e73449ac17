#pragma once
// The window-free half of exporting and reading a local text file.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelvane::platform {

struct FileFilter {
  std::string name;
  std::string pattern;
};

// The proposed name, or "export.txt" when empty.
std::string export_file_name(const std::string& proposed);

// Save-dialog filters chosen by the extension of the proposed file name.
std::vector<FileFilter> export_filters(const std::string& file_name);

// Replaces the file at path (permissions 0644); the old file stays whole when writing fails.
Result<void> write_text_file(const std::string& path, const std::string& content);

// A limit above 0 and at most 64 MiB as is; anything else 1 MiB.
int64_t read_limit(int64_t requested);

// The whole file when it fits in read_limit(limit) bytes; a longer one is refused with a message
// that names the limit, never cut.
Result<std::string> read_local_text_file(const std::string& path, int64_t limit);

// Writes content to a temporary file beside path and renames it over path, so readers see the old
// file or the new one, never a part. The error is the bare cause; callers add their own prefix.
Result<void> replace_file(const std::string& path, std::string_view content, mode_t mode);

}  // namespace kelvane::platform
