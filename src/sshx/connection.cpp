#include "sshx/connection.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "sshx/handshake.h"
#include "sshx/refusal.h"

namespace kelvane::sshx {
namespace {

constexpr size_t kQueuedWriteLimit = 4 * 1024 * 1024;  // a writer waits beyond this
constexpr size_t kWriteChunk = 256 * 1024;
// Writes below this join the queue's last piece; larger ones are pieces of their own.
constexpr size_t kSmallWrite = 4096;
// Bulk channels take turns in slices of this, and a wake hands the library at most a round of
// them, only while the socket has room: a keystroke then waits behind little bulk data.
constexpr size_t kBulkSlice = 128 * 1024;
constexpr size_t kBulkRound = 256 * 1024;
// While the connection's congestion window is small (its start, after an idle spell or a loss) a
// round is one window: a whole round would queue a keystroke behind several round trips of data.
constexpr size_t kMinBulkRound = 16 * 1024;
// Unsent bytes the kernel may hold; beyond it the socket does not poll writable.
constexpr int kNotSentLowat = 256 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long a connection spilled to may sit without channels and still be asked for one.
constexpr auto kSpillIdle = std::chrono::seconds(60);
const char* const kConnectionLost = "SSH 连接已断开";
const char* const kConnectionClosed = "SSH 连接已关闭";

int signal_number(const char* name) {
  static const std::pair<const char*, int> kSignals[] = {{"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},
                                                         {"ABRT", 6}, {"FPE", 8},   {"KILL", 9},  {"USR1", 10},
                                                         {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14},
                                                         {"TERM", 15}};
  for (const auto& [n, v] : kSignals)
    if (name && std::strcmp(name, n) == 0) return v;
  return 0;
}

}  // namespace

// ---- channel state, shared by holders and the owner thread ---------------------------------------

struct Channel::State {
  // Owner thread only.
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  uint32_t window = 1280000;
  size_t read_ahead = 0;
  bool interactive = false;
  // Only session channels carry a second (stderr) stream; looking at it costs the library a poll.
  int streams = 2;
  // Whether the library may hold data of a stream: set by the channel's data callback, cleared once
  // a read finds nothing. Looking at an empty stream costs the library a poll of the socket, which
  // for every channel at every turn of the owner doubled the syscalls of a transfer. Channels
  // without the callback are always looked at.
  bool may_hold[2] = {true, true};
  bool data_callback = false;

  // Shared, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string in[2];
  size_t in_offset[2] = {0, 0};
  // Queued for the server, from out_offset of the first piece on. Holders only add pieces at the
  // back and the owner alone removes the first, so the owner writes from the first piece without
  // holding mu or copying it: a deque's elements stay where they are when others are added.
  std::deque<std::string> out;
  size_t out_offset = 0;
  size_t out_bytes = 0;  // in `out`, sent bytes of the first piece included
  size_t queued() const { return out_bytes - out_offset; }
  bool eof_wanted = false;
  bool eof_sent = false;
  bool close_wanted = false;
  bool remote_eof = false;
  bool closed = false;
  std::optional<int> exit_status;

  size_t buffered(int stream) const { return in[stream].size() - in_offset[stream]; }
  // How much the owner takes in for the holder before it waits for reads.
  size_t in_limit() const { return read_ahead ? read_ahead : std::max<size_t>(window, 256 * 1024) * 2; }
  size_t room(int stream) const { return buffered(stream) >= in_limit() ? 0 : in_limit() - buffered(stream); }
  // The owner stopped taking in for want of room: the holder's next read wakes it. Only then,
  // since a wake per read costs the owner a turn of its loop for every few bytes taken.
  bool starved = false;
  // Bytes a waiting reader wants before it is woken (0: none waits). A reader of whole packets is
  // then woken once per packet, not for every piece the server's packets split it into.
  size_t reader_needs[2] = {0, 0};
  bool reader_can_go(int stream) const {
    return reader_needs[stream] && (buffered(stream) >= reader_needs[stream] || (starved && buffered(stream) > 0));
  }
};

namespace {

std::shared_ptr<Channel::State> channel_state(const ChannelOptions& options, int streams) {
  auto state = std::make_shared<Channel::State>();
  state->window = options.window;
  state->read_ahead = options.read_ahead;
  state->interactive = options.interactive;
  state->streams = streams;
  return state;
}

}  // namespace

struct RemoteListener::State {
  std::string host;
  int port = 0;
  ChannelOptions options;

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Channel::State>> waiting;  // forwarded by the server, not yet taken
  bool closed = false;
  std::string end;  // why accepting fails
};

// ---- the owner thread --------------------------------------------------------------------------

struct Connection::Owner {
  struct Pending {
    std::function<int()> step;  // SSH_AGAIN until done
    std::function<void(int rc, const std::string& error)> done;
    std::chrono::steady_clock::time_point deadline;
    const Channel::State* channel = nullptr;  // the channel the request is about, if any
  };

