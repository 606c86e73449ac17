// Tunnels against the real sshd: local, remote and SOCKS5 forwarding carried by pooled connections,
// with curl, raw sockets and a local HTTP server as the far ends.
#include "fixtures/files.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixtures/servers.h"
#include "seed.h"
#include "served.h"
#include "sshx/pool.h"
#include "store/store.h"
#include "tunnel/manager.h"
#include "vault/vault.h"

using namespace kelvane;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using kelvane::fixtures::make_random_file;
using kelvane::fixtures::same_file;

namespace {

constexpr const char* kPage = "a page served on this machine\n";

// Serves a folder on 127.0.0.1 and [::1], on one port.
const char* kHttpServer = R"(
import functools, http.server, socket, sys, threading
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
class V6(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
port = int(sys.argv[1])
v4 = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
v6 = V6(("::1", port), handler)
threading.Thread(target=v6.serve_forever, daemon=True).start()
v4.serve_forever()
)";

// Answers each connection only once the client has finished sending: everything it sent, back.
const char* kAfterEndServer = R"(
import socket, sys, threading
def serve(c):
    got = b""
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
    c.sendall(got)
    c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(512)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Whole chunks are read, but the last write is cut to what is left: 1.5 MiB becomes one write of 1
// MiB and one of 0.5 MiB. Asking for 0 bytes leaves an empty file.
void write_random(const fs::path& path, size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
  }
}

