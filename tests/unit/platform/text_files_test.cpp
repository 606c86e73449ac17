#include "platform/text_files.h"

#include "../peak_memory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kelvane::platform;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-textfiles-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST(ExportFilters, ChosenByLowerCasedExtensionOfTheFileName) {
  const std::vector<FileFilter> text{{"文本文件 (*.txt;*.log)", "*.txt;*.log"}, {"所有文件 (*.*)", "*.*"}};
  const std::vector<FileFilter> json{{"JSON 文件 (*.json)", "*.json"}, {"所有文件 (*.*)", "*.*"}};
  const std::vector<FileFilter> markdown{{"Markdown 文件 (*.md)", "*.md"}, {"所有文件 (*.*)", "*.*"}};
  const std::vector<FileFilter> all{{"所有文件 (*.*)", "*.*"}};
  struct Case {
    std::string proposed;
    std::vector<FileFilter> filters;
  } cases[] = {
      {"", text},  // becomes export.txt
      {"session.LOG", text},
      {"hosts.json", json},
      {"NOTES.MD", markdown},
      {"table.csv", all},
      {"a.b/c", all},
      {"a.md/notes", all},
      {"archive.tar.json", json},
      {"no-extension", all},
  };
  for (const auto& c : cases) {
    std::vector<FileFilter> got = export_filters(export_file_name(c.proposed));
    ASSERT_EQ(got.size(), c.filters.size()) << c.proposed;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.filters[i].name) << c.proposed;
      EXPECT_EQ(got[i].pattern, c.filters[i].pattern) << c.proposed;
    }
  }
  EXPECT_EQ(export_file_name(""), "export.txt");
  EXPECT_EQ(export_file_name("x.md"), "x.md");
}

TEST(ReadLimit, OutOfRangeMeansOneMebibyte) {
  struct Case {
    int64_t requested, limit;
  } cases[] = {
      {64 * 1048576, 64 * 1048576}, {64 * 1048576 + 1, 1048576}, {0, 1048576}, {4194305, 4194305},
      {-1, 1048576},                {-4194304, 1048576},         {1, 1},       {1000, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(read_limit(c.requested), c.limit) << c.requested;
}

// A file that does not fit is refused with the limit named, never cut: a backup read short would
// later be reported as some other fault.
TEST_F(TextFiles, ReadingRefusesAFileLongerThanTheLimit) {
  std::string content(4194304 + 100, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir_ / "big.txt", std::ios::binary) << content;
  struct Case {
    int64_t requested;
    const char* refused;  // the message, or null when the whole file comes back
  } cases[] = {{16 * 1048576, nullptr},
               {0, "文件超过 1 MiB 的读取上限，未读取"},
               {4194304, "文件超过 4 MiB 的读取上限，未读取"},
               {5, "文件超过 5 字节 的读取上限，未读取"},
               {static_cast<int64_t>(content.size()), nullptr}};
  for (const auto& c : cases) {
    auto text = read_local_text_file((dir_ / "big.txt").string(), c.requested);
    if (c.refused) {
      ASSERT_FALSE(text.ok()) << c.requested;
      EXPECT_EQ(text.error().message, c.refused);
    } else {
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_EQ(*text, content) << c.requested;
    }
  }
  std::ofstream(dir_ / "small.txt") << "short 岚\n";
  auto small = read_local_text_file((dir_ / "small.txt").string(), 0);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, "short 岚\n");
}

// The limit bounds the answer, not the cost: a short file under the largest limit takes about its
// own size, not the limit's 64 MiB.
TEST_F(TextFiles, ReadingASmallFileCostsItsSizeNotTheLimit) {
  std::ofstream(dir_ / "small.txt") << "short 岚\n";
  kelvane::Result<std::string> text = kelvane::Error{""};
  long long grown = kelvane::testing::peak_growth_mib(
      [&] { text = read_local_text_file((dir_ / "small.txt").string(), 64 * 1048576); });
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "short 岚\n");
  EXPECT_LT(grown, 16) << "MiB at the peak";
}

TEST_F(TextFiles, ReadingFailuresNameTheStep) {
  auto missing = read_local_text_file((dir_ / "missing.txt").string(), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "无法打开文件: No such file or directory");
  auto folder = read_local_text_file(dir_.string(), 0);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "读取文件失败: Is a directory");
}

// None of these may hold the call: a pipe without a writer, a device without end, a socket.
TEST_F(TextFiles, ReadingRefusesWhatIsNotAFile) {
  fs::path fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path socket_file = dir_ / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_file.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path path;
    const char* message;
  } cases[] = {
      {fifo, "无法打开文件: 不是普通文件"},
      {"/dev/zero", "无法打开文件: 不是普通文件"},
      {socket_file, "无法打开文件: No such device or address"},
  };
  for (const auto& c : cases) {
    auto text = read_local_text_file(c.path.string(), 0);
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(text.error().message, c.message) << c.path;
  }
  ::close(sock);
}

TEST_F(TextFiles, WritingReplacesTheFileWithMode0644AndLeavesNothingElse) {
  fs::path file = dir_ / "export.txt";
  std::ofstream(file) << "an older and much longer content";
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(write_text_file(file.string(), "新内容\n").ok());
  EXPECT_EQ(read_all(file), "新内容\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"export.txt"});
}

TEST_F(TextFiles, WritingThroughALinkReplacesTheFileItPointsTo) {
  fs::create_directories(dir_ / "real");
  std::ofstream(dir_ / "real" / "notes.md") << "old";
  fs::create_symlink(dir_ / "real" / "notes.md", dir_ / "link.md");
  ASSERT_TRUE(write_text_file((dir_ / "link.md").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.md"));
  EXPECT_EQ(read_all(dir_ / "real" / "notes.md"), "new");
}

TEST_F(TextFiles, AFailedWriteKeepsTheOldEntryAndLeavesNoTemporaryFile) {
  fs::create_directories(dir_ / "taken" / "inner");
  auto onto_folder = write_text_file((dir_ / "taken").string(), "text");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.error().message, "写入文件失败: Is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});

  auto no_folder = write_text_file((dir_ / "missing" / "x.txt").string(), "text");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message, "写入文件失败: No such file or directory");
}
