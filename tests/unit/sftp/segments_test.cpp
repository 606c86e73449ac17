#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sftp/transfer.h"

using namespace kelvane::sftp;
namespace fs = std::filesystem;

namespace {
constexpr int64_t kMiB = 1024 * 1024;
}

TEST(Segments, SplitsCoverTheRangeContiguously) {
  struct Case {
    int64_t from, size;
    size_t count;
  } cases[] = {
      {0, 23 * kMiB + 12345, 8},  // 3 MiB shares, the last one short
      {0, 512 * kMiB, 10},
      {5 * kMiB + 3, 9 * kMiB, 4},
      {0, 100, 1},  // never slivers under a megabyte
      {7, 7, 1},    // nothing left: one empty segment
  };
  for (const auto& c : cases) {
    auto parts = split_segments(c.from, c.size, 10);
    ASSERT_EQ(parts.size(), c.count) << c.size;
    int64_t at = c.from;
    for (const auto& s : parts) {
      EXPECT_EQ(s.start, at);
      EXPECT_EQ(s.done, s.start);
      EXPECT_LE(s.start, s.end);
      at = s.end;
    }
    EXPECT_EQ(at, c.size);
  }
}

TEST(Segments, RecordsRoundTripAndAnythingElseIsNoRecord) {
  fs::path dir = fs::temp_directory_path() / ("kv-parts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "f.kvpart").string();
  PartRecord record{10 * kMiB, 1700000000, {{0, 4 * kMiB, kMiB}, {4 * kMiB, 10 * kMiB, 10 * kMiB}}, {}};
  for (const PartFile& file : {PartFile{}, PartFile{".a b\nc.kvpart", 2049, 1ull << 40}}) {
    record.file = file;
    ASSERT_TRUE(save_part(path, record).ok());
    auto back = load_part(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, record.size);
    EXPECT_EQ(back->mtime, record.mtime);
    ASSERT_EQ(back->segments.size(), 2u);
    EXPECT_EQ(back->segments[1].start, 4 * kMiB);
    EXPECT_EQ(back->confirmed(), kMiB + 6 * kMiB);
    EXPECT_EQ(back->file.name, file.name);
    EXPECT_EQ(back->file.dev, file.dev);
    EXPECT_EQ(back->file.ino, file.ino);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }

  const char* bad[] = {
      "",
      "something else\n10 0\n0 10 5\n",
      "kvpart 1\n10 0\n",                    // no segments
      "kvpart 1\n10 0\n1 10 5\n",            // not from the start
      "kvpart 1\n10 0\n0 4 4\n5 10 5\n",     // a gap
      "kvpart 1\n10 0\n0 10 11\n",           // done past the end
      "kvpart 1\n10 0\n0 8 8\n",             // short of the size
      "kvpart 1\n10 0\n0 10 5\njunk\n",
      "kvpart 1\n10 0\n0 10 4 x\n",
      "kvpart 1\n10 0\nfile 1 2 2f61\n0 10 5\n",  // a name that is a path
      "kvpart 1\n10 0\nfile 1 2 2e2e\n0 10 5\n",
      "kvpart 1\n10 0\nfile 1 2 6\n0 10 5\n",
      "kvpart 1\n10 0\nfile 1 2 zz\n0 10 5\n",
      "kvpart 1\n10 0\nfile 1 2\n",
  };
  for (const char* text : bad) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(load_part(path)) << text;
  }
  EXPECT_FALSE(load_part((dir / "missing").string()));
  fs::remove_all(dir);
}
