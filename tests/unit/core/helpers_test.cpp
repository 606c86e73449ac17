#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/net.h"
#include "core/strings.h"

using namespace kelvane;
namespace fs = std::filesystem;

TEST(TrimAscii, CutsOnlyTheGivenBlanksAtTheEnds) {
  struct Case {
    std::string_view in, all, line;  // trimmed with kAsciiSpace, with kLineSpace
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\r\nx\r\n", "x", "x"},
      // Vertical tab and form feed: blanks to the full set only.
      {"\v\fx\f\v", "x", "\v\fx\f\v"},
      {" \vx ", "x", "\vx"},
      {"\v\f", "", "\v\f"},
      // Inner blanks and non-ASCII spaces (U+00A0, U+3000) stay.
      {"a\t\nb", "a\t\nb", "a\t\nb"},
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80"},
      {std::string_view("\0 x", 3), std::string_view("\0 x", 3), std::string_view("\0 x", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.in), c.all) << quote_text(c.in);
    EXPECT_EQ(trim_ascii(c.in, kLineSpace), c.line) << quote_text(c.in);
  }
  std::string_view text = "  view ";
  EXPECT_EQ(trim_ascii(text).data(), text.data() + 2);  // a view into the text, not a copy
}

TEST(AsciiLower, LowersLettersAndKeepsEveryOtherByte) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"ABC xyz 09 @[`{", "abc xyz 09 @[`{"},
      {"GBK", "gbk"},
      // UTF-8 and high bytes are never touched, as a Latin-1 C locale's tolower would do.
      {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},
      {"\xc4\xd6\xdc", "\xc4\xd6\xdc"},
      {"密码:PASSWORD", "密码:password"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << quote_text(c.in);
}

TEST(AddressText, BracketsHostsWithAColon) {
  struct Case {
    std::string_view host;
    int64_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"}, {"example.org", 2222, "example.org:2222"}, {"::1", 22, "[::1]:22"},
      {"fe80::1%lo", 1, "[fe80::1%lo]:1"},   {"", 9000, ":9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_text(c.host, c.port), c.text);
}

namespace {

// A loopback listener on a port the kernel picks.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

}  // namespace

TEST(ConnectTcp, GivesABlockingCloseOnExecSocket) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  Connected c = connect_tcp("127.0.0.1", listener.port, soon());
  ASSERT_GE(c.fd, 0) << c.failure.cause();
  EXPECT_EQ(::fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(c.fd);

  // An empty host is the loopback address.
  Connected local = connect_tcp("", listener.port, soon());
  ASSERT_GE(local.fd, 0) << local.failure.cause();
  ::close(local.fd);
}

TEST(ConnectTcp, SaysWhichStepFailed) {
  int closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port;
  }
  ASSERT_NE(closed_port, 0);
  Connected refused = connect_tcp("127.0.0.1", closed_port, soon());
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(refused.failure.step, ConnectFailure::Step::connect);
  EXPECT_EQ(refused.failure.code, ECONNREFUSED);
  EXPECT_EQ(refused.failure.cause(), std::strerror(ECONNREFUSED));

  // A numeric host with a port out of range fails in the lookup, without asking any resolver.
  Connected bad = connect_tcp("127.0.0.1", -1, soon());
  EXPECT_EQ(bad.fd, -1);
  EXPECT_EQ(bad.failure.step, ConnectFailure::Step::lookup);
  EXPECT_FALSE(bad.failure.cause().empty());
}

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaits) {
  fs::path dir = fs::temp_directory_path() / ("kv-core-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "data";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");

  struct Case {
    const char* name;
    std::string error;  // empty: opens
  } cases[] = {
      {"file", ""},
      {"link", ""},  // what a link names counts, as open() follows it
      {"fifo", "不是普通文件"},  // no writer: open() would wait without O_NONBLOCK
      {".", "不是普通文件"},
      {"missing", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    auto fd = open_regular_file((dir / c.name).string());
    if (c.error.empty()) {
      ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error().message;
      char buf[8];
      EXPECT_EQ(::read(fd.value(), buf, sizeof buf), 4) << c.name;
      ::close(fd.value());
    } else {
      ASSERT_FALSE(fd.ok()) << c.name;
      EXPECT_EQ(fd.error().message, c.error) << c.name;
    }
  }
  fs::remove_all(dir);
}

TEST(ModeText, FollowsTheTypeLettersThenPermissions) {
  struct Case {
    uint32_t mode;
    const char* text;
  } cases[] = {
      {0040755, "drwxr-xr-x"}, {0100644, "-rw-r--r--"}, {0120777, "Lrwxrwxrwx"}, {0041777, "dtrwxrwxrwx"},
      {0020666, "Dcrw-rw-rw-"}, {0104755, "urwxr-xr-x"}, {0060660, "Drw-rw----"}, {0010644, "prw-r--r--"},
      {0140755, "Srwxr-xr-x"}, {0102755, "grwxr-xr-x"}, {0, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_text(c.mode), c.text) << std::oct << c.mode;
}