  // The answer to one request. One dropped unanswered (its connection ended first) answers with
  // the connection's end: the waiter may be a thread with nobody to catch a broken promise.
  class Answer {
   public:
    Answer(std::promise<Result<void>> promise, const Owner& owner) : promise_(std::move(promise)), owner_(owner) {}
    ~Answer() { give(Error{owner_.end_message()}); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    void give(Result<void> result) {
      if (given_) return;
      given_ = true;
      promise_.set_value(std::move(result));
    }

   private:
    std::promise<Result<void>> promise_;
    const Owner& owner_;
    bool given_ = false;
  };

  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_counter_struct received{};  // bytes and packets from and to the server, counted by the library
  int wake_fd = -1;
  // Set by every wake. libssh polls the wake descriptor too, inside calls made while serving
  // requests and channels, and may swallow a wake there; this flag keeps it from being lost.
  std::atomic<bool> woken{false};
  std::thread thread;

  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::atomic<bool> dead{false};
  std::atomic<bool> closed_here{false};  // ended by close(), not by the server or the network
  std::string lost_cause;                 // under mu: what the library said when the connection was lost

  // Owner thread only.
  std::vector<std::shared_ptr<Channel::State>> channels;
  std::vector<std::shared_ptr<RemoteListener::State>> forwards;
  std::deque<Pending> pending;
  std::vector<char> scratch;
  size_t bulk_turn = 0;  // where the bulk channels' turns start this wake
  size_t unsent_limit = static_cast<size_t>(kNotSentLowat);  // the socket's TCP_NOTSENT_LOWAT

  ~Owner() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Runs `fn` on the owner thread; false when the connection is gone.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (stopping || dead) return false;
      tasks.push_back(std::move(fn));
    }
    wake();
    return true;
  }

