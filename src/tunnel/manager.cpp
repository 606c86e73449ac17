#include "tunnel/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <thread>

#include "core/net.h"
#include "core/thread.h"
#include "core/time.h"
#include "tunnel/socks5.h"

namespace kelvane::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Bulk channels: at 40 ms a smaller window caps a download well below the link. A connection whose
// client stops reading holds at most about two windows here before the server is stopped.
constexpr uint32_t kWindow = 4 * 1024 * 1024;
const sshx::ChannelOptions kChannelOptions{.window = kWindow, .read_ahead = kWindow};
constexpr size_t kCopyChunk = 256 * 1024;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kSocksDeadline = std::chrono::seconds(30);
// Connections one tunnel forwards at once; each holds up to two threads.
constexpr size_t kMaxConnections = 256;
// How long an accept loop short of descriptors waits before it tries again.
constexpr auto kShortagePause = std::chrono::milliseconds(200);

std::string system_error(const char* call, int err) { return std::string(call) + ": " + std::strerror(err); }

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

Result<void> resolve(const std::string& host, int64_t port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.list);
  if (rc != 0) return Error{std::string("lookup ") + host + ": " + gai_strerror(rc)};
  return success();
}

void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<int> listen_tcp(const std::string& host, int64_t port) {
  AddrInfo ai;
  if (auto r = resolve(host, port, true, ai); !r.ok()) return r.error();
  std::string last = "no address";
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = system_error("socket", errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = system_error("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, 128) != 0) {
      last = system_error("listen", errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  return Error{last};
}

Result<int> connect_tcp(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  Connected c = kelvane::connect_tcp(host, port, Clock::now() + timeout);
  if (c.fd >= 0) {
    no_delay(c.fd);
    return c.fd;
  }
  using Step = ConnectFailure::Step;
  switch (c.failure.step) {
    case Step::lookup: return Error{"lookup " + host + ": " + c.failure.cause()};
    case Step::no_address: break;
    case Step::socket: return Error{"dial tcp " + address_text(host, port) + ": socket: " + c.failure.cause()};
    case Step::connect:
    case Step::timeout: return Error{"dial tcp " + address_text(host, port) + ": connect: " + c.failure.cause()};
  }
  return Error{"dial tcp " + address_text(host, port) + ": no address"};
}

std::pair<std::string, int> peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"127.0.0.1", 0};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return {text, ntohs(a->sin6_port)};
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return {text, ntohs(a->sin_port)};
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `buf` holds `need` bytes; false on end of stream, error or the deadline.
bool read_until(int fd, std::string& buf, size_t need, Clock::time_point deadline) {
  char chunk[512];
  while (buf.size() < need) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, need - buf.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool send_before(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One forwarded connection: a socket and, once opened, its channel. Closing it from any thread
// wakes both copying directions; the socket itself is closed only by its own worker, so a late
// close never hits a reused descriptor.
struct Link {
  std::mutex mu;
  int fd = -1;
  std::shared_ptr<sshx::Channel> channel;
  bool closed = false;

  explicit Link(int socket) : fd(socket) {}

  void close() {
    std::shared_ptr<sshx::Channel> ch;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      ch = channel;
    }
    if (ch) ch->close();
  }

  // False when the link was closed before the channel came.
  bool attach(std::shared_ptr<sshx::Channel> ch) {
    {
      std::lock_guard lock(mu);
      channel = ch;
      if (!closed) return true;
    }
    ch->close();
    return false;
  }

  void release_socket() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Copies both ways. An end of stream is passed on (channel end-of-file, or the socket shut for
// writing) while the other way goes on, so a client that half-closes still gets its answer; both
// close once the channel has closed, or at once on an error either way.
void pipe(Link& link) {
  int fd = link.fd;
  auto& channel = *link.channel;
  auto back = start_thread([&link, &channel, fd] {
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      auto n = channel.read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (n.value() == 0) {
        ::shutdown(fd, SHUT_WR);
        // The server closes the channel once both ways have ended (or closes it outright).
        while (!channel.wait_closed(std::chrono::minutes(1))) {
        }
        break;
      }
      if (!send_all(fd, std::string_view(buf.data(), n.value()))) break;
    }
    link.close();
  });
  if (!back.ok()) {
    link.close();
    return;
  }
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      channel.send_eof();  // sent once every byte written before it has gone
      break;
    }
    if (n < 0 || !channel.write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) {
      link.close();
      break;
    }
  }
  back.value().join();
}

// A connection the tunnel cannot take: the client gets the SOCKS5 failure reply (after the
// answer to its greeting, which it waits for first) or just the close.
void refuse_socks(int fd) {
  std::string answer = std::string("\x05\x00", 2) + socks5::reply(socks5::kGeneralFailure);
  ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the client already sent, taken so the close sends no reset that could drop the answer.
  char drain[512];
  while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

Result<models::Tunnel> prepare_for_save(models::Tunnel t) {
  if (t.id.empty()) t.id = "tn-" + std::to_string(unix_nanos());
  if (t.localHost.empty()) t.localHost = "127.0.0.1";
  if (t.type == "dynamic" && t.localPort == 0) return Error{"动态转发需要本地端口"};
  if (t.type == "local" && (t.localPort == 0 || t.remoteHost.empty() || t.remotePort == 0))
    return Error{"本地转发需要本地端口与远端目标"};
  if (t.type == "remote" && (t.remotePort == 0 || t.localPort == 0)) return Error{"远程转发需要远端端口与本地目标"};
  if (t.name.empty())
    t.name = t.type + " " + std::to_string(t.localPort) + "\u2192" + t.remoteHost + ":" + std::to_string(t.remotePort);
  return t;
}

// ---- one started tunnel ----------------------------------------------------------------------------

struct Manager::Active {
  struct Worker {
    std::thread thread;
    std::shared_ptr<Link> link;
    bool done = false;  // under mu: the worker has finished and may be joined
  };

  // Written before the tunnel is registered, read-only afterwards (and by Stop, which took it out).
  models::Tunnel tunnel;
  std::string binds;
  std::string label;  // "本地监听 127.0.0.1:8080": what the tunnel's own messages are about
  std::vector<std::function<void()>> closers;
  std::shared_ptr<sshx::Connection> client;
  int listen_fd = -1;
  std::shared_ptr<sshx::RemoteListener> remote;
  std::thread accept_thread;
  std::function<void(const std::string&)> fail;
  std::function<void(const std::string&)> note;

  std::mutex mu;
  std::condition_variable stop_wanted;  // wakes an accept loop waiting out a shortage
  bool running = true;
  std::string err;
  bool stopping = false;
  std::list<Worker> workers;

  enum class Taken { served, refused, stopping };

  // Runs `serve` for a new connection on a thread of its own. Refused (nothing run, the caller
  // turns the client away) at the connection cap or when no thread can be had.
  Taken spawn(std::shared_ptr<Link> link, std::function<void(Link&)> serve) {
    std::string refusal;
    {
      std::lock_guard lock(mu);
      if (stopping) return Taken::stopping;
      for (auto it = workers.begin(); it != workers.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        it->thread.join();
        it = workers.erase(it);
      }
      if (workers.size() >= kMaxConnections) {
        refusal = "连接数已达上限 " + std::to_string(kMaxConnections);
      } else {
        auto& w = workers.emplace_back();
        w.link = link;
        auto thread = start_thread([this, link, serve = std::move(serve), &w] {
          serve(*link);
          link->close();
          link->release_socket();
          std::lock_guard lock(mu);
          w.done = true;
        });
        if (thread.ok()) {
          w.thread = std::move(thread).value();
          return Taken::served;
        }
        workers.pop_back();
        refusal = thread.error().message;
      }
    }
    note(label + " 拒绝连接: " + refusal);
    return Taken::refused;
  }

  // Waits `pause` unless a stop comes first; false when it did.
  bool pause_unless_stopped(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    return !stop_wanted.wait_for(lock, pause, [this] { return stopping; });
  }

  // Ends every forwarded connection and waits for their workers.
  void close_connections() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu);
      stopping = true;
      all.swap(workers);
    }
    for (auto& w : all) w.link->close();
    for (auto& w : all) w.thread.join();
  }

  // The accept loop ended: failed unless a stop ended it.
  void listener_ended(const std::string& cause) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
    }
    fail(cause.empty() ? label + " 已关闭" : label + " 已关闭: " + cause);
  }
};

