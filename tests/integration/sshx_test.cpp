// SSH connections against real OpenSSH servers: authentication, host keys, channels under load,
// keepalive, proxies and jump hosts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/servers.h"
#include "sshx/connection.h"
#include "sshx/dial_raw.h"
#include "sshx/relay.h"
#include "sshx/sniffer.h"

using namespace kelvane;
using namespace kelvane::sshx;
namespace fx = kelvane::fixtures;

namespace {

// Copies the stream buffer whole, so the line breaks a PEM key needs are kept.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A starting point that logs in by password, with no key and no host-key check set. Tests change
// just the fields they are about.
HandshakeConfig password_config(const fx::Sshd& sshd) {
  const auto& user = fx::ensure_test_user();
  HandshakeConfig c;
  c.host = sshd.host();
  c.port = sshd.port();
  c.user = user.name;
  c.password = user.password;
  return c;
}

// Dialling and handshake failures come back through the same Result, so a test has one error to
// look at. The descriptor is handed to the handshake and not closed here.
Result<std::shared_ptr<Connection>> connect(const fx::Sshd& sshd, const HandshakeConfig& config) {
  auto fd = dial_tcp(sshd.host(), sshd.port(), std::chrono::seconds(10));
  if (!fd.ok()) return fd.error();
  return Connection::handshake(fd.value(), config);
}

// Runs a command and answers everything it printed on standard output, and its exit status.
std::pair<std::string, std::optional<int>> run(Connection& conn, const std::string& command) {
  // If the channel does not open, the caller gets empty output and no status, besides the recorded
  // failure.
  auto ch = conn.open_session();
  EXPECT_TRUE(ch.ok()) << ch.error().message;
  if (!ch.ok()) return {};
  EXPECT_TRUE(ch.value()->request_exec(command).ok());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ch.value()->read(buf, sizeof buf);
    // Zero bytes mean the end of the output. A read error ends the loop too, and what was read so
    // far is still returned.
    if (!n.ok() || n.value() == 0) break;
    out.append(buf, n.value());
  }
  // In SSH the exit status is a message of its own and may arrive after the last output, so the
  // channel's close is awaited before asking for it.
  ch.value()->wait_closed(std::chrono::seconds(10));
  return {out, ch.value()->exit_status()};
}