  void wake() {
    woken.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  const char* end_message() const { return closed_here ? kConnectionClosed : kConnectionLost; }

  // Runs a multi-step libssh call on the owner thread and waits for its end.
  Result<void> run_step(std::function<int()> step, std::chrono::milliseconds timeout = kRequestTimeout,
                        const Channel::State* channel = nullptr) {
    std::promise<Result<void>> promise;
    auto future = promise.get_future();
    auto answer = std::make_shared<Answer>(std::move(promise), *this);
    post([this, step = std::move(step), answer, timeout, channel]() mutable {
      pending.push_back(Pending{std::move(step),
                                [answer](int rc, const std::string& error) {
                                  answer->give(rc == SSH_OK ? Result<void>() : Result<void>(Error{error}));
                                },
                                std::chrono::steady_clock::now() + timeout, channel});
    });
    // From here on only the request holds the answer: however it ends, the future gets a value.
    answer.reset();
    return future.get();
  }

  // Opens the channel of `state` with `open` (a libssh open call, repeated while it answers
  // SSH_AGAIN); an opened channel joins the ones the owner serves, a refused one is freed. A
  // refusal by a server that stays connected carries ErrorCode::channel_refused.
  Result<void> open_channel(std::shared_ptr<Channel::State> state, std::function<int(ssh_channel)> open) {
    auto refused = std::make_shared<bool>(false);
    auto opened = run_step(
        [this, state, refused, open = std::move(open)]() -> int {
          if (!state->channel) {
            state->channel = ssh_channel_new(session);
            if (!state->channel) return SSH_ERROR;
          }
          int rc = open(state->channel);
          if (rc == SSH_OK) channels.push_back(state);
          if (rc == SSH_ERROR) {
            *refused = ssh_is_connected(session) != 0;
            ssh_channel_free(state->channel);
            state->channel = nullptr;
          }
          return rc;
        },
        kRequestTimeout, state.get());
    if (!opened.ok()) {
      std::string message = describe_channel_failure(opened.error().message);
      // Read after the wait: the step ran on this owner's thread and the answer came after it.
      if (*refused && !dead) return Error{std::move(message), ErrorCode::channel_refused};
      return Error{std::move(message)};
    }
    return opened;
  }

  // Requests about different channels go on side by side: one that waits long (the server's
  // connect for a forwarded port) holds up no other channel. Requests about one channel, and the
  // connection's own (global) ones, keep their order.
  void progress_pending() {
    std::vector<const Channel::State*> waiting;  // nullptr: the connection itself
    for (auto it = pending.begin(); it != pending.end();) {
      if (std::find(waiting.begin(), waiting.end(), it->channel) != waiting.end()) {
        ++it;
        continue;
      }
      int rc = it->step();
      if (rc == SSH_AGAIN) {
        if (std::chrono::steady_clock::now() < it->deadline) {
          waiting.push_back(it->channel);
          ++it;
          continue;
        }
        it->done(SSH_ERROR, "等待服务器响应超时");
      } else {
        it->done(rc, rc == SSH_OK ? std::string() : ssh_get_error(session));
      }
      it = pending.erase(it);
    }
  }

  // Moves up to `budget` queued output bytes (less what it moved), reads what arrived, notices
  // end-of-file and close. True when bytes moved.
  bool service(Channel::State& s, size_t& budget) {
    bool moved = false;
    if (!s.channel) return false;
    // Output.
    for (;;) {
      std::string_view chunk;
      bool eof_now = false;
      {
        std::lock_guard lock(s.mu);
        if (s.close_wanted) break;
        eof_now = s.queued() == 0 && s.eof_wanted && !s.eof_sent;
        if (!s.out.empty()) chunk = std::string_view(s.out.front()).substr(s.out_offset, std::min(kWriteChunk, budget));
      }
      if (eof_now) {
        ssh_channel_send_eof(s.channel);
        std::lock_guard lock(s.mu);
        s.eof_sent = true;
        break;
      }
      if (chunk.empty()) break;
      int n = ssh_channel_write(s.channel, chunk.data(), static_cast<uint32_t>(chunk.size()));
      if (n <= 0) {
        if (n < 0) finish_channel(s);
        break;
      }
      budget -= static_cast<size_t>(n);
      std::lock_guard lock(s.mu);
      s.out_offset += static_cast<size_t>(n);
      if (s.out_offset == s.out.front().size()) {
        s.out_bytes -= s.out.front().size();
        s.out.pop_front();
        s.out_offset = 0;
      }
      s.changed.notify_all();
      moved = true;
      if (static_cast<size_t>(n) < chunk.size()) break;  // window full: wait for the server
    }
    if (!s.channel) return moved;
    // Input, while the holder keeps up.
    for (int stream = 0; stream < s.streams; ++stream) {
      if (!s.may_hold[stream]) continue;
      for (;;) {
        size_t space;
        {
          std::lock_guard lock(s.mu);
          space = s.room(stream);
          if (space == 0) {
            s.starved = true;
            if (s.reader_can_go(stream)) s.changed.notify_all();
          }
        }
        if (space == 0) break;
        size_t want = std::min<size_t>(space, s.window);
        if (s.read_ahead) {
          // Every read re-opens the window, whatever the library still holds: take all it holds or
          // nothing, or its buffer grows without bound behind a holder that has stopped reading.
          int held = ssh_channel_poll(s.channel, stream);
          if (held <= 0) {
            if (held == 0 && s.data_callback) s.may_hold[stream] = false;
            break;
          }
          bool wait;
          {
            std::lock_guard lock(s.mu);
            space = s.room(stream);
            wait = static_cast<size_t>(held) > space && s.buffered(stream) > 0;
            if (wait) {
              s.starved = true;
              if (s.reader_can_go(stream)) s.changed.notify_all();
            }
          }
          if (wait) break;
          // Asking for the room we have (up to a window) beyond what is held lets the window grow
          // to it; the library still never holds more than a window.
          want = std::max(std::min<size_t>(space, s.window), static_cast<size_t>(held));
        }
        if (scratch.size() < want) scratch.resize(want);
        // Asking for `want` bytes also keeps the server's send window that large.
        int n = ssh_channel_read_timeout(s.channel, scratch.data(), static_cast<uint32_t>(want), stream, 0);
        if (n <= 0) {
          if (n == 0 && s.data_callback) s.may_hold[stream] = false;
          break;
        }
        std::lock_guard lock(s.mu);
        if (s.in_offset[stream] > (1u << 20) && s.in_offset[stream] * 2 > s.in[stream].size()) {
          s.in[stream].erase(0, s.in_offset[stream]);
          s.in_offset[stream] = 0;
        }
        s.in[stream].append(scratch.data(), static_cast<size_t>(n));
        if (s.reader_can_go(stream)) s.changed.notify_all();
        moved = true;
      }
    }
    bool eof = ssh_channel_is_eof(s.channel) != 0;
    bool closed = ssh_channel_is_closed(s.channel) != 0;
    // End-of-file and close only count once the library holds no more of the channel's data.
    bool drained = (eof || closed) && ssh_channel_poll(s.channel, 0) <= 0 &&
                   (s.streams < 2 || ssh_channel_poll(s.channel, 1) <= 0);
    {
      std::lock_guard lock(s.mu);
      if (eof && drained && !s.remote_eof && s.buffered(0) == 0 && s.buffered(1) == 0) {
        s.remote_eof = true;
        s.changed.notify_all();
      }
    }
    // A channel whose command ends at once may be closed by the server before its request's answer
    // has been taken: freeing it then would turn an accepted request into a failure.
    if (closed && drained && !request_pending(s)) finish_channel(s);
    return moved;
  }

  // A step for one global request made by `call`. The library keeps the state of one global
  // request until the next call takes its answer (a keepalive probe leaves one behind), and a call
  // sends only when no earlier answer is left: a call that sent nothing took an earlier request's
  // answer, and the request is made again.
  std::function<int()> global_request(std::function<int()> call) {
    auto sent = std::make_shared<bool>(false);
    auto taken = std::make_shared<bool>(false);
    return [this, call = std::move(call), sent, taken]() -> int {
      for (;;) {
        const uint64_t before = received.out_packets;
        int rc = call();
        if (received.out_packets != before) *sent = true;
        // Only one earlier answer can be left; a call after it that still sends nothing failed.
        if (rc == SSH_AGAIN || *sent || *taken) return rc;
        *taken = true;
      }
    };
  }

  // Takes the connections the server forwards to our remote listeners.
  void accept_forwarded() {
    for (;;) {
      int port = 0;
      ssh_channel ch = ssh_channel_open_forward_port(session, 0, &port, nullptr, nullptr);
      if (!ch) return;
      auto it = std::find_if(forwards.begin(), forwards.end(), [&](const auto& f) { return f->port == port; });
      if (it == forwards.end()) {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
        continue;
      }
      auto state = channel_state((*it)->options, 1);
      state->channel = ch;
      channels.push_back(state);
      std::lock_guard lock((*it)->mu);
      (*it)->waiting.push_back(state);
      (*it)->changed.notify_all();
    }
  }

  bool request_pending(const Channel::State& s) const {
    return std::any_of(pending.begin(), pending.end(), [&](const Pending& p) { return p.channel == &s; });
  }

  void finish_channel(Channel::State& s) {
    if (s.channel) {
      ssh_remove_channel_callbacks(s.channel, &s.callbacks);
      ssh_channel_close(s.channel);
      ssh_channel_free(s.channel);
      s.channel = nullptr;
    }
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.remote_eof = true;
    s.changed.notify_all();
  }

  bool step(Channel::State& s, size_t& budget) {
    bool close_wanted;
    {
      std::lock_guard lock(s.mu);
      close_wanted = s.close_wanted;
    }
    if (!close_wanted) return service(s, budget);
    finish_channel(s);
    return false;
  }

  // The library holds no unsent bytes and the kernel polled writable since the last write, which
  // with TCP_NOTSENT_LOWAT means little is queued unsent there either.
  bool socket_has_room() const { return (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) == 0; }

  bool bulk_waiting() const {
    return std::any_of(channels.begin(), channels.end(), [](const auto& s) {
      if (s->interactive) return false;
      std::lock_guard lock(s->mu);
      return s->queued() > 0;
    });
  }

  // Bulk bytes a wake may hand over: what the connection sends in a round trip, within bounds. The
  // kernel's unsent queue is held to the same through TCP_NOTSENT_LOWAT. Not TCP: the full round.
  size_t bulk_round() {
    tcp_info info{};
    socklen_t size = sizeof info;
    const int fd = ssh_get_fd(session);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return kBulkRound;
    const size_t round = std::clamp<size_t>(size_t{info.tcpi_snd_cwnd} * info.tcpi_snd_mss, kMinBulkRound, kBulkRound);
    if (round != unsent_limit) {
      int lowat = static_cast<int>(round);
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) == 0) unsent_limit = round;
    }
    return round;
  }