namespace {

using Active = Manager::Active;

// Opens the channel to `host`:`port` for the client on `fd`. A refusal is the tunnel's news too:
// a server that forbids forwarding otherwise looks like connections that close for no reason.
Result<std::shared_ptr<sshx::Channel>> open_for(Active& a, int fd, const std::string& host, int64_t port) {
  auto [origin, origin_port] = peer_of(fd);
  auto ch = a.client->open_direct_tcpip(host, static_cast<int>(port), origin, origin_port, kChannelOptions);
  if (!ch.ok()) a.note("经服务器连接 " + address_text(host, port) + " 失败: " + ch.error().message);
  return ch;
}

void serve_local(Active& a, const std::string& host, int64_t port, Link& link) {
  auto ch = open_for(a, link.fd, host, port);
  if (!ch.ok() || !link.attach(ch.value())) return;
  pipe(link);
}

void serve_socks(Active& a, Link& link) {
  int fd = link.fd;
  auto deadline = Clock::now() + kSocksDeadline;
  std::string got;
  socks5::Step step;
  while ((step = socks5::greeting(got)).kind == socks5::Step::kMore)
    if (!read_until(fd, got, step.need, deadline)) return;
  if (step.kind != socks5::Step::kDone) return;
  if (!send_before(fd, std::string("\x05\x00", 2), deadline)) return;
  got.clear();
  while ((step = socks5::request(got)).kind == socks5::Step::kMore)
    if (!read_until(fd, got, step.need, deadline)) return;
  if (step.kind == socks5::Step::kRefuse) {
    send_before(fd, socks5::reply(step.reply), deadline);
    return;
  }
  if (step.kind != socks5::Step::kDone) return;
  auto ch = open_for(a, fd, step.host, step.port);
  if (!ch.ok()) {
    send_before(fd, socks5::reply(socks5::kHostUnreachable), deadline);
    return;
  }
  if (!link.attach(ch.value())) return;
  if (!send_before(fd, socks5::reply(socks5::kSucceeded), deadline)) return;
  pipe(link);
}

void serve_remote(const std::string& host, int64_t port, Link& link) {
  auto fd = connect_tcp(host, port, kConnectTimeout);
  if (!fd.ok()) return;
  {
    std::lock_guard lock(link.mu);
    link.fd = fd.value();
    if (link.closed) return;
  }
  pipe(link);
}

// Errors of accept that pass: the process or the system is short of descriptors or memory.
bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Accepts on a local listener until it is closed or breaks; answers why it broke. A shortage
// holds accepting up a while (the waiting connections stay queued), then it goes on.
std::string accept_local(Active& a, const std::function<void(Link&)>& serve, const std::function<void(int)>& refuse) {
  for (;;) {
    int fd = ::accept4(a.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (!shortage(err)) return system_error("accept", err);
      a.note(a.label + " 暂停接受连接: " + system_error("accept", err));
      if (!a.pause_unless_stopped(kShortagePause)) return "";
      continue;
    }
    no_delay(fd);
    auto link = std::make_shared<Link>(fd);
    switch (a.spawn(link, serve)) {
      case Active::Taken::served: break;
      case Active::Taken::refused: refuse(fd); break;
      case Active::Taken::stopping: ::close(fd); return "";
    }
  }
}

void close_socket(int fd) { ::close(fd); }

Result<void> start_local(Active& a) {
  const auto& t = a.tunnel;
  std::string where = address_text(t.localHost, t.localPort);
  auto fd = listen_tcp(t.localHost, t.localPort);
  if (!fd.ok()) return wrap("本地监听 " + where + " 失败", fd.error());
  a.listen_fd = fd.value();
  a.binds = where;
  a.label = "本地监听 " + where;
  auto thread = start_thread([&a, host = t.remoteHost, port = t.remotePort] {
    auto cause = accept_local(a, [&a, host, port](Link& link) { serve_local(a, host, port, link); }, close_socket);
    a.listener_ended(cause);
  });
  if (!thread.ok()) return wrap(a.label + " 失败", thread.error());
  a.accept_thread = std::move(thread).value();
  return success();
}

Result<void> start_dynamic(Active& a) {
  const auto& t = a.tunnel;
  std::string where = address_text(t.localHost, t.localPort);
  auto fd = listen_tcp(t.localHost, t.localPort);
  if (!fd.ok()) return wrap("SOCKS5 本地监听 " + where + " 失败", fd.error());
  a.listen_fd = fd.value();
  a.binds = "SOCKS5 " + where;
  a.label = "SOCKS5 本地监听 " + where;
  auto thread = start_thread([&a] {
    auto cause = accept_local(a, [&a](Link& link) { serve_socks(a, link); }, refuse_socks);
    a.listener_ended(cause);
  });
  if (!thread.ok()) return wrap(a.label + " 失败", thread.error());
  a.accept_thread = std::move(thread).value();
  return success();
}

Result<void> start_remote(Active& a) {
  const auto& t = a.tunnel;
  std::string where = address_text(t.remoteHost, t.remotePort);
  auto listener = a.client->listen_forward(t.remoteHost, static_cast<int>(t.remotePort), kChannelOptions);
  if (!listener.ok()) return wrap("远端监听 " + where + " 失败", listener.error());
  a.remote = listener.value();
  a.binds = "远端 " + where;
  a.label = "远端监听 " + where;
  auto thread = start_thread([&a, host = t.localHost, port = t.localPort] {
    for (;;) {
      auto ch = a.remote->accept();
      if (!ch.ok()) break;
      std::shared_ptr<sshx::Channel> channel = ch.value();
      // The socket comes later, from the worker; a link without one is still closable.
      auto link = std::make_shared<Link>(-1);
      auto taken = a.spawn(link, [host, port, channel](Link& l) {
        if (!l.attach(channel)) return;
        serve_remote(host, port, l);
      });
      if (taken == Active::Taken::served) continue;
      channel->close();
      if (taken == Active::Taken::stopping) break;
    }
    a.listener_ended("");
  });
  if (!thread.ok()) return wrap(a.label + " 失败", thread.error());
  a.accept_thread = std::move(thread).value();
  return success();
}

// Closes the listener and waits for the accept loop.
void close_listener(Active& a) {
  {
    std::lock_guard lock(a.mu);
    a.stopping = true;
  }
  a.stop_wanted.notify_all();
  if (a.listen_fd >= 0) ::shutdown(a.listen_fd, SHUT_RDWR);
  if (a.remote) a.remote->close();
  if (a.accept_thread.joinable()) a.accept_thread.join();
  if (a.listen_fd >= 0) ::close(a.listen_fd);
  a.listen_fd = -1;
}

models::TunnelState state_of(Active& a) {
  models::TunnelState s;
  static_cast<models::Tunnel&>(s) = a.tunnel;
  std::lock_guard lock(a.mu);
  s.running = a.running;
  s.err = a.err;
  s.binds = a.binds;
  return s;
}

}  // namespace