// Connects to a numeric address, with no name lookup; a colon in `host` selects IPv6. The caller
// owns the descriptor returned, and -1 means the connect failed.
int connect_to(const std::string& host, int port) {
  // Large enough for either address family, and zeroed so that the fields not set below are 0.
  sockaddr_storage ss{};
  socklen_t len;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1:port (with address reuse, as servers bind); -1 when taken.
int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With this option bind succeeds although old connections on the port still linger in TIME_WAIT,
  // but on Linux not while another socket listens there. So a success here shows that the earlier
  // listener is gone.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A failed ASSERT leaves only this function; the calling test carries on. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the whole run.
void send_text(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Everything the peer sends until it closes, or what came before the deadline.
std::string read_to_end(int fd, std::chrono::seconds limit = std::chrono::seconds(30), bool* closed = nullptr) {
  std::string got;
  // One deadline for the whole read: each poll gets only the time left, so a peer that trickles
  // bytes cannot stretch it.
  auto deadline = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Both an orderly end (0) and an error such as a reset (below 0) count as closed. The flag
      // is never set to false here, so the caller has to start it that way.
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Answers fewer than n bytes when the peer closes or stays silent for 30 seconds, so callers
// compare the length or the content.
std::string read_exactly(int fd, size_t n) {
  std::string got;
  char buf[512];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    // Never asks for more than is still missing, so bytes that follow stay in the socket for the
    // next read.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Opens a SOCKS5 CONNECT to 127.0.0.1:port through the proxy; -1 when refused.
int socks_connect(int proxy_port, int port) {
  int fd = connect_to("127.0.0.1", proxy_port);
  if (fd < 0) return -1;
  // Greeting and request go out together. 05 01 00 offers version 5 with one method, no
  // authentication; 05 01 00 01 asks for CONNECT to an IPv4 address, and 7f 00 00 01 is 127.0.0.1.
  // The length is given because the text contains NUL bytes.
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  // The port goes high byte first: 8080 is 0x1f90 and is sent as 1f 90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (read_exactly(fd, 12) != std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `data` on `fd`, shuts it for writing and answers all that comes back before the close.
std::string half_close_exchange(int fd, const std::string& data) {
  std::thread sender([fd, &data] {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got = read_to_end(fd, std::chrono::seconds(60));
  sender.join();
  return got;
}

std::string random_bytes(size_t n) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string s(n, '\0');
  random.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

// --fail turns an HTTP error status into a non-zero exit code. curl's own limit of 300 seconds
// comes before the 320 of run_command, so a slow transfer ends with curl's message.
fx::CommandResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--fail", "--max-time", "300"};
  // The caller's arguments come last, so an option repeated there replaces the default; the
  // hanging-connect test shortens --max-time this way.
  argv.insert(argv.end(), args.begin(), args.end());
  return fx::run_command(argv, std::chrono::seconds(320));
}

}  // namespace

class TunnelTest : public ::testing::Test {
 protected:
  // Makes the served files once per suite instead of 100 MiB for each test. TunnelBridgeTest
  // inherits this and gets a set of its own; suites run one after the other, so one static pointer
  // is enough.
  static void SetUpTestSuite() {
    files_ = new fs::path(fx::make_temp_dir("kv-tunnel-files"));
    // The temporary stream is closed at the end of the statement, so the page is on disk before
    // the server can be asked for it.
    std::ofstream(*files_ / "index.html") << kPage;
    write_random(*files_ / "mid.bin", 1 << 20);
    write_random(*files_ / "big.bin", 100 << 20);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*files_);
    delete files_;
  }

  void SetUp() override {
    dir_ = fx::make_temp_dir("kv-tunnel");
    auto store = store::Store::Open((dir_ / "data").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(store).value();
    keys_ = vault::user_key_protector((dir_ / "keys").string());
    auto vault = vault::Vault::Open(*store_, *keys_);
    ASSERT_TRUE(vault.ok()) << vault.error().message;
    vault_ = std::move(vault).value();
    set_keepalive(0);
    sshd_ = std::make_unique<fx::Sshd>();
    http_ = fx::start_server("http server", "127.0.0.1", http_port_, dir_ / "http.log", [](int port) {
      return std::vector<std::string>{"python3", "-c", kHttpServer, std::to_string(port), files_->string()};
    });
    after_end_ = fx::start_server("after-end server", "127.0.0.1", after_end_port_, dir_ / "after-end.log", [](int port) {
      return std::vector<std::string>{"python3", "-c", kAfterEndServer, std::to_string(port)};
    });
    pool_ = std::make_unique<sshx::Connector>(*store_, *vault_,
                                              [](const models::HostKeyPrompt&) { return sshx::HostKeyAnswer{true, true}; });
    ASSERT_TRUE(store_->SaveSessionRec(kelvane::testing::test_session_rec(*vault_, "s1", "s1", *sshd_)).ok());
    mgr_ = std::make_unique<tunnel::Manager>(
        [this](const std::string& id) { return pool_->Acquire(id, nullptr); },
        [this](const std::string& name, const Json& payload) {
          std::lock_guard lock(events_mu_);
          events_.push_back(Json{{"name", name}, {"payload", payload}});
        });
  }
  void TearDown() override {
    mgr_.reset();
    pool_.reset();
    http_.reset();
    after_end_.reset();
    sshd_.reset();
    vault_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void set_keepalive(int64_t seconds) {
    // Reads the settings and writes them back with one field changed, so the others keep their
    // values.
    auto settings = store_->GetSettings();
    ASSERT_TRUE(settings.ok());
    settings.value().keepaliveSec = seconds;
    ASSERT_TRUE(store_->SaveSettings(settings.value()).ok());
  }

  // A tunnel of `type` on session s1: local and dynamic listen on a free local port and reach the
  // HTTP server through the server; remote has the server listen on a free port and reach it here.
  models::Tunnel make(const std::string& type, const std::string& id = "t1") {
    models::Tunnel t;
    t.id = id;
    t.sessionId = "s1";
    t.name = id;
    t.type = type;
    t.localHost = "127.0.0.1";
    if (type == "remote") {
      // For a remote tunnel the roles are swapped: the server listens on remotePort, and the local
      // address is the target, here the HTTP server.
      t.localPort = http_port_;
      t.remoteHost = "127.0.0.1";
      t.remotePort = fx::free_port("127.0.0.1");
    } else {
      // The port is free when picked but is not reserved; tests bind it themselves to check that
      // it is taken or released.
      t.localPort = fx::free_port("127.0.0.1");
      // A dynamic tunnel gets no remote target, because each SOCKS client names its own.
      if (type == "local") {
        t.remoteHost = "127.0.0.1";
        t.remotePort = http_port_;
      }
    }
    return t;
  }

  // Where a client goes to use the tunnel, and the curl arguments that fetch `file` through it.
  static int entry_port(const models::Tunnel& t) { return static_cast<int>(t.type == "remote" ? t.remotePort : t.localPort); }
  // --socks5-hostname hands the host name to the proxy unresolved, so the lookup happens beyond
  // the tunnel. `host` matters for dynamic tunnels only; the others have a fixed target.
  std::vector<std::string> fetch(const models::Tunnel& t, const std::string& file, const std::string& host = "127.0.0.1") {
    if (t.type == "dynamic")
      return {"--socks5-hostname", "127.0.0.1:" + std::to_string(t.localPort),
              "http://" + host + ":" + std::to_string(http_port_) + "/" + file};
    return {"http://127.0.0.1:" + std::to_string(entry_port(t)) + "/" + file};
  }

  // The same tunnel with the after-end server as its target.
  models::Tunnel to_after_end(models::Tunnel t) {
    if (t.type == "local") t.remotePort = after_end_port_;
    if (t.type == "remote") t.localPort = after_end_port_;
    return t;
  }
  // A connection to the tunnel's target through it (SOCKS5 CONNECT to `target_port` for a dynamic one).
  int open_through(const models::Tunnel& t, int target_port) {
    if (t.type == "dynamic") return socks_connect(static_cast<int>(t.localPort), target_port);
    return connect_to("127.0.0.1", entry_port(t));
  }

  // Waits for a state event of `id` whose err contains `part`; answers that state.
  Json wait_for_err(const std::string& id, const std::string& part, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      for (const auto& e : events())
        if (e["payload"]["id"] == id && e["payload"]["err"].get<std::string>().find(part) != std::string::npos)
          return e["payload"];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json();
  }

  // A copy taken under the lock, so a test can walk it while the manager adds events.
  std::vector<Json> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }

  static fs::path* files_;
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<vault::KeyProtector> keys_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<fx::Sshd> sshd_;
  int http_port_ = 0;
  std::unique_ptr<fx::ServerProcess> http_;
  int after_end_port_ = 0;  // kAfterEndServer
  std::unique_ptr<fx::ServerProcess> after_end_;
  std::unique_ptr<sshx::Connector> pool_;
  std::unique_ptr<tunnel::Manager> mgr_;
  std::mutex events_mu_;
  std::vector<Json> events_;
};

fs::path* TunnelTest::files_ = nullptr;

// The same through the real program over its WebSocket bridge (a suite of its own: the test's
// WebSocket client library is not clean under ThreadSanitizer).
class TunnelBridgeTest : public TunnelTest {
 protected:
  // The program with session `sid` on the fixture sshd, its host keys known.
  std::unique_ptr<kelvane::testing::ServedClient> start_app(const std::string& sid) {
    fs::path data = dir_ / "app-data", home = dir_ / "app-home";
    kelvane::testing::seed_session(data, home, sid, sid, *sshd_);
    auto store = store::Store::Open(data.string());
    EXPECT_TRUE(store.ok());
    for (const auto& key : sshd_->host_keys())
      EXPECT_TRUE(store.value()->UpsertKnownHost(models::KnownHost{sshd_->host(), sshd_->port(), key.type, key.fingerprint, "", 0}).ok());
    store.value().reset();
    return std::make_unique<kelvane::testing::ServedClient>(data, home);
  }

  // Polls TunnelList until the row of `id` has an err containing `part`; null when none came.
  static Json wait_for_row(kelvane::testing::ServedClient& c, const std::string& id, const std::string& part) {
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      Json list = c.call("TunnelList");
      if (!list.contains("result")) return Json();  // the program is gone
      for (const auto& row : list["result"])
        if (row["id"] == id && row["err"].get<std::string>().find(part) != std::string::npos) return row;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Json();
  }
};

// A pids cgroup of the test's own around a process the test started: `extra` more threads than it
// has now. The process goes back to the root group and the group is removed at the end.
class ThreadLimit {
 public:
  ThreadLimit(pid_t pid, int extra) : pid_(pid) {
    static std::atomic<int> serial{0};
    dir_ = fs::path("/sys/fs/cgroup/pids") / ("kv-tunnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::create_directory(dir_);
    write(dir_ / "cgroup.procs", std::to_string(pid_));
    int current = 0;
    std::ifstream(dir_ / "pids.current") >> current;
    write(dir_ / "pids.max", std::to_string(current + extra));
  }
  ~ThreadLimit() {
    write(dir_.parent_path() / "cgroup.procs", std::to_string(pid_));
    fs::remove(dir_);
  }
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << std::flush; }
  pid_t pid_;
  fs::path dir_;
};

// The program's limit on open descriptors: `extra` more than it has open now; the old limit back
// at the end.
class DescriptorLimit {
 public:
  DescriptorLimit(pid_t pid, int extra) : pid_(pid) {
    ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_);
    int open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++open_now;
    rlimit low{static_cast<rlim_t>(open_now + extra), old_.rlim_max};
    ::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr);
  }
  ~DescriptorLimit() { ::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  pid_t pid_;
  rlimit old_{};
};

TEST_F(TunnelTest, EachKindCarriesAPageAndAHundredMegabytesIntact) {
  // All three kinds use the id "t1" in turn, which works because each round stops its tunnel
  // before the next starts one.
  for (std::string type : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(type);
    auto t = make(type);
    ASSERT_TRUE(mgr_->Start(t).ok());
    EXPECT_TRUE(mgr_->IsRunning(t.id));
    auto states = mgr_->States({t});
    std::string where = "127.0.0.1:" + std::to_string(entry_port(t));
    EXPECT_EQ(states[0].binds, type == "local" ? where : type == "remote" ? "远端 " + where : "SOCKS5 " + where);
    EXPECT_TRUE(states[0].running);
    ASSERT_FALSE(events().empty());
    // Checked without waiting: the event has to be recorded by the time Start returns.
    EXPECT_EQ(events().back()["name"], "tunnel:state");
    EXPECT_EQ(events().back()["payload"]["running"], true);
    EXPECT_EQ(events().back()["payload"]["binds"], states[0].binds);

    auto page = curl(fetch(t, "index.html"));
    EXPECT_EQ(page.exit_code, 0) << page.output;
    EXPECT_EQ(page.output, kPage);
    fs::path out = dir_ / ("big-" + type);
    auto args = fetch(t, "big.bin");
    // With -o the body goes to a file, so big.output holds only what curl itself had to say.
    args.insert(args.begin(), {"-o", out.string()});
    auto big = curl(args);
    EXPECT_EQ(big.exit_code, 0) << big.output;
    EXPECT_TRUE(same_file(out, *files_ / "big.bin"));
    // Frees the 100 MiB before the next kind downloads its own copy.
    fs::remove(out);

    mgr_->Stop(t.id);
    // Stop has to be complete when it returns: the state and the last event are read at once, with
    // no polling.
    EXPECT_FALSE(mgr_->IsRunning(t.id));
    EXPECT_EQ(events().back()["payload"]["running"], false);
  }
}

TEST_F(TunnelTest, DynamicTunnelConnectsByIPv4IPv6AndNameResolvedByTheServer) {
  auto t = make("dynamic");
  ASSERT_TRUE(mgr_->Start(t).ok());
  // The HTTP server listens on both loopback addresses at the same port, so "localhost" works
  // whichever one the server resolves it to. The brackets are how a URL writes an IPv6 address.
  for (std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    auto page = curl(fetch(t, "index.html", host));
    EXPECT_EQ(page.exit_code, 0) << page.output;
    EXPECT_EQ(page.output, kPage);
  }
}

TEST_F(TunnelTest, ATakenPortFailsTheStartWithItsAddressAndCause) {
  struct Case {
    std::string type, prefix;
  };
  for (const auto& c : std::vector<Case>{{"local", "本地监听 "}, {"dynamic", "SOCKS5 本地监听 "}, {"remote", "远端监听 "}}) {
    SCOPED_TRACE(c.type);
    auto t = make(c.type);
    // Takes the port the tunnel is about to need. For the remote kind it is sshd that fails to
    // bind, which works because it runs on this machine too.
    int taken = listen_on(entry_port(t));
    ASSERT_GE(taken, 0);
    size_t events_before = events().size();
    auto started = mgr_->Start(t);
    ::close(taken);
    ASSERT_FALSE(started.ok());
    std::string head = c.prefix + "127.0.0.1:" + std::to_string(entry_port(t)) + " 失败: ";
    EXPECT_EQ(started.error().message.substr(0, head.size()), head) << started.error().message;
    // For a remote tunnel only the start of the message is compared, since the refusal comes from
    // the server and not from a local bind.
    if (c.type != "remote") {
      EXPECT_EQ(started.error().message, head + "bind: Address already in use");
    }
    EXPECT_FALSE(mgr_->IsRunning(t.id));
    // The number of events is compared with the count taken before the start, so even an event
    // saying "not running" would fail this.
    EXPECT_EQ(events().size(), events_before) << "a failed start is reported to the caller only";
    EXPECT_EQ(mgr_->States({t})[0].running, false);
  }
}

TEST_F(TunnelTest, AStalledClientHoldsUpNeitherOtherConnectionsNorTheTerminal) {
  auto t = make("dynamic");
  ASSERT_TRUE(mgr_->Start(t).ok());
  // Asks for the big file and never reads it.
  int stalled = socks_connect(static_cast<int>(t.localPort), http_port_);
  ASSERT_GE(stalled, 0);
  // The answer is 100 MiB and nobody reads it, so the socket buffers fill up and the tunnel is
  // left with data it cannot deliver.
  send_text(stalled, "GET /big.bin HTTP/1.0\r\n\r\n");

  std::vector<std::thread> clients;
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never moves.
  std::vector<fx::CommandResult> results(50);
  for (size_t i = 0; i < results.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, so the threads must be joined before these locals go away.
    clients.emplace_back([&, i] {
      fs::path out = dir_ / ("mid-" + std::to_string(i));
      auto args = fetch(t, "mid.bin");
      args.insert(args.begin(), {"-o", out.string()});
      results[i] = curl(args);
      if (results[i].exit_code == 0 && !same_file(out, *files_ / "mid.bin")) results[i].output = "damaged";
    });
  }
  // The terminal shares the tunnel's connection.
  auto held = pool_->Acquire("s1", nullptr);
  ASSERT_TRUE(held.ok());
  auto shell = held.value().client->open_session();
  ASSERT_TRUE(shell.ok());
  ASSERT_TRUE(shell.value()->request_exec("echo still-answering").ok());
  std::string echoed;
  char buf[256];
  // Reads until the channel ends or fails; the whole line must arrive while one client stalls and
  // fifty downloads share the connection.
  for (;;) {
    auto n = shell.value()->read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) break;
    echoed.append(buf, n.value());
  }
  EXPECT_EQ(echoed, "still-answering\n");
  shell.value()->close();
  // The results may be read only after every thread has finished.
  for (auto& c : clients) c.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].exit_code, 0) << i << ": " << results[i].output;
  held.value().release();
  ::close(stalled);
}

TEST_F(TunnelTest, StopClosesLiveConnectionsAndFreesThePortAtOnce) {
  for (std::string type : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(type);
    auto t = make(type);
    ASSERT_TRUE(mgr_->Start(t).ok());
    // A SOCKS client must finish its handshake before it can speak HTTP; the other two kinds reach
    // the HTTP server straight from the connect.
    int fd = type == "dynamic" ? socks_connect(entry_port(t), http_port_) : connect_to("127.0.0.1", entry_port(t));
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
    // Having 64 KiB in hand proves that data flows, so Stop meets a live transfer and not one
    // still being set up.
    ASSERT_EQ(read_exactly(fd, 65536).size(), 65536u) << "the download is under way";

    mgr_->Stop(t.id);
    if (type == "remote") {
      // sshd held this listener, so a connect is the test: it must be refused as soon as Stop has
      // returned.
      int again = connect_to("127.0.0.1", entry_port(t));
      EXPECT_LT(again, 0) << "the server no longer listens";
      if (again >= 0) ::close(again);
    } else {
      // Here the listener was in this process, so binding the port again shows that it was
      // released.
      int again = listen_on(entry_port(t));
      EXPECT_GE(again, 0) << "the port is free";
      if (again >= 0) ::close(again);
    }
    bool closed = false;
    // What was already in the socket buffers may still arrive, so it is read to the end before the
    // close is judged.
    std::string rest = read_to_end(fd, std::chrono::seconds(60), &closed);
    EXPECT_TRUE(closed);
    // Half of the 100 MiB file: far more than buffers should hold, yet clearly less than a
    // finished download.
    EXPECT_LT(rest.size(), size_t(50) << 20) << "the connection ended with the tunnel, not with the file";
    ::close(fd);
  }
}

TEST_F(TunnelTest, MalformedSocksRequestsAreRefusedAndTheTunnelServesOn) {
  auto t = make("dynamic");
  ASSERT_TRUE(mgr_->Start(t).ok());
  const std::string hello("\x05\x01\x00", 3);
  const std::string accepted("\x05\x00", 2);
  auto reply = [](int code) { return std::string("\x05", 1) + char(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); };
  // 0x0050 is port 80; the refusals have to come without any connect to it.
  auto port = std::string("\x00\x50", 2);
  struct Case {
    std::string name, sent;
    bool half_close;  // the client stops sending after `sent`
    std::string answer;
  };
  std::vector<Case> cases = {
      {"greeting of another version", std::string("\x04\x01\x00", 3), false, ""},
      {"request of another version", hello + std::string("\x04\x01\x00\x01\x7f\x00\x00\x01", 8) + port, false,
       accepted + reply(1)},
      {"BIND", hello + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01", 8) + port, false, accepted + reply(7)},
      {"UDP ASSOCIATE", hello + std::string("\x05\x03\x00\x01\x7f\x00\x00\x01", 8) + port, false, accepted + reply(7)},
      {"unknown address type", hello + std::string("\x05\x01\x00\x05\x7f\x00\x00\x01", 8) + port, false,
       accepted + reply(8)},
      {"truncated request", hello + std::string("\x05\x01\x00\x03\x20" "abc", 8), true, accepted},
      {"truncated greeting", std::string("\x05\x04\x00", 3), true, ""},
      {"oversized name", hello + std::string("\x05\x01\x00\x03\xfe", 5) + std::string(254, 'a') + port, false,
       accepted + reply(1)},
      {"name with a NUL", hello + std::string("\x05\x01\x00\x03\x0b" "127.0.0.1\0x", 16) + port, false,
       accepted + reply(1)},
      {"empty name", hello + std::string("\x05\x01\x00\x03\x00", 5) + port, false, accepted + reply(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to("127.0.0.1", static_cast<int>(t.localPort));
    ASSERT_GE(fd, 0);
    send_text(fd, c.sent);
    // Ends only the sending side, so the proxy sees the end of input instead of waiting for the
    // rest, while its answer can still be read.
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    bool closed = false;
    // Reading up to the close makes the comparison exact: a missing byte fails it, and so does an
    // extra one.
    EXPECT_EQ(read_to_end(fd, std::chrono::seconds(30), &closed), c.answer);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // A client offering only user/password is still let in without it.
  int fd = connect_to("127.0.0.1", static_cast<int>(t.localPort));
  send_text(fd, std::string("\x05\x01\x02", 3));
  EXPECT_EQ(read_exactly(fd, 2), accepted);
  ::close(fd);
  auto page = curl(fetch(t, "index.html"));
  EXPECT_EQ(page.output, kPage);
  EXPECT_TRUE(mgr_->IsRunning(t.id));
}

TEST_F(TunnelTest, AnUnreachableTargetFailsOnlyItsOwnConnection) {
  auto t = make("dynamic");
  ASSERT_TRUE(mgr_->Start(t).ok());
  int closed_port = fx::free_port("127.0.0.1");
  int fd = connect_to("127.0.0.1", static_cast<int>(t.localPort));
  // The same bytes socks_connect sends, written out here because that helper answers only -1 on a
  // refusal and the test needs the reply itself.
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(closed_port >> 8);
  req += static_cast<char>(closed_port & 0xff);
  send_text(fd, req);
  bool closed = false;
  // The method is accepted (05 00), then the reply carries code 04, host unreachable, in place of
  // success, and the connection is closed.
  EXPECT_EQ(read_to_end(fd, std::chrono::seconds(60), &closed),
            std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(curl(fetch(t, "index.html")).output, kPage);
}

// The library keeps the answer to a keepalive probe until the next global request, which then
// took that answer for its own.
TEST_F(TunnelTest, RemoteTunnelStartsOnAConnectionThatHasBeenProbed) {
  // Set before the connection is acquired, so that it applies to the connection being dialled.
  set_keepalive(1);
  // Holding this reference keeps the connection open through the sleep, and the tunnel then starts
  // on the same, already probed one.
  auto held = pool_->Acquire("s1", nullptr);
  ASSERT_TRUE(held.ok());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few probes go by
  auto t = make("remote");
  auto started = mgr_->Start(t);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(curl(fetch(t, "index.html")).output, kPage);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // and a probe after it
  mgr_->Stop(t.id);
  int again = connect_to("127.0.0.1", entry_port(t));
  EXPECT_LT(again, 0) << "the cancel reached the server";
  if (again >= 0) ::close(again);
  held.value().release();
}

// Two starts with different definitions and a stop, all at once: without one-at-a-time per id the
// later registration replaced the earlier one, whose listener and pool reference nothing stopped.
TEST_F(TunnelTest, StartsRacingAStopLeaveNoListenerBehind) {
  // Both definitions have the id "t1" but different local ports, so they compete for one place in
  // the manager and a listener left behind can be told by its port.
  auto a = make("local");
  auto b = make("local");
  for (int round = 0; round < 40; ++round) {
    // Each thread writes only its own result, and both are read after the joins.
    Result<void> ra = success(), rb = success();
    std::thread t1([&] { ra = mgr_->Start(a); });
    std::thread t2([&] { rb = mgr_->Start(b); });
    std::thread t3([&] { mgr_->Stop(a.id); });
    t1.join();
    t2.join();
    t3.join();
    // Whatever the order, both starts must report success, even when the stop or the other start
    // comes right behind.
    EXPECT_TRUE(ra.ok()) << ra.error().message;
    EXPECT_TRUE(rb.ok()) << rb.error().message;
  }
  // The last round may end with either definition running or with none, so one more stop comes
  // before the ports are checked.
  mgr_->Stop(a.id);
  // Both ports are tried, as either start could have been the one whose listener was lost.
  for (int port : {entry_port(a), entry_port(b)}) {
    int fd = listen_on(port);
    EXPECT_GE(fd, 0) << port << " is still taken";
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(TunnelBridgeTest, MarkedTunnelsStartWithTheMainWindow) {
  fs::path data = dir_ / "app-data", home = dir_ / "app-home";
  kelvane::testing::seed_session(data, home, "s-auto", "auto", *sshd_);
  {
    auto store = store::Store::Open(data.string());
    ASSERT_TRUE(store.ok());
    // The server's keys are stored beforehand: the tunnel dials during startup, when this test
    // answers no host-key question.
    for (const auto& key : sshd_->host_keys())
      ASSERT_TRUE(store.value()->UpsertKnownHost(models::KnownHost{sshd_->host(), sshd_->port(), key.type, key.fingerprint, "", 0}).ok());
    auto on = make("dynamic", "t-on");
    // Replaces the "s1" set by make(), which exists in the fixture's store but not in the
    // program's own data folder.
    on.sessionId = "s-auto";
    on.autoStart = true;
    auto off = make("dynamic", "t-off");
    off.sessionId = "s-auto";
    ASSERT_TRUE(store.value()->SaveTunnel(on).ok());
    ASSERT_TRUE(store.value()->SaveTunnel(off).ok());
  }
  // Started after the block above has closed its store, so the program is the only one with the
  // data folder open.
  kelvane::testing::ServedClient c(data, home);
  ASSERT_TRUE(c.connected);
  Json list;
  // The tunnel dials in the background, so its state is polled for up to 60 seconds. The list is
  // expected with t-off first, although t-on was saved first.
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    list = c.call("TunnelList")["result"];
    if (list.size() == 2 && list[1]["running"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[1]["id"], "t-on");
  EXPECT_EQ(list[1]["running"], true) << list.dump();
  EXPECT_EQ(list[0]["running"], false) << "only marked tunnels start";
  // Only the type and the local port are filled in, as fetch() needs no more for a dynamic tunnel.
  models::Tunnel on;
  on.type = "dynamic";
  on.localPort = list[1]["localPort"].get<int64_t>();
  EXPECT_EQ(curl(fetch(on, "index.html")).output, kPage);
  EXPECT_EQ(c.stop(), 0);
}

TEST_F(TunnelBridgeTest, MethodsSaveStartRestartAndDelete) {
  fs::path data = dir_ / "app-data", home = dir_ / "app-home";
  kelvane::testing::seed_session(data, home, "s-b", "b", *sshd_);
  {
    auto store = store::Store::Open(data.string());
    ASSERT_TRUE(store.ok());
    for (const auto& key : sshd_->host_keys())
      ASSERT_TRUE(store.value()->UpsertKnownHost(models::KnownHost{sshd_->host(), sshd_->port(), key.type, key.fingerprint, "", 0}).ok());
  }
  kelvane::testing::ServedClient c(data, home);
  ASSERT_TRUE(c.connected);
  int port = fx::free_port("127.0.0.1");
  Json draft = {{"id", ""},        {"sessionId", "s-b"}, {"name", ""},       {"type", "dynamic"}, {"localHost", ""},
                {"localPort", port}, {"remoteHost", ""},  {"remotePort", 0}, {"autoStart", false}};
  Json saved = c.call("TunnelSave", Json::array({draft}));
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  std::string id = saved["result"]["id"];
  EXPECT_EQ(id.rfind("tn-", 0), 0u);
  EXPECT_EQ(saved["result"]["localHost"], "127.0.0.1");
  EXPECT_EQ(saved["result"]["name"], "dynamic " + std::to_string(port) + "\u2192:0");

  // A local tunnel needs a fixed target, and this one names none, so it is refused before anything
  // is stored; the list below still has one entry.
  Json refused = c.call("TunnelSave", Json::array({Json{{"type", "local"}, {"sessionId", "s-b"}, {"localPort", 1}}}));
  EXPECT_EQ(refused["error"], "本地转发需要本地端口与远端目标");

  EXPECT_FALSE(c.call("TunnelStart", Json::array({id})).contains("error"));
  Json list = c.call("TunnelList")["result"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["running"], true);
  EXPECT_EQ(list[0]["binds"], "SOCKS5 127.0.0.1:" + std::to_string(port));

  // Saving a running tunnel restarts it; a port in use fails the call, the record is saved anyway.
  int taken_port = fx::free_port("127.0.0.1");
  int taken = listen_on(taken_port);
  ASSERT_GE(taken, 0);
  // Keeps the id of the running tunnel and changes only its port, so this save is an update and
  // not a second record.
  Json moved = saved["result"];
  moved["localPort"] = taken_port;
  Json restart = c.call("TunnelSave", Json::array({moved}));
  ::close(taken);
  EXPECT_EQ(restart["error"], "SOCKS5 本地监听 127.0.0.1:" + std::to_string(taken_port) + " 失败: bind: Address already in use");
  list = c.call("TunnelList")["result"];
  ASSERT_EQ(list.size(), 1u);
  // The new port was stored although the restart failed. The error went to the caller alone, so
  // the listed state is simply "not running" with no error text.
  EXPECT_EQ(list[0]["localPort"], taken_port);
  EXPECT_EQ(list[0]["running"], false);
  EXPECT_EQ(list[0]["err"], "");
  int old_port = listen_on(port);
  EXPECT_GE(old_port, 0) << "the old listener was stopped";
  if (old_port >= 0) ::close(old_port);

  // Deleting a running tunnel stops it first.
  EXPECT_FALSE(c.call("TunnelStart", Json::array({id})).contains("error"));
  EXPECT_FALSE(c.call("TunnelDelete", Json::array({id})).contains("error"));
  EXPECT_TRUE(c.call("TunnelList")["result"].empty());
  int freed = listen_on(taken_port);
  // The earlier start succeeded on the port taken before, so this checks the listener that the
  // delete had to stop.
  EXPECT_GE(freed, 0) << "the deleted tunnel no longer listens";
  if (freed >= 0) ::close(freed);
  // The record is gone, so its id can no longer be started.
  EXPECT_TRUE(c.call("TunnelStart", Json::array({id})).contains("error"));
  EXPECT_EQ(c.stop(), 0);
}

TEST_F(TunnelTest, LosingTheConnectionFailsARemoteTunnelAndLeavesALocalOneListening) {
  auto remote = make("remote", "t-remote");
  auto local = make("local", "t-local");
  ASSERT_TRUE(mgr_->Start(remote).ok());
  ASSERT_TRUE(mgr_->Start(local).ok());
  sshd_->restart();  // every established connection drops

  std::string where = "127.0.0.1:" + std::to_string(remote.remotePort);
  bool failed = false;
  // The loss is noticed in the background, so the recorded events are scanned every 100 ms, for 60
  // seconds at most.
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline && !failed;) {
    for (const auto& e : events())
      if (e["payload"]["id"] == "t-remote" && e["payload"]["running"] == false)
        failed = e["payload"]["err"] == "远端监听 " + where + " 已关闭";
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(failed);
  auto states = mgr_->States({remote, local});
  EXPECT_FALSE(states[0].running);
  // The same text must be in the state as in the event, so a caller that asks later still learns
  // why the tunnel ended.
  EXPECT_EQ(states[0].err, "远端监听 " + where + " 已关闭");
  // The local listener belongs to this process and outlives the connection, whereas the remote one
  // lived in the sshd session that was dropped.
  EXPECT_TRUE(states[1].running);
  // The local tunnel still accepts, and closes what it can no longer carry.
  int fd = connect_to("127.0.0.1", entry_port(local));
  ASSERT_GE(fd, 0);
  bool closed = false;
  // The accept succeeds, but with the connection lost the client gets a close and not a single
  // byte.
  EXPECT_EQ(read_to_end(fd, std::chrono::seconds(60), &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  // A new start takes a fresh connection from the pool.
  pool_->CloseSession("s1");
  ASSERT_TRUE(mgr_->Start(remote).ok());
  EXPECT_EQ(curl(fetch(remote, "index.html")).output, kPage);
}

// The server's connect to a target that never answers takes as long as the target lets it; the
// other connections of the tunnel, and the channels of the same connection, do not wait for it.
TEST_F(TunnelTest, AConnectThatHangsHoldsUpNoOtherConnection) {
  // A listener whose queue is full: further handshakes get no answer.
  int port = fx::free_port("127.0.0.1");
  int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 leaves hardly any room in the queue, and nothing here ever calls accept, so the
  // few connections below fill it for good.
  ASSERT_EQ(::listen(stuck, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects that no longer fit would otherwise hang the test itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }

  auto t = make("dynamic");
  ASSERT_TRUE(mgr_->Start(t).ok());
  int hanging = connect_to("127.0.0.1", static_cast<int>(t.localPort));
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  send_text(hanging, req);
  // Only the method reply can be expected; the reply to the request has to wait for a connect that
  // does not finish.
  EXPECT_EQ(read_exactly(hanging, 2), std::string("\x05\x00", 2));

  // This limit of 20 seconds replaces the 300 set in curl(), so a page held up by the hanging
  // connect fails soon.
  auto page = curl({"--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(t.localPort),
                    "http://127.0.0.1:" + std::to_string(http_port_) + "/index.html"});
  EXPECT_EQ(page.output, kPage) << "another connection waited for the hanging one";

  ::close(hanging);
  // Kept open until now, since closing them earlier could have made room in the queue and let the
  // hanging connect through.
  for (int fd : fillers) ::close(fd);
  ::close(stuck);
}

// A client that shuts its side for writing once it has sent everything still gets the answer,
// which the far end gives only after it has seen that end: the half-close goes through the tunnel.
TEST_F(TunnelTest, AClientThatHalfClosesStillGetsTheAnswer) {
  const std::string data = random_bytes(3 << 20);
  for (std::string type : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(type);
    auto t = to_after_end(make(type));
    ASSERT_TRUE(mgr_->Start(t).ok());
    for (size_t size : {size_t(5), data.size()}) {
      SCOPED_TRACE(size);
      int fd = open_through(t, after_end_port_);
      ASSERT_GE(fd, 0);
      std::string back = half_close_exchange(fd, data.substr(0, size));
      EXPECT_EQ(back.size(), size);
      EXPECT_TRUE(back == data.substr(0, size));
      ::close(fd);
    }
    mgr_->Stop(t.id);
  }
}

// A server that will not forward: each connection ends, and the tunnel's state tells why; a jump
// through that server names the reason too.
TEST_F(TunnelTest, AServerThatForbidsForwardingSaysSoInTheTunnelStateAndTheJump) {
  const std::string refused = "服务器拒绝打开通道: 管理策略禁止 (administratively prohibited)";
  auto jumper = kelvane::testing::test_session_rec(*vault_, "s-jump", "jumper", *sshd_);
  jumper.session.jumpSessionId = "s1";
  ASSERT_TRUE(store_->SaveSessionRec(jumper).ok());
  const std::string target = "127.0.0.1:" + std::to_string(http_port_);
  // The server may add words of its own after the reason.
  auto starts = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
  for (std::string config : {"AllowTcpForwarding no", "DisableForwarding yes", "PermitOpen 127.0.0.1:1"}) {
    SCOPED_TRACE(config);
    sshd_->reconfigure({config});
    pool_->CloseSession("s1");
    for (std::string type : {"local", "dynamic"}) {
      SCOPED_TRACE(type);
      {
        std::lock_guard lock(events_mu_);
        events_.clear();
      }
      auto t = make(type, "t-" + type);
      ASSERT_TRUE(mgr_->Start(t).ok());
      int fd = connect_to("127.0.0.1", entry_port(t));
      ASSERT_GE(fd, 0);
      std::string expected;
      if (type == "dynamic") {
        std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        req += static_cast<char>(http_port_ >> 8);
        req += static_cast<char>(http_port_ & 0xff);
        send_text(fd, req);
        expected = std::string("\x05\x00\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 12);
      }
      bool closed = false;
      EXPECT_EQ(read_to_end(fd, std::chrono::seconds(60), &closed), expected);
      EXPECT_TRUE(closed);
      ::close(fd);
      Json state = wait_for_err(t.id, refused);
      ASSERT_FALSE(state.is_null()) << "no state told of the refusal";
      EXPECT_TRUE(starts(state["err"], "经服务器连接 " + target + " 失败: " + refused)) << state["err"];
      EXPECT_EQ(state["running"], true) << "the tunnel still listens";
      EXPECT_EQ(mgr_->States({t})[0].err, state["err"]);
      mgr_->Stop(t.id);
    }
    pool_->CloseSession("s-jump");
    auto jumped = pool_->Acquire("s-jump", nullptr);
    ASSERT_FALSE(jumped.ok());
    std::string through = "经跳板机连接 " + sshd_->host() + ":" + std::to_string(sshd_->port()) + " 失败: " + refused;
    EXPECT_NE(jumped.error().message.find(through), std::string::npos) << jumped.error().message;
  }
}

// Under a thread limit a flood of idle clients (or of connections the server forwards) is turned
// away connection by connection; the program and the tunnel live on.
TEST_F(TunnelBridgeTest, AThreadLimitTurnsConnectionsAwayNotTheProgram) {
  auto c = start_app("s-lim");
  ASSERT_TRUE(c->connected);
  const std::string refusal("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (std::string type : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(type);
    auto t = to_after_end(make(type, "t-" + type));
    t.sessionId = "s-lim";
    ASSERT_TRUE(c->call("TunnelSave", Json::array({Json(t)})).contains("result"));
    Json started = c->call("TunnelStart", Json::array({t.id}));
    ASSERT_FALSE(started.contains("error")) << started.dump();
    {
      ThreadLimit limit(c->served.pid, 6);
      std::vector<int> idle;
      for (int i = 0; i < 41; ++i) idle.push_back(connect_to("127.0.0.1", entry_port(t)));
      Json row = wait_for_row(*c, t.id, "拒绝连接: 无法创建线程: ");
      ASSERT_FALSE(row.is_null()) << "the program ended or said nothing";
      EXPECT_EQ(row["running"], true);
      if (type == "dynamic") {
        int refused = 0;
        for (int fd : idle) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) == 1 && read_to_end(fd, std::chrono::seconds(5)) == refusal) ++refused;
        }
        EXPECT_GT(refused, 0) << "a turned-away SOCKS5 client gets the failure reply";
      }
      for (int fd : idle) ::close(fd);
    }
    int fd = open_through(t, after_end_port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(half_close_exchange(fd, "still here"), "still here");
    ::close(fd);
    EXPECT_FALSE(c->call("TunnelStop", Json::array({t.id})).contains("error"));
  }
  EXPECT_EQ(c->stop(), 0);
}

// Out of descriptors, a listener waits and accepts again once there are some; it neither stops
// for good nor ends without a word.
TEST_F(TunnelBridgeTest, ATunnelShortOfDescriptorsAcceptsAgainLater) {
  auto c = start_app("s-fd");
  ASSERT_TRUE(c->connected);
  for (std::string type : {"local", "dynamic"}) {
    SCOPED_TRACE(type);
    auto t = make(type, "t-" + type);
    t.sessionId = "s-fd";
    ASSERT_TRUE(c->call("TunnelSave", Json::array({Json(t)})).contains("result"));
    ASSERT_FALSE(c->call("TunnelStart", Json::array({t.id})).contains("error"));
    // Served before the shortage (which also settles the sanitizer build's type checks: they need
    // descriptors of their own).
    EXPECT_EQ(curl(fetch(t, "index.html")).output, kPage);
    std::vector<int> clients;
    {
      DescriptorLimit limit(c->served.pid, 2);
      for (int i = 0; i < 6; ++i) clients.push_back(connect_to("127.0.0.1", entry_port(t)));
      Json row = wait_for_row(*c, t.id, "暂停接受连接: accept: Too many open files");
      EXPECT_FALSE(row.is_null()) << "the shortage is shown";
      EXPECT_EQ(row["running"], true);
    }
    for (int fd : clients) ::close(fd);
    auto args = fetch(t, "index.html");
    args.insert(args.begin(), {"--max-time", "60"});
    auto again = curl(args);
    EXPECT_EQ(again.output, kPage) << "accepting went on";
    Json list = c->call("TunnelList")["result"];
    for (const auto& row : list)
      if (row["id"] == t.id) EXPECT_EQ(row["running"], true);
    EXPECT_FALSE(c->call("TunnelStop", Json::array({t.id})).contains("error"));
  }
  EXPECT_EQ(c->stop(), 0);
}

// Past its cap a tunnel turns each further connection away and says so; those it holds go on.
TEST_F(TunnelTest, ConnectionsPastTheCapAreTurnedAway) {
  const size_t cap = 256;
  for (std::string type : {"local", "dynamic", "remote"}) {
    SCOPED_TRACE(type);
    auto t = to_after_end(make(type));
    ASSERT_TRUE(mgr_->Start(t).ok());
    std::vector<int> held;
    for (size_t i = 0; i < cap; ++i) held.push_back(connect_to("127.0.0.1", entry_port(t)));
    // Held connections are served: the first answers its greeting now, or its data at the end.
    send_text(held[0], type == "dynamic" ? std::string("\x05\x01\x00", 3) : "first");
    if (type == "dynamic") EXPECT_EQ(read_exactly(held[0], 2), std::string("\x05\x00", 2));
    Json state = wait_for_err(t.id, " 拒绝连接: 连接数已达上限 256", std::chrono::seconds(1));
    EXPECT_TRUE(state.is_null()) << "refused at the cap, not before it";

    int over = connect_to("127.0.0.1", entry_port(t));
    ASSERT_GE(over, 0);
    bool closed = false;
    std::string answer = read_to_end(over, std::chrono::seconds(60), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, type == "dynamic" ? std::string("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12) : "");
    ::close(over);
    state = wait_for_err(t.id, " 拒绝连接: 连接数已达上限 256");
    ASSERT_FALSE(state.is_null());
    EXPECT_EQ(state["running"], true);
    if (type != "dynamic") {
      ::shutdown(held[0], SHUT_WR);
      EXPECT_EQ(read_to_end(held[0]), "first") << "a held connection still goes through";
    }
    for (int fd : held) ::close(fd);
    mgr_->Stop(t.id);
    std::lock_guard lock(events_mu_);
    events_.clear();
  }
}