// A TCP socket listening on a free loopback port; `port` receives the port.
int listen_on_loopback(int extra_flags, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  // The address was zeroed, so bind asked for port 0 and the kernel picked a free one; getsockname
  // tells which.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP echo server on 127.0.0.1 for forwarding tests.
class EchoServer {
 public:
  EchoServer() {
    fd_ = listen_on_loopback(0, port_);
    // One thread accepts, and each client gets a thread of its own, so a slow client does not hold
    // up another.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Detached, so it may outlive the server object. It therefore captures only its own
        // descriptor, never `this`.
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would
            // end the whole test process. A short send ends the echo as well.
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The accept thread is blocked in accept. The shutdown makes that call fail, the thread returns,
  // and the join can finish; without it the join could wait forever.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// A listening socket nobody accepts on: shows whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = listen_on_loopback(SOCK_NONBLOCK, port_);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The kernel completes a connection into the backlog without an accept, and the listening socket
  // then polls as readable. The zero timeout makes this a question about the present moment, not a
  // wait.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

// User plus system time of the whole process, so work done on a connection's background threads
// counts too.
std::chrono::microseconds cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

// One server is started for the whole suite and shared by its tests. A test that needs other
// settings, or that freezes the server, starts its own so the others are not disturbed.
class SshxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = new fx::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  static fx::Sshd* sshd_;
};
fx::Sshd* SshxTest::sshd_ = nullptr;

TEST_F(SshxTest, AuthenticatesEachWayAndReportsServerFacts) {
  const auto& user = fx::ensure_test_user();
  struct Case {
    const char* name;
    std::string password, key, passphrase;
  } cases[] = {
      {"password", user.password, "", ""},
      {"key", "", read_file(user.key), ""},
      {"key with passphrase", "", read_file(user.key_with_passphrase), user.passphrase},
  };
  for (const auto& c : cases) {
    HandshakeConfig config = password_config(*sshd_);
    // Overwrites the helper's password, so in the two key cases it is empty and only the key can
    // log the user in.
    config.password = c.password;
    config.key_pem = c.key;
    config.key_passphrase = c.passphrase;
    HostKey seen;
    // Accepts any key but remembers it. The server may hold several host keys, so the fingerprint
    // is compared with the one of the type actually offered.
    config.check_host_key = [&](const HostKey& k) -> Result<void> {
      seen = k;
      return success();
    };
    auto conn = connect(*sshd_, config);
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().message;
    EXPECT_EQ(conn.value()->server_version(), sshd_->banner());
    EXPECT_EQ(seen.fingerprint, sshd_->host_key(seen.type).fingerprint) << c.name;
    // whoami shows that the session belongs to the expected user, not merely that a command ran.
    auto [out, status] = run(*conn.value(), "echo ok; whoami");
    EXPECT_EQ(out, "ok\n" + user.name + "\n") << c.name;
    EXPECT_EQ(status, 0);
  }
}

TEST_F(SshxTest, KeyboardInteractiveIsAnsweredWithThePassword) {
  // With password authentication off and no key configured, the stored password can only be used
  // to answer the keyboard-interactive prompt.
  fx::Sshd sshd({.extra_config = {"PasswordAuthentication no"}});
  auto conn = connect(sshd, password_config(sshd));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(run(*conn.value(), "echo kbd").first, "kbd\n");
}

TEST_F(SshxTest, FailuresGiveTheUserFacingTexts) {
  const auto& user = fx::ensure_test_user();
  HandshakeConfig wrong = password_config(*sshd_);
  wrong.password = "not-the-password";
  auto denied = connect(*sshd_, wrong);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message.rfind("认证失败：用户名、密码或私钥不正确。原始错误: ", 0), 0u) << denied.error().message;

  HandshakeConfig locked = password_config(*sshd_);
  locked.password.clear();
  // The encrypted key is given without its passphrase. validate_auth takes only the configuration,
  // so this is caught without a connection.
  locked.key_pem = read_file(user.key_with_passphrase);
  auto no_passphrase = validate_auth(locked);
  ASSERT_FALSE(no_passphrase.ok());
  EXPECT_EQ(no_passphrase.error().message.rfind("私钥已加密：请在会话中填写私钥口令（", 0), 0u);

  HandshakeConfig refused = password_config(*sshd_);
  // The callback's own message must reach the user behind the handshake prefix, so the full text
  // is compared here.
  refused.check_host_key = [](const HostKey&) -> Result<void> { return Error{"已取消：主机 h:22 指纹未被信任"}; };
  auto blocked = connect(*sshd_, refused);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "握手失败：已取消：主机 h:22 指纹未被信任");

  HandshakeConfig nothing = password_config(*sshd_);
  nothing.password.clear();
  EXPECT_EQ(validate_auth(nothing).error().message, "没有可用的认证信息：请在会话中配置密码或私钥");
  HandshakeConfig anonymous = password_config(*sshd_);
  anonymous.user.clear();
  EXPECT_EQ(validate_auth(anonymous).error().message, "用户名为空");
}

TEST_F(SshxTest, OldAlgorithmsNeedTheirListNamed) {
  fx::Sshd old({.extra_config = {"KexAlgorithms diffie-hellman-group14-sha1"}});
  HandshakeConfig config = password_config(old);
  // The server offers one key exchange and the client another, so there is nothing in common.
  // Below, the old name is appended to the client's list, and second place is enough for a match.
  config.algorithms.kex = "curve25519-sha256";
  auto refused = connect(old, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("算法协商失败（服务器过旧）：请在会话设置中开启「兼容老服务器模式」。原始错误: ", 0), 0u)
      << refused.error().message;
  config.algorithms.kex = "curve25519-sha256,diffie-hellman-group14-sha1";
  auto accepted = connect(old, config);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
}