// ---- manager -----------------------------------------------------------------------------------

Manager::Manager(Acquire acquire, Emit emit) : acquire_(std::move(acquire)), emit_(std::move(emit)) {}

Manager::~Manager() { StopAll(); }

std::shared_ptr<Manager::OpLock> Manager::lock_op(const std::string& id) {
  std::shared_ptr<OpLock> op;
  {
    std::lock_guard lock(mu_);
    auto& slot = ops_[id];
    if (!slot) slot = std::make_shared<OpLock>();
    ++slot->refs;
    op = slot;
  }
  op->mu.lock();
  return op;
}

void Manager::unlock_op(const std::string& id, const std::shared_ptr<OpLock>& op) {
  {
    std::lock_guard lock(mu_);
    if (--op->refs == 0) ops_.erase(id);
  }
  op->mu.unlock();
}

void Manager::emit_state(Active& active) {
  if (emit_) emit_("tunnel:state", Json(state_of(active)));
}

Result<void> Manager::Start(const models::Tunnel& tunnel) {
  auto op = lock_op(tunnel.id);
  struct Unlock {
    Manager* m;
    const std::string& id;
    std::shared_ptr<OpLock> op;
    ~Unlock() { m->unlock_op(id, op); }
  } unlock{this, tunnel.id, op};

  stop_locked(tunnel.id);
  auto acquired = acquire_(tunnel.sessionId);
  if (!acquired.ok()) return acquired.error();
  auto a = std::make_shared<Active>();
  a->tunnel = tunnel;
  a->client = acquired.value().client;
  Active* raw = a.get();
  a->fail = [this, raw](const std::string& text) {
    {
      std::lock_guard lock(raw->mu);
      raw->err = text;
      raw->running = false;
    }
    emit_state(*raw);
  };
  // A failure of one connection while the tunnel goes on: shown, once for each new text.
  a->note = [this, raw](const std::string& text) {
    {
      std::lock_guard lock(raw->mu);
      if (raw->stopping || raw->err == text) return;
      raw->err = text;
    }
    emit_state(*raw);
  };
  Result<void> started = success();
  if (tunnel.type == "local") started = start_local(*a);
  else if (tunnel.type == "remote") started = start_remote(*a);
  else if (tunnel.type == "dynamic") started = start_dynamic(*a);
  else started = Error{"未知隧道类型: " + tunnel.type};
  if (!started.ok()) {
    close_listener(*a);
    acquired.value().release();
    return started;
  }
  a->closers.push_back(acquired.value().release);
  {
    std::lock_guard lock(mu_);
    active_[tunnel.id] = a;
  }
  emit_state(*a);
  return success();
}

void Manager::Stop(const std::string& id) {
  auto op = lock_op(id);
  stop_locked(id);
  unlock_op(id, op);
}

void Manager::stop_locked(const std::string& id) {
  std::shared_ptr<Active> a;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    a = it->second;
    active_.erase(it);
  }
  {
    std::lock_guard lock(a->mu);
    a->running = false;
  }
  close_listener(*a);
  a->close_connections();
  for (auto& closer : a->closers) closer();
  emit_state(*a);
}

void Manager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, a] : active_) ids.push_back(id);
  }
  for (const auto& id : ids) Stop(id);
}

bool Manager::IsRunning(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return false;
  std::lock_guard state_lock(it->second->mu);
  return it->second->running;
}

std::vector<models::TunnelState> Manager::States(const std::vector<models::Tunnel>& tunnels) {
  std::vector<models::TunnelState> out;
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels) {
    models::TunnelState s;
    static_cast<models::Tunnel&>(s) = t;
    if (auto it = active_.find(t.id); it != active_.end()) {
      std::lock_guard state_lock(it->second->mu);
      s.running = it->second->running;
      s.err = it->second->err;
      s.binds = it->second->binds;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kelvane::tunnel
