#pragma once
// The terminal manager: live terminals over SSH (a pooled connection) or Telnet. Output is
// converted to UTF-8, logged, and sent to the front end in "term:data" events: at once after a quiet
// spell, then at most one per 16 ms while output keeps coming. Each terminal ends exactly once, with
// "term:exit", when its remote side ends or it is closed.
//
// Flow control: the front end acknowledges the bytes of "term:data" once it has shown them (Ack).
// While 1 MB is unacknowledged the terminal stops reading its channel or socket, so the server waits;
// it reads again once the front end is down to a quarter of that. A page that never acknowledges
// leaves the terminal paused, not lost: the session stays open and Close still ends it.
//
// ZMODEM: the standard output of an SSH terminal and its keystrokes go through the terminal's
// zmodem::Session, which passes back what is ordinary output.
//
// Threads: every public call may come from any thread. Each terminal has a reader per stream it
// reads (standard output and standard error for SSH, the socket for Telnet) and a waiter for its
// end, which joins the readers, ends the ZMODEM session and emits "term:exit"; a finished waiter is
// joined by the next Open or the destructor. The manager has one timer thread (Timers) for every
// terminal's output batching ("term:data" goes out from there), its initial command and its ZMODEM
// watchdog; the waiter cancels its terminal's timers, waiting out one that runs, before the rest of
// the output. `emit` is called from the caller of Open (the connection log), the timer thread,
// the waiters and the ZMODEM session's threads, never under the manager's lock. The destructor closes every terminal, waits for the
// waiters and joins them, then stops and joins the timer thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/timers.h"
#include "models/codec.h"
#include "sessionlog/sessionlog.h"
#include "sshx/pool.h"
#include "zmodem/session.h"

namespace kelvane::term {

struct OpenResult {
  std::string id, sessionId, protocol, encoding, serverVersion, hostKeyFp, viaJump;
};
KV_RECORD(OpenResult, id, sessionId, protocol, encoding, serverVersion, hostKeyFp, viaJump)

// What a terminal starts with. `secret` is the session's password: typed lines holding it are
// never recorded.
struct OpenSpec {
  std::string sessionId, name;
  int cols = 0, rows = 0;
  std::string termType, encoding, defaultDir, initCommand;
  std::string secret;
};

using Emit = std::function<void(std::string_view name, Json payload)>;
using OnCommand =
    std::function<void(const std::string& sessionId, const std::string& sessionName, const std::string& command)>;
// ZMODEM: the pickers and the watchdog's timers (zmodem/session.h).
using UploadPicker = zmodem::UploadPicker;
using DownloadPicker = zmodem::DownloadPicker;
using ZmodemTimings = zmodem::Timings;
using LogSink =
    std::function<std::shared_ptr<sessionlog::Writer>(const std::string& sessionId, const std::string& sessionName)>;

struct Term;

class Manager {
 public:
  // `conns` may be null when only Telnet terminals are wanted; `emit` may be empty.
  Manager(sshx::Connector* conns, Emit emit, OnCommand onCommand, ZmodemTimings zmTimings = {});
  // Closes every terminal and waits for their ends.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetLogSink(LogSink sink);
  void SetUploadPicker(UploadPicker pick);
  void SetDownloadPicker(DownloadPicker pick);

  Result<OpenResult> Open(const OpenSpec& spec);
  Result<OpenResult> OpenTelnet(const OpenSpec& spec, const std::string& host, int port);
  Result<void> Write(const std::string& id, const std::string& base64Data);
  // The front end has shown `bytes` more bytes of the terminal's output.
  Result<void> Ack(const std::string& id, int64_t bytes);
  Result<void> Resize(const std::string& id, int cols, int rows);
  Result<void> SetEncoding(const std::string& id, const std::string& encoding);
  void Close(const std::string& id);
  // Closes every terminal and waits (a few seconds at most) until they have ended.
  void CloseAll();
  bool Has(const std::string& id);
  // Stops a running ZMODEM transfer (nothing to do is no error).
  Result<void> ZmodemAbort(const std::string& id);
  // "receive", "send", "idle" or "none".
  std::string ZmodemStatus(const std::string& id);

 private:
  std::shared_ptr<Term> new_term(const OpenSpec& spec, bool telnet);
  // An error when the terminal's threads cannot be had; it is then ended and released.
  Result<void> start(const std::shared_ptr<Term>& t, const OpenSpec& spec);
  // `announce`: emit "term:exit"; a terminal whose open failed was never announced.
  void wait_loop(std::shared_ptr<Term> t, bool announce = true);
  void abandon(const std::shared_ptr<Term>& t);
  std::shared_ptr<Term> find(const std::string& id);
  void reap();

  sshx::Connector* conns_;
  Emit emit_;
  OnCommand onCommand_;
  ZmodemTimings zmTimings_;
  LogSink logSink_;  // set before any terminal opens, like the pickers
  UploadPicker uploadPick_;
  DownloadPicker downloadPick_;

  Timers timers_;  // output batching, the initial command and the ZMODEM watchdogs of every terminal

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<Term>> terms_;
  std::map<std::string, std::thread> waiters_;  // one per live terminal
  std::vector<std::thread> finished_;           // waiters that are done, joined later
};

}  // namespace kelvane::term