  // Until the nearest request deadline, at most half a second: the answers a request waits for
  // arrive on the socket, which wakes the poll.
  int poll_timeout() const {
    auto wait = std::chrono::milliseconds(500);
    auto now = std::chrono::steady_clock::now();
    for (const auto& p : pending)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now));
    return static_cast<int>(std::max<int64_t>(wait.count(), 0));
  }

  void run() {
    for (;;) {
      woken.store(false);
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(mu);
        now.swap(tasks);
        if (stopping) break;  // the tasks dropped here answer their requests with the end
      }
      for (auto& task : now) task();
      // Packets taken in while a request or a channel was served may hold what another waits for.
      const uint64_t packets = received.in_packets;
      progress_pending();
      if (!forwards.empty()) accept_forwarded();
      bool moved = false;
      // Interactive channels go first and whole. Bulk channels then take turns in slices, and only
      // while the socket has room, so what a person types waits behind little bulk data.
      for (auto& state : channels) {
        size_t unbounded = SIZE_MAX;
        if (state->interactive) moved |= step(*state, unbounded);
      }
      size_t round = bulk_waiting() && socket_has_room() ? bulk_round() : 0;
      const size_t count = channels.size();
      for (size_t i = 0; i < count; ++i) {
        auto& state = channels[(bulk_turn + i) % count];
        if (state->interactive) continue;
        size_t slice = std::min(kBulkSlice, round);
        const size_t offered = slice;
        moved |= step(*state, slice);
        round -= offered - slice;
      }
      ++bulk_turn;
      std::erase_if(channels, [](const auto& s) { return s->channel == nullptr; });
      if (!ssh_is_connected(session)) break;
      const bool busy = moved || received.in_packets != packets || woken.load();
      int rc = ssh_event_dopoll(event, busy ? 0 : poll_timeout());
      if (rc == SSH_ERROR && !ssh_is_connected(session)) break;
    }
    shut_down();
  }

  void shut_down() {
    std::deque<std::function<void()>> dropped;
    const std::string cause = ssh_get_error(session);
    {
      std::lock_guard lock(mu);
      if (!closed_here && lost_cause.empty()) lost_cause = cause;
      dead = true;
      dropped.swap(tasks);
    }
    dropped.clear();
    for (auto& p : pending) p.done(SSH_ERROR, end_message());
    pending.clear();
    for (auto& state : channels) finish_channel(*state);
    channels.clear();
    for (auto& f : forwards) {
      std::lock_guard lock(f->mu);
      f->closed = true;
      f->end = end_message();
      f->waiting.clear();
      f->changed.notify_all();
    }
    forwards.clear();
    ssh_event_remove_session(event, session);
    ssh_event_remove_fd(event, wake_fd);  // frees what ssh_event_add_fd allocated
    ssh_event_free(event);
    event = nullptr;
    end_session(session);
    session = nullptr;
  }
};