// libssh polls the owner's wake descriptor inside the calls that serve a request, so a request
// posted meanwhile lost its wake and sat until the owner's half-second poll cap ran out. The
// stall is always close to that cap, far above what a request takes on loopback, even slowed
// down by a sanitizer.
TEST_F(SshxTest, RequestsAreServedAtOnceNotAtTheOwnersPollCap) {
  auto conn = connect(*sshd_, password_config(*sshd_));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  int stalled = 0;
  for (int i = 0; i < 60; ++i) {
    auto ch = conn.value()->open_session();
    ASSERT_TRUE(ch.ok()) << ch.error().message;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ch.value()->request_exec("true").ok());
    // The threshold sits just below the half-second cap, so a request that waited for the cap is
    // counted and a normal one is not. Only the exec request is timed, not the opening or the
    // reading.
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(450)) ++stalled;
    char buf[256];
    for (;;) {
      auto n = ch.value()->read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
    }
    ch.value()->close();
  }
  EXPECT_LE(stalled, 3) << "of 60 exec requests";
}

TEST_F(SshxTest, FourHoldersShareOneConnectionWithoutLosingAByte) {
  auto conn = connect(*sshd_, password_config(*sshd_));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EchoServer echo;
  std::atomic<int> failures{0};
  // A fatal assertion on a worker thread would only leave that thread's function, so failures are
  // counted here and each thread decides for itself whether to go on.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      ADD_FAILURE() << what;
    }
  };
  std::thread shell([&] {
    auto ch = conn.value()->open_session();
    check(ch.ok(), "shell open");
    if (!ch.ok()) return;
    check(ch.value()->request_exec("cat").ok(), "cat");
    std::string sent, got;
    // Line lengths jump about: i = 13 adds 481 x's, i = 14 adds 18, since 14 * 37 = 518 and 518 %
    // 500 = 18.
    for (int i = 0; i < 200; ++i) sent += "line " + std::to_string(i) + " " + std::string(i * 37 % 500, 'x') + "\n";
    // Writing needs its own thread. cat echoes while it is being fed, and if nobody read, its
    // output would fill the channel's window, cat would stop reading and the write could block for
    // good.
    std::thread writer([&] {
      check(ch.value()->write(sent).ok(), "write");
      // End of input makes cat exit, and that is what ends the read loop below.
      ch.value()->send_eof();
    });
    char buf[8192];
    for (;;) {
      auto n = ch.value()->read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
      got.append(buf, n.value());
    }
    writer.join();
    check(got == sent, "cat echoed everything");
  });
  std::thread bulk([&] {
    // od prints 49 characters for every 16 bytes, so 32 MiB give about 102.8 million, more than
    // enough for head to cut at exactly 50,000,000. The status is that of the last head, so the
    // earlier commands being cut off does not matter.
    auto [out, status] = run(*conn.value(), "head -c 33554432 /dev/urandom | od -An -tx1 -v | head -c 50000000");
    check(out.size() == 50000000, "bulk output size");
    check(status == 0, "bulk exit status");
  });
  std::thread forward([&] {
    auto ch = conn.value()->open_direct_tcpip("127.0.0.1", echo.port());
    check(ch.ok(), "direct-tcpip open");
    if (!ch.ok()) return;
    std::string sent(4 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
    // block lost or swapped on the way shows up in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    std::thread writer([&] { check(ch.value()->write(sent).ok(), "forward write"); });
    std::string got;
    char buf[65536];
    // Stops by count: no end of input is sent, so the echo server keeps its side open and waiting
    // for the end would hang.
    while (got.size() < sent.size()) {
      auto n = ch.value()->read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
      got.append(buf, n.value());
    }
    writer.join();
    check(got == sent, "echo returned every byte in order");
  });
  std::thread churn([&] {
    for (int i = 0; i < 30; ++i) {
      auto ch = conn.value()->open_session();
      check(ch.ok(), "churn open");
      if (!ch.ok()) return;
      // Odd rounds start a command and close without reading its result; even rounds close a
      // channel that was never used. Neither may disturb the three transfers.
      if (i % 2) {
        auto exec = ch.value()->request_exec("true");
        check(exec.ok(), "churn exec " + std::to_string(i) + ": " + (exec.ok() ? "" : exec.error().message));
      }
      ch.value()->close();
    }
  });
  for (auto* t : {&shell, &bulk, &forward, &churn}) t->join();
  EXPECT_EQ(failures.load(), 0);
  // The connection itself must outlive all that opening and closing.
  EXPECT_EQ(run(*conn.value(), "echo still").first, "still\n");
}

