// The Telnet client's command filter and replies, over a real socket pair.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "telnetx/telnet.h"

using kelvane::telnetx::Conn;

namespace {

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_unique<Conn>(fds[0]);
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  void send(const std::string& bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string read_data() {
    char buf[256];
    auto n = conn->read(buf, sizeof buf);
    return n.ok() ? std::string(buf, n.value()) : "<error>";
  }
  // What the client sent so far, without waiting for more.
  std::string replies() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }
  std::unique_ptr<Conn> conn;
  int peer = -1;
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace

TEST(TelnetConnTest, RefusesEveryProposedOption) {
  struct Case {
    std::string from_server, reply;
  } cases[] = {
      {bytes({255, 253, 31}), bytes({255, 252, 31})},  // DO NAWS -> WONT
      {bytes({255, 251, 1}), bytes({255, 254, 1})},    // WILL ECHO -> DONT
      {bytes({255, 252, 1}), ""},                      // WONT: no answer
      {bytes({255, 254, 24}), ""},                     // DONT: no answer
  };
  for (const auto& c : cases) {
    Pair p;
    p.send(c.from_server + "x");
    EXPECT_EQ(p.read_data(), "x");
    EXPECT_EQ(p.replies(), c.reply);
  }
}

TEST(TelnetFilterTest, OptionCode255IsAnOptionNotAnEscape) {
  // 255 after WILL/DO/WONT/DONT names the extended-options option; it used to start a command,
  // which swallowed the next data byte and left the proposal unanswered.
  struct Case {
    std::string from_server, data, replies;
  } cases[] = {
      {bytes({255, 251, 255}) + "ab", "ab", bytes({255, 254, 255})},
      {bytes({255, 253, 255}) + "ab", "ab", bytes({255, 252, 255})},
      {bytes({255, 252, 255}) + "ab", "ab", ""},
      {bytes({255, 254, 255, 255, 255}) + "b", "\xff" "b", ""},
  };
  for (const auto& c : cases) {
    kelvane::telnetx::Filter f;
    std::string data, replies;
    for (char b : c.from_server) {
      if (f.feed(static_cast<unsigned char>(b), replies)) data += b;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(replies, c.replies);
  }
}

TEST(TelnetConnTest, StripsCommandsAndKeepsDataContiguous) {
  Pair p;
  // Data, a subnegotiation (with an escaped IAC inside), NOP, IAC IAC as data 255, more data.
  p.send("ab" + bytes({255, 250, 24, 1, 255, 255, 7, 255, 240}) + "cd" + bytes({255, 241}) + bytes({255, 255}) + "e");
  EXPECT_EQ(p.read_data(), "abcd\xff" "e");
  EXPECT_EQ(p.replies(), "");
}

TEST(TelnetConnTest, CarriageReturnNulIsABareCarriageReturnEvenAcrossReads) {
  Pair p;
  p.send(std::string("1\r\0", 3) + "\n2\r");
  EXPECT_EQ(p.read_data(), "1\r\n2\r");
  p.send(std::string("\0x\0", 3));  // the NUL after the CR of the last read; a NUL elsewhere is data
  EXPECT_EQ(p.read_data(), std::string("x\0", 2));
}

TEST(TelnetConnTest, AChunkOfOnlyNegotiationWaitsForData) {
  Pair p;
  p.send(bytes({255, 253, 24, 255, 251, 3}));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the read is already waiting
    p.send("login: ");
  });
  EXPECT_EQ(p.read_data(), "login: ");
  later.join();
  EXPECT_EQ(p.replies(), bytes({255, 252, 24, 255, 254, 3}));
}

TEST(TelnetConnTest, WritesDoubleIacAndCloseEndsReadsAndWaits) {
  Pair p;
  ASSERT_TRUE(p.conn->write("a\xff" "b").ok());
  EXPECT_EQ(p.replies(), "a\xff\xff" "b");
  EXPECT_TRUE(p.conn->window_change(100, 40).ok());
  EXPECT_EQ(p.replies(), "") << "no window size is ever sent";
  std::thread reader([&] { EXPECT_EQ(p.read_data(), ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely blocked in its read by now
  p.conn->close();
  p.conn->close();
  p.conn->wait();
  reader.join();
}

TEST(TelnetConnTest, DialErrorsNameTelnet) {
  // A port on loopback that nothing listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  ::close(s);
  auto c = Conn::Dial("127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message.rfind("Telnet 连接失败: ", 0), 0u) << c.error().message;
}
