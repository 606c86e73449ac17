#pragma once
// One authenticated SSH connection. A single owner thread alone touches the libssh session and its
// channels; any number of holders on other threads open channels, read, write and close through
// it. Nothing here needs libssh knowledge from its users.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelvane::sshx {

// Comma-separated algorithm names; an empty list keeps the library's defaults.
struct Algorithms {
  std::string kex, ciphers, macs, hostkeys;
};

struct HostKey {
  std::string type;         // e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the SHA-256 of the wire encoding
  std::string blob;         // the wire encoding
};

struct HandshakeConfig {
  std::string host;  // the name the server is known by; the connection itself is already open
  int port = 22;
  std::string user;
  std::string password;        // also answers keyboard-interactive questions
  std::string key_pem;         // private key text; empty for none
  std::string key_passphrase;  // empty means the key is tried without one
  Algorithms algorithms;
  bool legacy = false;  // `algorithms` are the compatibility mode's: a failed negotiation does not suggest it
  int timeout_seconds = 20;  // for each wait on the server, so a stalled server is a time-out
  // Decides on the server's key during the handshake; may block (it can ask the user). An error
  // refuses the key and becomes the cause of the handshake failure.
  std::function<Result<void>(const HostKey&)> check_host_key;
  // Called once the key is accepted, before authentication starts.
  std::function<void()> on_authenticating;
};

// Checks the configuration the way a dial needs it: the key parses (with its passphrase), there is
// at least one method, there is a user. Errors are the user-facing texts.
Result<void> validate_auth(const HandshakeConfig& config);

struct ChannelOptions {
  // Bytes the server may send ahead of our reading. Bulk channels want more than the 1.28 MB base.
  uint32_t window = 1280000;
  // When set, bytes taken from the library ahead of the holder's reads (at least what the library
  // holds at once, up to a window), and the library never holds more than a window: a holder that
  // stops reading stops the server within about two windows. 0: twice the window ahead, and the
  // library's own buffer is not bounded.
  uint32_t read_ahead = 0;
  // Typed into by a person (a terminal): its bytes go to the server ahead of bulk channels' data.
  bool interactive = false;
};

class Connection;
class RemoteListener;

// A channel of a connection; every call is safe from any thread.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Result<void> request_pty(const std::string& term, int cols, int rows);
  Result<void> request_shell();
  Result<void> request_exec(const std::string& command);
  Result<void> request_subsystem(const std::string& name);
  Result<void> window_change(int cols, int rows);

  // Waits for data, `at_least` bytes of it when that much is coming (a reader of whole packets
  // wakes once a packet); 0 bytes means the server sent end-of-file (or the channel closed).
  Result<size_t> read(char* buf, size_t size, bool stderr_stream = false, size_t at_least = 1);
  // Queues the bytes; waits while too much is already queued. Fails once the channel is closed.
  Result<void> write(std::string_view data);
  // The same, taking over a large buffer instead of copying it.
  Result<void> write(std::string&& data);
  // Waits until every queued byte has gone to the library, so that a close after it loses nothing
  // written before; ends early when the channel closes.
  void flush();
  void send_eof();
  // Closes the channel; pending reads end.
  void close();

  // Exit status once the server has sent it (a killed command gives 128 + signal number).
  std::optional<int> exit_status() const;
  // True once the channel is closed, by either side.
  bool closed() const;
  // Waits until the channel is closed; false when the time ran out.
  bool wait_closed(std::chrono::milliseconds timeout) const;
  // The connection the channel lives on: another one than it was asked of when that one spilled.
  const std::shared_ptr<Connection>& connection() const { return connection_; }

  struct State;

 private:
  friend class Connection;
  friend class RemoteListener;
  Channel(std::shared_ptr<Connection> connection, std::shared_ptr<State> state);
  Result<void> request(std::function<int(void*)> step);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<State> state_;
};