// Keystroke-sized writes join queued ones, large buffers are taken over whole: either way the
// bytes leave in the order they were written.
TEST_F(SshxTest, WritesOfEverySizeLeaveInOrder) {
  auto conn = connect(*sshd_, password_config(*sshd_));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto ch = conn.value()->open_session();
  ASSERT_TRUE(ch.ok()) << ch.error().message;
  ASSERT_TRUE(ch.value()->request_exec("cat").ok());
  struct Piece {
    size_t size;
    bool moved;  // handed over as a buffer rather than viewed
  };
  const Piece pieces[] = {{1, false},      {3, true},          {700 * 1024, true}, {1, false},  {2, false},
                          {256 * 1024, true}, {5 * 1024 * 1024, false}, {4, true},  {300 * 1024, true},
                          {1, false},      {9 * 1024 * 1024, true}, {64 * 1024, false}, {1, true}};
  std::string sent;
  // Each byte depends on its position and on its piece's size, so the pattern shifts from piece to
  // piece. The first piece gives (0 * 131 + 1) % 251 = 1, and the second starts with (1 * 131 + 3)
  // % 251 = 134.
  for (const auto& p : pieces)
    for (size_t i = 0; i < p.size; ++i) sent += static_cast<char>((sent.size() * 131 + p.size) % 251);
  std::thread writer([&] {
    size_t at = 0;
    for (const auto& p : pieces) {
      // The std::string substr is a temporary the channel can take over; the string_view one only
      // points into `sent`, which stays alive and unchanged until the writer is joined.
      auto w = p.moved ? ch.value()->write(sent.substr(at, p.size)) : ch.value()->write(std::string_view(sent).substr(at, p.size));
      EXPECT_TRUE(w.ok()) << p.size;
      at += p.size;
    }
    ch.value()->send_eof();
  });
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = ch.value()->read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) break;
    got.append(buf, n.value());
  }
  writer.join();
  // Size first, so lost bytes are told apart from reordered ones. The contents are compared with
  // == inside EXPECT_TRUE, which keeps megabytes of binary out of the failure message.
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes arrived out of order";
}

TEST_F(SshxTest, KeepaliveProbeNoticesAFrozenServer) {
  fx::Sshd sshd;
  auto conn = connect(sshd, password_config(sshd));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  // Each probe must really reach the server, however many came before it.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(conn.value()->keepalive_probe(std::chrono::seconds(5)).ok()) << i;
  sshd.freeze();
  // CPU and wall time are taken around the one probe that cannot be answered. If it lasts its 2
  // seconds, less than 200 ms of CPU may be used, which a busy loop would exceed.
  auto cpu_before = cpu_time();
  auto wall_before = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn.value()->keepalive_probe(std::chrono::seconds(2)).ok());
  auto cpu = cpu_time() - cpu_before;
  auto wall = std::chrono::steady_clock::now() - wall_before;
  // Waiting for a server that never answers costs no CPU to speak of.
  EXPECT_LT(cpu, wall / 10) << "CPU " << cpu.count() << " us in "
                           << std::chrono::duration_cast<std::chrono::microseconds>(wall).count() << " us";
  // Thawed before conn and then sshd go out of scope, so their clean-up meets a running server.
  sshd.thaw();
}

