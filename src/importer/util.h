#pragma once
// Helpers shared by the readers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/strings.h"

namespace kelvane::importer {

namespace fs = std::filesystem;

bool ends_with_nocase(std::string_view s, std::string_view suffix);
bool starts_with_nocase(std::string_view s, std::string_view prefix);
std::vector<std::string_view> split(std::string_view s, char sep);
// The leading decimal digits (after an optional sign); nothing when there are none or too many.
std::optional<int64_t> leading_int(std::string_view s);
// The whole text as a decimal (or, with base 16, hexadecimal) integer.
std::optional<int64_t> whole_int(std::string_view s, int base = 10);
bool valid_port(int64_t p);
using kelvane::valid_utf8;

// The note for sessions left out because they are neither SSH nor Telnet.
std::string skipped_note(int count);

// Windows-1252, its undefined bytes kept as the code points of the same value.
std::string decode_cp1252(std::string_view bytes);
// The note of a Windows-only client when no Windows profile folder is known.
std::string needs_path_note(std::string_view display, std::string_view what);
// "Documents" under the profile, its OneDrive and "OneDrive - Personal"; empty without a profile.
std::vector<fs::path> document_dirs(const std::string& userProfile);

// The file's bytes, or an error for a missing, unreadable or oversized file (over 16 MiB).
Result<std::string> read_bytes(const fs::path& p);
// The file read and decoded by decode_text.
Result<std::string> read_text(const fs::path& p, const char* legacy = "GB18030");
// Every regular file below `root`, sorted by path; unreadable folders are passed over.
std::vector<fs::path> files_below(const fs::path& root);
bool is_dir(const fs::path& p);
bool is_file(const fs::path& p);
bool exists(const fs::path& p);
// The folder of `file` relative to `root` with "/" separators; empty for the root itself or
// when no relative path can be formed.
std::string relative_folder(const fs::path& file, const fs::path& root);

}  // namespace kelvane::importer