// ---- start: the owner thread takes over the authenticated session -------------------------------

Result<std::shared_ptr<Connection>> Connection::handshake(int fd, const HandshakeConfig& config,
                                                         std::shared_ptr<Transport> transport) {
  auto authenticated = authenticate(fd, config);
  if (!authenticated.ok()) return authenticated.error();
  ssh_session s = authenticated.value().session;
  std::shared_ptr<Connection> conn(new Connection());
  conn->transport_ = std::move(transport);
  conn->server_version_ = std::move(authenticated.value().server_version);
  conn->host_key_ = std::move(authenticated.value().host_key);
  ssh_set_blocking(s, 0);
  auto owner = std::make_unique<Owner>();
  owner->session = s;
  ssh_set_counters(s, nullptr, &owner->received);
  owner->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  owner->event = ssh_event_new();
  ssh_event_add_session(owner->event, s);
  ssh_event_add_fd(
      owner->event, owner->wake_fd, POLLIN,
      +[](socket_t fd, int, void*) -> int {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
        return 0;
      },
      nullptr);
  // No other thread touches the session yet, so the relay can step aside safely here.
  if (conn->transport_ &&
      conn->transport_->hand_over(fd, [event = owner->event] { ssh_event_dopoll(event, 10); }))
    conn->transport_.reset();
  // Keeps the kernel's unsent queue short, so a keystroke written now leaves soon. A socket pair
  // to a relay or a jump channel has no such option: its relay's own queue is the bound there.
  int lowat = kNotSentLowat;
  ::setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  Owner* raw = owner.get();
  conn->owner_ = std::move(owner);
  auto thread = start_thread([raw] { raw->run(); });
  if (!thread.ok()) {
    raw->shut_down();  // no thread has touched the session since the handshake
    return wrap("建立 SSH 连接失败", thread.error());
  }
  raw->thread = std::move(thread).value();
  return conn;
}