// Requests racing the end of their connection: each ends with an error value, never an exception
// (keepalive tasks and transfer workers have nobody to catch one) and never a hang.
TEST_F(SshxTest, RequestsRacingACloseEndWithAnError) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // The seed appears with any failure, so the same sequence of delays can be tried again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::minstd_rand random(seed);
  // Shared with the requesting threads, which are left behind should one of them hang.
  struct Race {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Channel> shell;
    std::mutex mu;
    std::condition_variable ended;
    std::vector<std::string> errors;
  };
  using Request = std::function<Result<void>(Race&, int)>;
  // The size changes from one call to the next, starting at 80x24, so consecutive requests are not
  // identical.
  const Request resize = [](Race& r, int i) { return r.shell->window_change(80 + i % 40, 24 + i % 10); };
  const Request open = [](Race& r, int) -> Result<void> {
    auto ch = r.conn->open_session();
    if (!ch.ok()) return ch.error();
    return success();
  };
  const Request probe = [](Race& r, int) { return r.conn->keepalive_probe(std::chrono::seconds(10)); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // At least 4 rounds run however slow they are, and at most 60; in between, the 4 seconds decide.
  for (int round = 0; round < 60 && (round < 4 || std::chrono::steady_clock::now() < until); ++round) {
    auto race = std::make_shared<Race>();
    auto conn = connect(*sshd_, password_config(*sshd_));
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    race->conn = conn.value();
    auto shell = race->conn->open_session();
    ASSERT_TRUE(shell.ok()) << shell.error().message;
    race->shell = shell.value();
    ASSERT_TRUE(race->shell->request_pty("xterm", 80, 24).ok());
    std::vector<std::thread> threads;
    for (const auto* request : {&resize, &resize, &open, &probe}) {
      // The threads hold the race by shared_ptr, so its connection, mutex and error list stay
      // valid for a thread that is left behind.
      threads.emplace_back([race, request] {
        for (int i = 0;; ++i) {
          auto r = (*request)(*race, i);
          // A thread repeats its request until the first error, records it and ends. That gives
          // exactly one error per thread, so the wait below can compare the count with
          // threads.size().
          if (!r.ok()) {
            std::lock_guard lock(race->mu);
            race->errors.push_back(r.error().message);
            race->ended.notify_all();
            return;
          }
        }
      });
    }
    // Closes after 0 to just under 30 ms, so the close falls at a different stage of the requests
    // from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    race->conn->close();
    std::unique_lock lock(race->mu);
    if (!race->ended.wait_for(lock, std::chrono::seconds(60), [&] { return race->errors.size() == threads.size(); })) {
      // Destroying a std::thread that is still joinable ends the process, and joining a hung one
      // would hang the test, so they are let go before failing.
      for (auto& t : threads) t.detach();
      FAIL() << "round " << round << ": requests still waiting a minute after the close";
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    for (const auto& e : race->errors) EXPECT_NE(e.find("连接已关闭"), std::string::npos) << "round " << round << ": " << e;
    if (HasFailure()) return;
  }
}

TEST_F(SshxTest, HttpProxyRefusesHostsThatWouldBreakTheRequest) {
  // Stands in for the proxy. It never answers, but any connection attempt would wait in its
  // backlog and be seen by connected().
  Listener proxy;
  for (const std::string& host :
       std::vector<std::string>{"h\r\nX-Injected: 1", "h\nX: 1", std::string("h\0x", 3), "h\x7f", "h\t"}) {
    auto fd = dial_raw(host, 22, {"http", "127.0.0.1", proxy.port(), "", ""}, std::chrono::seconds(2));
    ASSERT_FALSE(fd.ok()) << host;
    EXPECT_EQ(fd.error().message, "目标主机名无效: 含有换行或其他控制字符");
    EXPECT_FALSE(proxy.connected()) << "refused before connecting";
  }
}

TEST_F(SshxTest, AnswersTheServersOwnKeepalives) {
  fx::Sshd sshd({.extra_config = {"ClientAliveInterval 1", "ClientAliveCountMax 2"}});
  auto conn = connect(sshd, password_config(sshd));
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the server gives up after two unanswered
  EXPECT_FALSE(conn.value()->closed());
  EXPECT_EQ(run(*conn.value(), "echo alive").first, "alive\n");
}

TEST_F(SshxTest, ReachesTheServerThroughEachProxy) {
  fx::HttpProxy http;
  fx::HttpProxy http_auth(fx::ProxyAuth{"pu", "pp"});
  fx::Socks5Proxy socks;
  fx::Socks5Proxy socks_auth(fx::ProxyAuth{"su", "sp"});
  struct Case {
    ProxySettings proxy;
    bool works;
    std::string error_prefix;
  } cases[] = {
      {{"http", http.host(), http.port(), "", ""}, true, ""},
      {{"http", http_auth.host(), http_auth.port(), "pu", "pp"}, true, ""},
      {{"http", http_auth.host(), http_auth.port(), "", ""}, false, "HTTP 代理拒绝连接: 407"},
      {{"socks5", socks.host(), socks.port(), "", ""}, true, ""},
      {{"socks5", socks_auth.host(), socks_auth.port(), "su", "sp"}, true, ""},
      {{"socks5", socks_auth.host(), socks_auth.port(), "su", "wrong"}, false,
       "经 SOCKS5 连接 " + address_text(sshd_->host(), sshd_->port()) + " 失败: "},
  };
  // Refused cases end at dial_raw and only their message is checked. The others continue with a
  // handshake, so the tunnel has to carry a real session.
  for (const auto& c : cases) {
    auto fd = dial_raw(sshd_->host(), sshd_->port(), c.proxy, std::chrono::seconds(10));
    if (!c.works) {
      ASSERT_FALSE(fd.ok()) << c.proxy.type;
      EXPECT_EQ(fd.error().message.rfind(c.error_prefix, 0), 0u) << fd.error().message;
      continue;
    }
    ASSERT_TRUE(fd.ok()) << c.proxy.type << ": " << fd.error().message;
    std::vector<std::string> lines;
    HandshakeSniffer sniffer([&](const std::string& line) { lines.push_back(line); });
    // The relay sits between the proxy socket and the SSH library and shows the bytes to the
    // sniffer, which turns the handshake into log lines. The handshake then runs on the relay's
    // session_fd(), not on the dialled descriptor.
    auto relay = Relay::over_socket(fd.value(), [&](std::string_view b) { return sniffer.feed(b); });
    ASSERT_TRUE(relay.ok());
    auto conn = Connection::handshake(relay.value()->session_fd(), password_config(*sshd_), relay.value());
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    // Once the handshake has been watched, the library talks to the real socket.
    EXPECT_TRUE(relay.value()->handed_over()) << c.proxy.type;
    EXPECT_EQ(run(*conn.value(), "echo via").first, "via\n");
    // About 2 MB through the connection after the hand-over. The same pipeline run locally gives
    // the expected checksum, so a lost or changed byte would show.
    EXPECT_EQ(run(*conn.value(), "seq 1 300000 | cksum").first, fx::run_command({"sh", "-c", "seq 1 300000 | cksum"}).output);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "远程软件版本: " + sshd_->banner());
    EXPECT_EQ(lines[1].rfind("密钥交换算法: ", 0), 0u);
  }
}

TEST_F(SshxTest, ReachesASecondServerThroughAJumpHost) {
  fx::Sshd inner;
  auto jump = connect(*sshd_, password_config(*sshd_));
  ASSERT_TRUE(jump.ok()) << jump.error().message;
  // The jump server opens the TCP connection to the inner one. The relay then gives that channel a
  // descriptor, so the second handshake can run over it as over a socket.
  auto channel = jump.value()->open_direct_tcpip(inner.host(), inner.port());
  ASSERT_TRUE(channel.ok()) << channel.error().message;
  // No observer is passed: the bytes are only carried, not watched as in the proxy test.
  auto relay = Relay::over_channel(channel.value(), nullptr);
  ASSERT_TRUE(relay.ok());
  auto target = Connection::handshake(relay.value()->session_fd(), password_config(inner), relay.value());
  ASSERT_TRUE(target.ok()) << target.error().message;
  EXPECT_EQ(target.value()->server_version(), inner.banner());
  EXPECT_EQ(run(*target.value(), "echo inner").first, "inner\n");
}