// What carries the session's bytes when the library does not read the real socket itself
// (a relay that lets us watch the handshake, a jump channel).
class Transport {
 public:
  virtual ~Transport() = default;
  // Called once the handshake is over: may give the library the real socket in place of
  // `session_fd`, so later traffic skips the relay. `read_waiting` lets the library take in what
  // was already relayed to it. False when the transport must stay in place.
  virtual bool hand_over(int session_fd, const std::function<void()>& read_waiting) {
    (void)session_fd;
    (void)read_waiting;
    return false;
  }
};

// Another connection to the same server, for session channels a connection was refused, and how
// to end it.
struct SpillConnection {
  std::shared_ptr<Connection> connection;
  std::function<void()> release;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Runs the SSH handshake and authentication over the open socket `fd`, which it takes over.
  // `transport` (a relay, a jump channel) is kept alive until the connection has ended.
  // Errors are the user-facing texts (algorithm mismatch, refused login, refused host key, ...).
  static Result<std::shared_ptr<Connection>> handshake(int fd, const HandshakeConfig& config,
                                                       std::shared_ptr<Transport> transport = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& server_version() const { return server_version_; }
  const HostKey& host_key() const { return host_key_; }

  // A server that refuses the channel on a live connection answers ErrorCode::channel_refused,
  // its reason in the message; one that spills (below) goes on elsewhere first.
  Result<std::shared_ptr<Channel>> open_session(ChannelOptions options = {});
  // Servers may allow few session channels per connection (sshd's MaxSessions; some allow one).
  // Once set, a session channel refused here opens on another connection `dial` makes. Such a
  // connection is kept for later refused channels while it was busy lately, and ends once idle
  // (seen at the next spill) or with this one.
  void spill_to(std::function<Result<SpillConnection>()> dial);
  Result<std::shared_ptr<Channel>> open_direct_tcpip(const std::string& host, int port,
                                                     const std::string& origin_host = "127.0.0.1",
                                                     int origin_port = 0, ChannelOptions options = {});

  // Asks the server to listen on `host`:`port` ("tcpip-forward"); the connections it accepts there
  // arrive on the listener as channels with `options`.
  Result<std::shared_ptr<RemoteListener>> listen_forward(const std::string& host, int port,
                                                          ChannelOptions options = {});

  // Sends "keepalive@openssh.com" and waits for any sign of life from the server.
  Result<void> keepalive_probe(std::chrono::milliseconds timeout);

  // Ends the connection; every channel fails and every waiting call returns.
  void close();
  // The same for a connection found dead (no answer to keepalive probes): it then counts as lost,
  // with `cause`.
  void lose(const std::string& cause);
  bool closed() const;
  // Once the server or the network has ended the connection: what the library or the socket said
  // about it. Empty while it is open, after close(), and when nothing was said.
  std::string lost_cause() const;

  struct Owner;

 private:
  friend class Channel;
  friend class RemoteListener;
  Connection() = default;

  struct Spilled {
    SpillConnection to;
    std::vector<std::weak_ptr<Channel>> channels;
    std::chrono::steady_clock::time_point busy;  // when it last held a channel, as far as seen
  };
  Result<std::shared_ptr<Channel>> open_spilled(ChannelOptions options, const Error& refused);
  // Ends the spilled connections, all of them or only those idle too long; without spill_mu_.
  void end_spilled(bool all);

  std::string server_version_;
  HostKey host_key_;
  std::shared_ptr<Transport> transport_;  // outlives the session, which reads through it
  std::unique_ptr<Owner> owner_;
  std::mutex spill_mu_;
  std::function<Result<SpillConnection>()> spill_;
  std::vector<Spilled> spilled_;
};

// A port the server listens on for us. Every call is safe from any thread.
class RemoteListener {
 public:
  ~RemoteListener();
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Waits for the next connection the server forwards; fails once the listener or the connection
  // has closed.
  Result<std::shared_ptr<Channel>> accept();
  // Asks the server to stop listening (waits for its answer a short while); waiting accepts end and
  // connections not yet taken are refused.
  void close();

  struct State;

 private:
  friend class Connection;
  RemoteListener(std::shared_ptr<Connection> connection, std::shared_ptr<State> state);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::sshx