Connection::~Connection() {
  close();
  if (owner_ && owner_->thread.joinable()) owner_->thread.join();
}

void Connection::close() {
  end_spilled(true);
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu);
    if (!owner_->dead && !owner_->stopping) owner_->closed_here = true;
    owner_->stopping = true;
  }
  owner_->wake();
}

void Connection::lose(const std::string& cause) {
  end_spilled(true);
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu);
    if (!owner_->dead && !owner_->stopping) owner_->lost_cause = cause;
    owner_->stopping = true;
  }
  owner_->wake();
}

bool Connection::closed() const {
  if (!owner_) return true;
  std::lock_guard lock(owner_->mu);
  return owner_->dead || owner_->stopping;
}

std::string Connection::lost_cause() const {
  if (!owner_) return "";
  std::lock_guard lock(owner_->mu);
  return owner_->lost_cause;
}

void Connection::spill_to(std::function<Result<SpillConnection>()> dial) {
  std::lock_guard lock(spill_mu_);
  spill_ = std::move(dial);
}

void Connection::end_spilled(bool all) {
  std::vector<Spilled> ended;
  {
    std::lock_guard lock(spill_mu_);
    if (all) spill_ = nullptr;
    auto now = std::chrono::steady_clock::now();
    for (auto it = spilled_.begin(); it != spilled_.end();) {
      std::erase_if(it->channels, [](const auto& c) { return c.expired(); });
      if (!it->channels.empty()) it->busy = now;
      // An idle one may have been dropped by the network unnoticed (it has no keepalive): a
      // channel asked of it would wait for nothing.
      bool idle = it->channels.empty() && now - it->busy > kSpillIdle;
      if (all || idle || it->to.connection->closed()) {
        ended.push_back(std::move(*it));
        it = spilled_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s.to.release();
}

Result<std::shared_ptr<Channel>> Connection::open_spilled(ChannelOptions options, const Error& refused) {
  end_spilled(false);
  std::function<Result<SpillConnection>()> dial;
  std::vector<std::shared_ptr<Connection>> kept;
  {
    std::lock_guard lock(spill_mu_);
    dial = spill_;
    for (const auto& s : spilled_) kept.push_back(s.to.connection);
  }
  if (!dial) return refused;
  auto remember = [&](const std::shared_ptr<Connection>& on, const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(spill_mu_);
    for (auto& s : spilled_)
      if (s.to.connection == on) {
        s.channels.push_back(channel);
        s.busy = std::chrono::steady_clock::now();
      }
  };
  for (const auto& on : kept) {
    auto channel = on->open_session(options);
    if (channel.ok()) remember(on, channel.value());
    if (channel.ok() || channel.error().code != ErrorCode::channel_refused) return channel;
  }
  auto more = dial();
  if (!more.ok()) return Error{refused.message + "；另开连接失败: " + more.error().message, refused.code};
  auto channel = more.value().connection->open_session(options);
  if (!channel.ok()) {
    more.value().release();
    return channel;
  }
  {
    std::lock_guard lock(spill_mu_);
    if (spill_) {
      spilled_.push_back(Spilled{more.value(), {channel.value()}, std::chrono::steady_clock::now()});
      return channel;
    }
  }
  // This connection was closed meanwhile: so is what it spilled to.
  more.value().release();
  return Error{refused.message};
}

Result<std::shared_ptr<Channel>> Connection::open_session(ChannelOptions options) {
  auto state = channel_state(options, 2);
  Owner* o = owner_.get();
  auto opened = o->open_channel(state, [](ssh_channel channel) { return ssh_channel_open_session(channel); });
  if (!opened.ok() && opened.error().code == ErrorCode::channel_refused)
    return open_spilled(options, wrap("打开 SSH 通道失败", opened.error()));
  if (!opened.ok()) return wrap("打开 SSH 通道失败", opened.error());
  auto channel = std::shared_ptr<Channel>(new Channel(shared_from_this(), state));
  // Exit status arrives as a channel request; libssh reports it through callbacks.
  o->post([state] {
    if (!state->channel) return;
    state->callbacks.size = sizeof state->callbacks;
    state->callbacks.userdata = state.get();
    state->callbacks.channel_exit_status_function = +[](ssh_session, ssh_channel, int status, void* user) {
      auto* s = static_cast<Channel::State*>(user);
      std::lock_guard lock(s->mu);
      s->exit_status = status;
      s->changed.notify_all();
    };
    state->callbacks.channel_exit_signal_function = +[](ssh_session, ssh_channel, const char* signal, int,
                                                        const char*, const char*, void* user) {
      auto* s = static_cast<Channel::State*>(user);
      std::lock_guard lock(s->mu);
      s->exit_status = 128 + signal_number(signal);
      s->changed.notify_all();
    };
    state->callbacks.channel_data_function = +[](ssh_session, ssh_channel, void*, uint32_t, int is_stderr,
                                                 void* user) -> int {
      static_cast<Channel::State*>(user)->may_hold[is_stderr ? 1 : 0] = true;
      return 0;  // left in the library's buffer for the owner's reads
    };
    state->data_callback = true;
    ssh_set_channel_callbacks(state->channel, &state->callbacks);
  });
  return channel;
}

Result<std::shared_ptr<Channel>> Connection::open_direct_tcpip(const std::string& host, int port,
                                                               const std::string& origin_host, int origin_port,
                                                               ChannelOptions options) {
  auto state = channel_state(options, 1);
  Owner* o = owner_.get();
  auto opened = o->open_channel(state, [host, port, origin_host, origin_port](ssh_channel channel) {
    return ssh_channel_open_forward(channel, host.c_str(), port, origin_host.c_str(), origin_port);
  });
  if (!opened.ok()) return opened.error();
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), state));
}

