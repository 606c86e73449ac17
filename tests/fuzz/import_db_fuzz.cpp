// XTerminal's database file as a user might hand it over: any bytes. Reading never crashes, never
// runs anything the file asks for, and always removes its private copy.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "importer/importer.h"

using namespace kelvane::importer;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const fs::path file = fs::temp_directory_path() / ("kv-fuzz-xt-" + std::to_string(::getpid()) + ".db");
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes), size);
  auto rows = read_xterminal_rows(file);
  if (rows.ok()) (void)xterminal_items(rows.value());
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
