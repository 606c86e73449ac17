#pragma once
// ZMODEM in one terminal: the engine of the moment, the dialogs that choose a file or a folder, the
// "term:zmodem" events, and the watchdog that gives the shell back when a transfer stalls. The
// terminal hands it every chunk of its standard output and every keystroke; the session passes on
// what is ordinary output and keeps the rest.
//
// After a teardown (abort, cancel, stall, error) the peer is stopped: for a moment all output is
// dropped (mute), and for a few seconds more a start header is refused (quiet), with a line in the
// terminal that says why. A round that ended well leaves the next one free to start at once.
//
// Threads: every public call may come from any thread; output() from the terminal's one reader of
// standard output. The watchdog is a tick on the terminal manager's timers; a step of it that
// writes to the remote, and the stops after an abort, run on one-shot follow-up threads, so a
// channel that takes nothing never holds up the timers. The engines call back on their own
// workers. end() cancels the tick and joins the rest, except an engine's worker held inside a
// dialog, which is waited for a few seconds and then left to find its round gone. The terminal's
// callbacks may be called until end() returns; the timers are not touched after it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/timers.h"
#include "zmodem/engine.h"

namespace kelvane::zmodem {

// The watchdog's timers. Tests shorten them; the application always uses these values.
struct Timings {
  std::chrono::milliseconds tick{400};
  std::chrono::milliseconds pickLimit{180'000};  // a file or folder dialog left open
  std::chrono::milliseconds stallNoFile{10'000};  // no progress before any file
  std::chrono::milliseconds stallWithFile{20'000};  // no progress during a file
  std::chrono::milliseconds silenceAfterFile{3'000};  // remote silence once a file is complete
  std::chrono::milliseconds unconfirmed{180'000};  // an upload whose end the remote never confirms
  std::chrono::milliseconds quiet{8'000};  // start headers after a teardown are refused
  std::chrono::milliseconds mute{2'000};  // all output after a teardown is dropped
  std::chrono::milliseconds muteCap{6'000};
  std::chrono::milliseconds muteStep{400};
  std::chrono::milliseconds hushGap{1'500};  // between two abort sequences of the hush
  std::chrono::milliseconds progressGap{300};
  std::chrono::milliseconds dropGap{3'000};  // between two "input-dropped" events
  std::chrono::milliseconds closePause{600};  // between finish frames after a stop
};

// A file to send, or the folder for a received file; empty or an error when cancelled.
using UploadPicker = std::function<Result<std::string>(const std::string& termId)>;
using DownloadPicker = std::function<Result<std::string>(const std::string& termId, const std::string& name,
                                                         int64_t size, const std::string& defaultDir)>;

// The terminal a session lives in.
struct Terminal {
  std::string id;
  std::function<Result<void>(std::string_view)> write;  // to the remote input, one whole write at a time
  std::function<void(std::string_view)> show;           // ordinary output, as the remote sent it
  std::function<void(std::string_view)> notice;         // a line of our own, UTF-8
  std::function<void(Json)> event;                      // a "term:zmodem" payload
  UploadPicker uploadPick;
  DownloadPicker downloadPick;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session with its first engine and its watchdog running on `timers`, which must outlive end().
  static std::shared_ptr<Session> Start(Terminal term, Timers& timers, Timings timings = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A chunk of the terminal's standard output.
  void output(std::string_view bytes);
  // Keystrokes: true when a transfer runs and took them (dropped, or Ctrl+C or Esc alone stops it).
  bool take_input(std::string_view bytes);
  // Idle when no transfer runs, and after end().
  Status status();
  // Stops a running transfer; nothing to do is no error.
  Result<void> abort();
  // The terminal is ending: a transfer that runs is reported as aborted, and every thread stops.
  void end();

 private:
  enum class Picking { None, File, Folder };
  using Clock = std::chrono::steady_clock;

  // Everything about the session, under mu_. Times are unset when zero.
  struct State {
    std::shared_ptr<Engine> engine;
    std::vector<std::shared_ptr<Engine>> old;  // replaced, maybe still finishing
    uint64_t gen = 0;                          // fences an old engine off from the new one
    bool ended = false;
    std::vector<std::thread> followUps;
    Timers::Id tick = 0;  // the watchdog's next
    bool acting = false;  // a step of the watchdog runs on a follow-up thread: ticks wait for it

    // The round.
    Picking picking = Picking::None;
    bool hasFile = false, upSized = false, picked = false, bar = false, done = false;
    int64_t sent = 0, upSize = 0;
    std::string upName, dlDir;
    Clock::time_point pickAt, prog, inAt;

    // After a teardown.
    Clock::time_point quiet, mute, muteCap, markerAt, hushAt, noticeAt;
    bool hushDue = false;  // a header went unanswered as the hush was too recent
    std::string carry;     // the end of the last chunk seen in a quiet period

    Clock::time_point dropAt, progAt;
  };

  Session(Terminal term, Timers& timers, Timings timings);
  class FileSink;

  std::shared_ptr<Engine> engine();
  bool stale(uint64_t gen);
  void install();
  void emit(const std::string& state, Json more = Json::object());
  void clear_round(bool bar);  // mu_ held
  void touch();
  bool hush();
  void refuse(bool explain);
  void teardown(const std::string& state, const std::string& message);
  void close_remote(bool quiet);
  void follow_up(std::function<void()> fn);
  void act(std::function<void()> fn);
  void finish_round();
  void settle_idle();
  void tick();
  void check();

  Result<void> on_write(uint64_t gen, std::string_view bytes);
  void on_pass(std::string_view bytes);
  std::shared_ptr<LocalFile> on_upload(uint64_t gen);
  Result<std::unique_ptr<Sink>> on_download(uint64_t gen, const Offer& offer);

  const Terminal term_;
  const Timings t_;
  Timers* const timers_;
  int last_ = 0;  // the status the watchdog saw last; its ticks alone use it, one at a time

  // Lock order: an engine's own mutex, then mu_, never the other way. An engine calls back (pass,
  // started) with its mutex held, and those callbacks take mu_; so nothing that takes an engine's
  // mutex (input, close, busy, join) is called with mu_ held. Engine::status() takes no lock. Nor
  // is mu_ held while writing to the remote, showing output, emitting or asking a dialog. The
  // timers' lock may be taken under it (to set the next tick): the timers call nothing under theirs.
  std::mutex mu_;
  std::condition_variable cv_;  // ended
  State s_;
};

}  // namespace kelvane::zmodem