Result<std::shared_ptr<RemoteListener>> Connection::listen_forward(const std::string& host, int port,
                                                                   ChannelOptions options) {
  auto state = std::make_shared<RemoteListener::State>();
  state->host = host;
  state->port = port;
  state->options = options;
  Owner* o = owner_.get();
  auto request = o->global_request([o, host, port]() -> int {
    return ssh_channel_listen_forward(o->session, host.c_str(), port, nullptr);
  });
  // Registered in the same step that succeeds: a connection that ends right after must find the
  // listener to close it, or its accept would wait for ever.
  auto listening = o->run_step([o, state, request]() -> int {
    int rc = request();
    if (rc == SSH_OK) o->forwards.push_back(state);
    return rc;
  });
  if (!listening.ok()) return listening.error();
  return std::shared_ptr<RemoteListener>(new RemoteListener(shared_from_this(), state));
}

Result<void> Connection::keepalive_probe(std::chrono::milliseconds timeout) {
  Owner* o = owner_.get();
  auto sent_at = std::make_shared<uint64_t>(0);
  auto sent = std::make_shared<bool>(false);
  auto rc = o->run_step(
      [o, sent, sent_at]() -> int {
        if (!*sent) {
          *sent_at = o->received.in_packets;
          // The library keeps the reply to itself; any packet from the server proves it is alive.
          // It also holds one global request at a time and only forgets an answered one when asked
          // again: the first call clears the previous probe's answer, the second sends.
          ssh_send_keepalive(o->session);
          ssh_send_keepalive(o->session);
          *sent = true;
        }
        return o->received.in_packets > *sent_at ? SSH_OK : SSH_AGAIN;
      },
      timeout);
  if (!rc.ok()) return wrap("保活探测无响应", rc.error());
  return success();
}

// ---- channel -----------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Channel::~Channel() { close(); }

Result<void> Channel::request(std::function<int(void*)> step) {
  auto state = state_;
  return connection_->owner_->run_step(
      [state, step]() -> int {
        if (!state->channel) return SSH_ERROR;
        return step(state->channel);
      },
      kRequestTimeout, state.get());
}

Result<void> Channel::request_pty(const std::string& term, int cols, int rows) {
  auto r = request([=](void* ch) {
    return ssh_channel_request_pty_size(static_cast<ssh_channel>(ch), term.c_str(), cols, rows);
  });
  return r.ok() ? r : wrap("申请 PTY 失败", r.error());
}

Result<void> Channel::request_shell() {
  auto r = request([](void* ch) { return ssh_channel_request_shell(static_cast<ssh_channel>(ch)); });
  return r.ok() ? r : wrap("启动 shell 失败", r.error());
}

Result<void> Channel::request_exec(const std::string& command) {
  auto r = request([=](void* ch) { return ssh_channel_request_exec(static_cast<ssh_channel>(ch), command.c_str()); });
  return r.ok() ? r : wrap("执行远程命令失败", r.error());
}

Result<void> Channel::request_subsystem(const std::string& name) {
  auto r = request([=](void* ch) { return ssh_channel_request_subsystem(static_cast<ssh_channel>(ch), name.c_str()); });
  return r.ok() ? r : wrap("启动子系统失败", r.error());
}

Result<void> Channel::window_change(int cols, int rows) {
  return request([=](void* ch) { return ssh_channel_change_pty_size(static_cast<ssh_channel>(ch), cols, rows); });
}

Result<size_t> Channel::read(char* buf, size_t size, bool stderr_stream, size_t at_least) {
  int stream = stderr_stream ? 1 : 0;
  std::unique_lock lock(state_->mu);
  // Never more than the owner takes in before it waits for this read.
  state_->reader_needs[stream] = std::clamp<size_t>(std::min(at_least, size), 1, state_->in_limit() / 2);
  state_->changed.wait(lock, [&] { return state_->reader_can_go(stream) || state_->remote_eof || state_->closed; });
  state_->reader_needs[stream] = 0;
  size_t n = std::min(size, state_->buffered(stream));
  std::memcpy(buf, state_->in[stream].data() + state_->in_offset[stream], n);
  state_->in_offset[stream] += n;
  if (state_->in_offset[stream] == state_->in[stream].size()) {
    state_->in[stream].clear();
    state_->in_offset[stream] = 0;
  }
  const bool wake = n > 0 && state_->starved;
  if (wake) state_->starved = false;
  lock.unlock();
  if (wake) connection_->owner_->wake();  // room again: the owner may read more
  return n;
}

Result<void> Channel::write(std::string_view data) {
  std::unique_lock lock(state_->mu);
  while (!data.empty()) {
    state_->changed.wait(lock, [&] {
      return state_->queued() < kQueuedWriteLimit || state_->closed || state_->close_wanted;
    });
    if (state_->closed || state_->close_wanted || state_->eof_wanted) return Error{"通道已关闭"};
    size_t take = std::min(data.size(), kQueuedWriteLimit - state_->queued());
    // Small writes (keystrokes) join the last piece, unless the owner may be writing from it.
    auto& out = state_->out;
    if (take < kSmallWrite && out.size() >= 2 && out.back().size() + take <= kWriteChunk)
      out.back().append(data.substr(0, take));
    else
      out.emplace_back(data.substr(0, take));
    state_->out_bytes += take;
    data.remove_prefix(take);
    lock.unlock();
    connection_->owner_->wake();
    lock.lock();
  }
  return success();
}

Result<void> Channel::write(std::string&& data) {
  if (data.size() < kSmallWrite) return write(std::string_view(data));
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] {
    return state_->queued() < kQueuedWriteLimit || state_->closed || state_->close_wanted;
  });
  if (state_->closed || state_->close_wanted || state_->eof_wanted) return Error{"通道已关闭"};
  state_->out_bytes += data.size();
  state_->out.push_back(std::move(data));
  lock.unlock();
  connection_->owner_->wake();
  return success();
}

void Channel::flush() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->queued() == 0 || state_->closed || state_->close_wanted; });
}

void Channel::send_eof() {
  {
    std::lock_guard lock(state_->mu);
    state_->eof_wanted = true;
  }
  connection_->owner_->wake();
}

void Channel::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->close_wanted) return;
    state_->close_wanted = true;
    state_->changed.notify_all();
  }
  connection_->owner_->wake();
}

std::optional<int> Channel::exit_status() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_status;
}

bool Channel::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool Channel::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed; });
}

}  // namespace kelvane::sshx

namespace kelvane::sshx {

// ---- remote listener ---------------------------------------------------------------------------

RemoteListener::RemoteListener(std::shared_ptr<Connection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

RemoteListener::~RemoteListener() { close(); }

Result<std::shared_ptr<Channel>> RemoteListener::accept() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return !state_->waiting.empty() || state_->closed; });
  if (state_->closed) return Error{state_->end.empty() ? std::string("远端监听已关闭") : state_->end};
  auto channel = state_->waiting.front();
  state_->waiting.pop_front();
  return std::shared_ptr<Channel>(new Channel(connection_, channel));
}

void RemoteListener::close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->changed.notify_all();
  }
  auto* o = connection_->owner_.get();
  auto state = state_;
  o->post([o, state] {
    std::erase(o->forwards, state);
    std::lock_guard lock(state->mu);
    for (auto& waiting : state->waiting) {
      std::lock_guard channel_lock(waiting->mu);
      waiting->close_wanted = true;
    }
    state->waiting.clear();
  });
  // The port is free at the server once it has answered; a connection that is gone has freed it.
  [[maybe_unused]] auto cancelled = o->run_step(
      o->global_request([o, state]() -> int {
        return ssh_channel_cancel_forward(o->session, state->host.c_str(), state->port);
      }),
      std::chrono::seconds(10));
}

}  // namespace kelvane::sshx
