#include "term/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/base64.h"
#include "core/shell.h"
#include "core/time.h"
#include "core/uuid.h"
#include "logx/logx.h"
#include "telnetx/telnet.h"
#include "term/encoding.h"
#include "term/tracker.h"
#include "zmodem/engine.h"
#include "zmodem/names.h"

namespace kelvane::term {

namespace {
constexpr auto kFlushInterval = std::chrono::milliseconds(16);
// Output the front end has not yet acknowledged: reading stops above the high mark, so the SSH window
// (or the TCP window for Telnet) holds the server back, and resumes below the low mark. Kept under the
// front end's own per-terminal buffer, so what it holds for a hidden terminal is never cut.
constexpr size_t kUnackedHigh = 1024 * 1024;
constexpr size_t kUnackedLow = 256 * 1024;
constexpr uint32_t kChannelReadAhead = 1280000;  // one default window
constexpr auto kInjectDelay = std::chrono::milliseconds(250);
constexpr size_t kReadBuffer = 32768;
constexpr auto kCloseAllWait = std::chrono::seconds(5);

Json data_event(const std::string& id, std::string_view bytes) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["data"] = base64::encode(bytes);
  return payload;
}
}  // namespace

struct Term {
  std::string id, sessionId, name;
  bool telnet = false;

  // SSH
  std::shared_ptr<sshx::Connection> client;
  std::function<void()> release;
  std::shared_ptr<sshx::Channel> channel;
  // Telnet
  std::shared_ptr<telnetx::Conn> conn;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  std::mutex stdinMu;  // one remote write at a time: keystrokes and injected commands never interleave

  std::mutex encMu;
  std::shared_ptr<EncodingFilter> enc;

  std::shared_ptr<sessionlog::Writer> logw;
  CommandTracker tracker;
  std::atomic<int64_t> lastInAt{0};

  Emit emit;
  UploadPicker uploadPick;
  DownloadPicker downloadPick;
  ZmodemTimings zt;

  // ZMODEM (SSH only). Times are Unix nanoseconds unless named ...Ms. Each field stands alone;
  // the generation fences an old engine off from the new one.
  std::mutex zmMu;
  std::shared_ptr<zmodem::Engine> zm;                 // under zmMu
  std::vector<std::shared_ptr<zmodem::Engine>> zmOld;  // under zmMu: replaced, maybe still finishing
  std::atomic<uint64_t> zmGen{0};
  std::atomic<int64_t> zmProg{0}, zmPickAt{0}, zmInAt{0}, zmQuiet{0}, zmMute{0}, zmMuteCap{0};
  std::atomic<int64_t> zmDropAtMs{0}, zmHushAtMs{0}, zmProgAtMs{0};
  std::atomic<bool> zmPicking{false}, zmHasFile{false}, zmUpSized{false}, zmPicked{false}, zmBar{false},
      zmDone{false};
  std::atomic<int64_t> zmSent{0}, zmUpSize{0};
  std::atomic<int64_t> zmMarkerAt{0};  // last header seen in output that was muted
  std::atomic<bool> zmHushDue{false};  // a header went unanswered as the hush was too recent
  std::string zmCarry;                 // stdout reader only: the end of the last chunk seen in a quiet period
  std::mutex zmTextMu;
  std::string zmUpName, zmDlDir;  // under zmTextMu

  // One-shot background work (abort follow-ups), joined when the terminal ends.
  std::mutex bgMu;
  std::vector<std::thread> bg;
  bool bgClosed = false;

  std::mutex mu;
  std::condition_variable wake;
  std::string buf;
  size_t unacked = 0;    // emitted, not yet acknowledged
  bool paused = false;   // the readers wait for acknowledgements
  bool ending = false;   // the terminal is ending: readers take what is left regardless
  bool closed = false;

  // Joined by the waiter: the readers first, then the flusher and the injector.
  std::vector<std::thread> readers, tasks;

  std::shared_ptr<EncodingFilter> filter() {
    std::lock_guard lock(encMu);
    return enc;
  }

  Result<void> write_remote(std::string_view bytes) {
    std::lock_guard lock(stdinMu);
    return telnet ? conn->write(bytes) : channel->write(bytes);
  }

  void mark_done() {
    {
      std::lock_guard lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
  }

  std::shared_ptr<zmodem::Engine> engine() {
    std::lock_guard lock(zmMu);
    return zm;
  }
  zmodem::Status zm_status() {
    auto e = engine();
    return e ? e->status() : zmodem::Status::Idle;
  }
  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void spawn(std::function<void()> fn) {
    std::lock_guard lock(bgMu);
    if (!bgClosed) bg.emplace_back(std::move(fn));
  }

  void append_out(std::string_view raw) {
    std::string text = filter()->decode(raw);
    if (text.empty()) return;
    tracker.note_output(text);
    if (logw && zm_status() == zmodem::Status::Idle) (void)logw->write(text);
    std::lock_guard lock(mu);
    if (closed) return;
    bool was_empty = buf.empty();
    buf += text;
    if (was_empty) wake.notify_all();
  }

  // Holds a reader back while the front end is behind. Waiting here rather than reading into a
  // buffer is what makes the server wait.
  void wait_for_room() {
    std::unique_lock lock(mu);
    if (!paused && unacked + buf.size() >= kUnackedHigh) paused = true;
    wake.wait(lock, [&] { return !paused || ending; });
  }

  void acknowledge(size_t bytes) {
    std::lock_guard lock(mu);
    unacked -= std::min(bytes, unacked);
    if (paused && unacked + buf.size() <= kUnackedLow) {
      paused = false;
      wake.notify_all();
    }
  }

  // Lets paused readers drain what the remote already sent, so they can end.
  void end_reading() {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    wake.notify_all();
  }
};

// --- ZMODEM around the engine: events, pickers, timers -------------------------------------------

namespace {

using TermPtr = std::shared_ptr<Term>;
using namespace std::chrono_literals;

// In Unix nanoseconds, like the fields they are added to.
int64_t nanos(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// The finish frame: a hex ZFIN header, which both ends of the protocol understand.
const std::string kFinishFrame = zmodem::hex_header(zmodem::Header::at(zmodem::ZFIN, 0));

bool is_active_state(std::string_view s) {
  for (auto a : {"recv-active", "send-active", "select", "upload-start", "upload-progress", "download-begin",
                 "download-start", "download-progress"}) {
    if (s == a) return true;
  }
  return false;
}

bool is_final_state(std::string_view s) {
  for (auto a : {"idle", "download-done", "upload-done", "abort", "error", "cancel"}) {
    if (s == a) return true;
  }
  return false;
}

void zm_emit(Term& t, const std::string& state, Json more = Json::object()) {
  if (is_active_state(state)) t.zmBar = true;
  if (is_final_state(state)) t.zmBar = false;
  more["id"] = t.id;
  more["state"] = state;
  if (t.emit) t.emit("term:zmodem", std::move(more));
}

void zm_touch(Term& t) { t.zmProg = unix_nanos(); }

std::string up_name(Term& t) {
  std::lock_guard lock(t.zmTextMu);
  return t.zmUpName;
}

// Forgets everything about the round that ended.
void zm_clear(Term& t, bool bar) {
  if (bar) t.zmBar = false;
  t.zmPicking = false;
  t.zmHasFile = false;
  t.zmUpSized = false;
  t.zmPicked = false;
  t.zmDone = false;
  t.zmUpSize = 0;
  t.zmSent = 0;
  std::lock_guard lock(t.zmTextMu);
  t.zmUpName.clear();
  t.zmDlDir.clear();
}

// The abort sequence, unless it went out a moment ago; true when sent.
bool zm_hush(Term& t) {
  int64_t now = unix_millis();
  if (now - t.zmHushAtMs < t.zt.hushGap.count()) return false;
  t.zmHushAtMs = now;
  t.zmHushDue = false;
  (void)t.write_remote(zmodem::kAbortSequence);
  return true;
}

// A header the terminal will not take. When the hush is resting it is owed, and the watchdog pays
// it: a sender answered by nothing waits and asks again after the quiet period.
void zm_refuse(Term& t) {
  if (!zm_hush(t)) t.zmHushDue = true;
}

void install_zm(const TermPtr& t);

// The peer stops, the terminal shows nothing for a moment, and a fresh engine takes over.
void zm_teardown(const TermPtr& t, const std::string& state, const std::string& message) {
  int64_t now = unix_nanos();
  t->zmMute = now + nanos(t->zt.mute);
  t->zmMuteCap = now + nanos(t->zt.muteCap);
  if (t->zm_status() == zmodem::Status::Idle) return;
  (void)t->write_remote(zmodem::kAbortSequence);
  install_zm(t);
  t->zmQuiet = unix_nanos() + nanos(t->zt.quiet);
  zm_clear(*t, false);
  zm_touch(*t);
  zm_emit(*t, state, Json{{"message", message}});
}

// Stops what is left of the peer: the abort sequence (unless quiet), then finish frames while it
// still answers with headers. A finish frame is never sent to a peer that is gone, as the shell
// would take its text, which ends with CR, for a command line.
void zm_close_session(const TermPtr& t, bool quiet) {
  int64_t start = unix_nanos();
  t->zmQuiet = start + nanos(t->zt.quiet);
  for (int round = 0; round < 3; ++round) {
    if (round == 0) {
      (void)t->write_remote(quiet ? kFinishFrame : std::string(zmodem::kAbortSequence));
    } else {
      (void)t->write_remote(kFinishFrame);
    }
    {
      std::unique_lock lock(t->mu);
      if (t->wake.wait_for(lock, t->zt.closePause, [&] { return t->closed; })) return;
    }
    if (round == 0 && t->zmMarkerAt < start) return;
  }
}

// Where a received file goes: progress while it comes, removed when it does not complete.
class FileSink : public zmodem::Sink {
 public:
  FileSink(TermPtr t, uint64_t gen, zmodem::Created created, std::string file, int64_t size)
      : t_(std::move(t)), gen_(gen), fd_(created.fd), path_(std::move(created.path)), file_(std::move(file)),
        size_(size) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> write(std::string_view bytes) override {
    if (stale()) return Error{"zmodem 传输已结束"};
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{std::strerror(errno)};
      bytes.remove_prefix(static_cast<size_t>(n));
      done_ += n;
    }
    int64_t now = unix_millis();
    if (now - lastReport_ >= t_->zt.progressGap.count()) {
      lastReport_ = now;
      zm_touch(*t_);
      zm_emit(*t_, "download-progress", Json{{"file", file_}, {"size", size_}, {"done", done_}});
    }
    return success();
  }

  Result<void> finish() override {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      Error e{std::strerror(errno)};
      abandon(e);
      return e;
    }
    zm_emit(*t_, "download-done", Json{{"file", file_}, {"size", done_}, {"path", path_}});
    t_->zmDone = true;
    return success();
  }

  void abandon(const Error& why) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    if (!stale()) zm_emit(*t_, "error", Json{{"file", file_}, {"message", why.message}});
  }

 private:
  bool stale() { return t_->zmGen != gen_ || t_->is_closed(); }

  TermPtr t_;
  uint64_t gen_;
  int fd_;
  std::string path_, file_;
  int64_t size_;
  int64_t done_ = 0;
  int64_t lastReport_ = 0;
};

Result<std::unique_ptr<zmodem::Sink>> zm_on_download(const TermPtr& t, uint64_t gen, const zmodem::Offer& offer) {
  std::string name = zmodem::sanitize_name(offer.name);
  std::string dir;
  {
    std::lock_guard lock(t->zmTextMu);
    dir = t->zmDlDir;
  }
  if (dir.empty() && t->downloadPick) {
    // Counted as picking, so the stall timer leaves the open dialog alone.
    t->zmPickAt = unix_nanos();
    t->zmPicking = true;
    auto picked = t->downloadPick(t->id, name, offer.size, zmodem::default_download_dir());
    t->zmPicking = false;
    if (!picked.ok() || picked.value().empty()) {
      zm_teardown(t, "cancel", "已取消下载，未保存文件");
      return Error{"zmodem 传输已取消"};
    }
    // A late answer for a round that is gone must not choose the folder of the next one.
    if (t->zmGen != gen || t->is_closed()) return Error{"zmodem 传输已取消"};
    std::error_code ec;
    if (std::filesystem::is_directory(picked.value(), ec)) {
      dir = picked.value();
      std::lock_guard lock(t->zmTextMu);
      t->zmDlDir = dir;
    } else {
      std::filesystem::path p(picked.value());
      dir = p.parent_path().string();
      name = zmodem::sanitize_name(p.filename().string());
    }
  } else if (dir.empty()) {
    dir = zmodem::default_download_dir();
  }
  if (t->zmGen != gen || t->is_closed()) return Error{"zmodem 传输已取消"};
  auto created = zmodem::create_unique(dir, name);
  if (!created.ok()) {
    zm_teardown(t, "error", "创建本地文件失败：" + created.error().message);
    return created.error();
  }
  t->zmHasFile = true;
  zm_emit(*t, "download-start", Json{{"file", offer.name}, {"size", offer.size}, {"path", created.value().path}});
  return std::unique_ptr<zmodem::Sink>(std::make_unique<FileSink>(t, gen, created.value(), offer.name, offer.size));
}

void zm_finish_round(const TermPtr& t) {
  std::string name = up_name(*t);
  // The engine itself says ZFIN and waits for the peer's, once no file follows.
  t->zmQuiet = unix_nanos() + nanos(t->zt.quiet);
  t->zmPicked = false;
  t->zmUpSized = false;
  t->zmDone = true;
  {
    std::lock_guard lock(t->zmTextMu);
    t->zmUpName.clear();
  }
  t->zmUpSize = 0;
  t->zmSent = 0;
  zm_touch(*t);
  zm_emit(*t, "upload-done", Json{{"file", name}});
}

std::shared_ptr<zmodem::LocalFile> zm_on_upload(const TermPtr& t, uint64_t gen) {
  if (!t->uploadPick) {
    zm_emit(*t, "abort", Json{{"message", "未配置文件选择器"}});
    return nullptr;
  }
  // One file per round: the next request ends it.
  if (t->zmPicked) {
    zm_finish_round(t);
    return nullptr;
  }
  t->zmPickAt = unix_nanos();
  t->zmPicking = true;
  zm_emit(*t, "select");
  auto picked = t->uploadPick(t->id);
  t->zmPicking = false;
  if (!picked.ok() || picked.value().empty()) {
    zm_teardown(t, "cancel", "已取消上传，文件未发送");
    return nullptr;
  }
  if (t->zmGen != gen || t->is_closed()) {
    zm_emit(*t, "abort", Json{{"message", "传输已取消，文件未发送"}});
    return nullptr;
  }
  auto file = zmodem::open_local(picked.value());
  if (!file.ok()) {
    zm_teardown(t, "error", "打开本地文件失败：" + file.error().message);
    return nullptr;
  }
  auto f = file.value();
  t->zmHasFile = true;
  t->zmPicked = true;
  {
    std::lock_guard lock(t->zmTextMu);
    t->zmUpName = f->name;
    t->zmDlDir.clear();
  }
  t->zmUpSize = f->size;
  t->zmSent = 0;
  zm_emit(*t, "upload-start", Json{{"file", f->name}, {"size", f->size}});
  return f;
}

Result<void> zm_write(const TermPtr& t, uint64_t gen, std::string_view bytes) {
  if (t->zmGen != gen) return Error{"io: read/write on closed pipe"};
  auto r = t->write_remote(bytes);
  if (!r.ok() || bytes.empty()) return r;
  // Only an upload's writes are progress: a receiver's repeated requests are not.
  if (t->zm_status() != zmodem::Status::Sending) return r;
  zm_touch(*t);
  int64_t sent = t->zmSent += static_cast<int64_t>(bytes.size());
  int64_t size = t->zmUpSize;
  if (size > 0 && sent >= size + size / 32 + 4096) t->zmUpSized = true;
  int64_t now = unix_millis();
  std::string name = up_name(*t);
  if (now - t->zmProgAtMs >= t->zt.progressGap.count() && !name.empty()) {
    t->zmProgAtMs = now;
    zm_emit(*t, "upload-progress", Json{{"file", name}, {"size", size}, {"done", sent}});
  }
  return r;
}

// Ordinary output: shown, unless it is a header arriving while a transfer was just stopped.
void zm_pass(const TermPtr& t, std::string_view bytes) {
  if (unix_nanos() < t->zmQuiet && zmodem::has_frame_marker(bytes)) return zm_refuse(*t);
  t->append_out(bytes);
}

void install_zm(const TermPtr& t) {
  uint64_t gen = ++t->zmGen;
  zmodem::Callbacks cb;
  cb.write = [t, gen](std::string_view b) { return zm_write(t, gen, b); };
  cb.pass = [t](std::string_view b) { zm_pass(t, b); };
  // Each round starts afresh, however quickly the one before came and went.
  cb.started = [t](zmodem::Status) {
    t->zmHushDue = false;
    zm_clear(*t, false);
  };
  cb.next_file = [t, gen] { return zm_on_upload(t, gen); };
  cb.skipped = [t](const zmodem::LocalFile& f) { zm_emit(*t, "skip", Json{{"file", f.name}}); };
  cb.announced = [t](const zmodem::Offer& o) {
    t->zmHasFile = true;
    zm_emit(*t, "download-begin", Json{{"file", o.name}, {"size", o.size}});
  };
  cb.accept = [t, gen](const zmodem::Offer& o) { return zm_on_download(t, gen, o); };
  auto fresh = std::make_shared<zmodem::Engine>(std::move(cb));
  std::lock_guard lock(t->zmMu);
  std::erase_if(t->zmOld, [](const auto& e) { return !e->busy(); });
  if (t->zm) {
    t->zm->close();
    t->zmOld.push_back(t->zm);
  }
  t->zm = fresh;
}

// Output in the quiet period after a reset never reaches the idle engine, so no round can start:
// a header is hidden and answered with the abort sequence. The last two bytes are kept so that a
// header split between two chunks is still caught.
void zm_quiet_output(const TermPtr& t, std::string_view bytes) {
  std::string seen = t->zmCarry;
  seen += bytes;
  t->zmCarry = seen.substr(seen.size() - std::min<size_t>(seen.size(), 2));
  if (zmodem::has_frame_marker(seen)) return zm_refuse(*t);
  t->append_out(bytes);
}

// Standard output of an SSH terminal.
void zm_output(const TermPtr& t, std::string_view bytes) {
  int64_t now = unix_nanos();
  if (now < t->zmMute) {
    if (zmodem::has_frame_marker(bytes)) {
      t->zmMarkerAt = now;
      zm_refuse(*t);
    } else {
      (void)zm_hush(*t);
    }
    if (now < t->zmMuteCap) {
      int64_t later = now + nanos(t->zt.muteStep);
      if (later > t->zmMute && later < t->zmMuteCap) t->zmMute = later;
    }
    return;
  }
  auto e = t->engine();
  if (!e) return t->append_out(bytes);
  if (e->status() != zmodem::Status::Idle) {
    t->zmInAt = now;
  } else if (now < t->zmQuiet) {
    return zm_quiet_output(t, bytes);
  }
  t->zmCarry.clear();
  e->input(bytes);
}

void zm_idle_settle(Term& t) {
  if (!t.zmBar) return;
  zm_clear(t, true);
  zm_emit(t, "idle");
}

void zm_watch(const TermPtr& t) {
  int last = 0;
  std::unique_lock lock(t->mu);
  while (!t->wake.wait_for(lock, t->zt.tick, [&] { return t->closed; })) {
    lock.unlock();
    int s = static_cast<int>(t->zm_status());
    // Owed only to a program that a fresh round has not taken over.
    if (s == 0 && t->zmHushDue) (void)zm_hush(*t);
    int64_t now = unix_nanos();
    auto since = [&](int64_t at) { return at == 0 ? INT64_MAX : now - at; };
    if (s != last) {
      if (s == 0) {
        zm_idle_settle(*t);
        // The round is over even when nothing was left on show: the next one asks for its
        // folder again and starts with fresh timers.
        zm_clear(*t, false);
      } else {
        zm_emit(*t, s == 1 ? "recv-active" : "send-active");
      }
      zm_touch(*t);
      last = s;
    } else if (s == 0) {
      zm_idle_settle(*t);
    } else if (t->zmPicking) {
      if (t->zmPickAt != 0 && since(t->zmPickAt) > nanos(t->zt.pickLimit)) {
        zm_teardown(t, "abort", "等待选择上传文件超时，已恢复终端");
        last = 0;
      }
    } else if (t->zmDone && (t->zmInAt == 0 || since(t->zmInAt) > nanos(t->zt.silenceAfterFile))) {
      install_zm(t);
      zm_clear(*t, true);
      zm_touch(*t);
      t->spawn([t] { zm_close_session(t, true); });
      last = 0;
    } else if (s == 2 && t->zmUpSized) {
      int64_t limit = nanos(t->zt.unconfirmed);
      if (since(t->zmProg) > limit && since(t->zmInAt) > limit) {
        std::string name = up_name(*t);
        install_zm(t);
        t->zmQuiet = unix_nanos() + nanos(t->zt.quiet);
        zm_clear(*t, true);
        zm_touch(*t);
        zm_emit(*t, "abort", Json{{"file", name}, {"message", "远端长时间未确认收尾，已恢复终端（文件可能不完整）"}});
        last = 0;
      }
    } else if (t->zmProg != 0) {
      bool file = t->zmHasFile;
      if (since(t->zmProg) > nanos(file ? t->zt.stallWithFile : t->zt.stallNoFile)) {
        zm_teardown(t, "abort",
                    file ? "Zmodem 传输停滞，已恢复终端（可按 Ctrl+C 立即中止）" : "未识别到文件传输，已恢复终端");
        last = 0;
      }
    }
    lock.lock();
  }
}

}  // namespace

Manager::Manager(sshx::Connector* conns, Emit emit, OnCommand onCommand, ZmodemTimings zmTimings)
    : conns_(conns), emit_(std::move(emit)), onCommand_(std::move(onCommand)), zmTimings_(zmTimings) {}

Manager::~Manager() {
  CloseAll();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return waiters_.empty(); });
  lock.unlock();
  reap();
}

void Manager::SetLogSink(LogSink sink) { logSink_ = std::move(sink); }
void Manager::SetUploadPicker(UploadPicker pick) { uploadPick_ = std::move(pick); }
void Manager::SetDownloadPicker(DownloadPicker pick) { downloadPick_ = std::move(pick); }

std::shared_ptr<Term> Manager::new_term(const OpenSpec& spec, bool telnet) {
  auto t = std::make_shared<Term>();
  t->id = new_uuid();
  t->sessionId = spec.sessionId;
  t->name = spec.name;
  t->telnet = telnet;
  t->enc = std::make_shared<EncodingFilter>(spec.encoding);
  t->tracker.set_secret(spec.secret);
  t->emit = emit_;
  t->uploadPick = uploadPick_;
  t->downloadPick = downloadPick_;
  t->zt = zmTimings_;
  if (logSink_) t->logw = logSink_(spec.sessionId, spec.name);
  return t;
}

Result<OpenResult> Manager::Open(const OpenSpec& spec) {
  reap();
  sshx::ConnLogger log = [this, sid = spec.sessionId](const std::string& kind, int stage, const std::string& line) {
    if (emit_) emit_("conn:log", Json{{"sid", sid}, {"kind", kind}, {"stage", stage}, {"line", line}});
  };
  auto fail_log = [&](const std::string& message) {
    logx::error("终端连接失败: {}({}): {}", spec.name, spec.sessionId, message);
  };
  if (!conns_) return Error{"连接池未就绪"};
  auto acquired = conns_->Acquire(spec.sessionId, log);
  if (!acquired.ok()) {
    fail_log(acquired.error().message);
    return acquired.error();
  }
  sshx::Acquired a = std::move(acquired).value();
  int cols = spec.cols < 1 ? 80 : spec.cols;
  int rows = spec.rows < 1 ? 24 : spec.rows;
  std::string termType = spec.termType.empty() ? "xterm-256color" : spec.termType;
  log("info", 0, "正在创建终端会话 (PTY " + termType + " " + std::to_string(cols) + "x" + std::to_string(rows) + ")");

  // Little read-ahead: what a paused terminal has not taken stays in the SSH window, and Ctrl+C
  // then waits behind as little output as possible. Keystrokes go out ahead of transfers.
  auto channel =
      a.client->open_session(sshx::ChannelOptions{.read_ahead = kChannelReadAhead, .interactive = true});
  if (!channel.ok()) {
    a.release();
    Error e = wrap("创建 SSH 会话失败", channel.error());
    fail_log(e.message);
    log("error", 0, e.message);
    return e;
  }
  auto ch = channel.value();
  // The Channel's own errors already carry the step's name ("申请 PTY 失败: ...").
  for (auto step : {+[](sshx::Channel& c, const std::string& type, int w, int h) { return c.request_pty(type, w, h); },
                    +[](sshx::Channel& c, const std::string&, int, int) { return c.request_shell(); }}) {
    auto r = step(*ch, termType, cols, rows);
    if (!r.ok()) {
      ch->close();
      a.release();
      fail_log(r.error().message);
      log("error", 0, r.error().message);
      return r.error();
    }
  }
  log("ok", 0, "终端会话已建立");

  auto t = new_term(spec, false);
  t->client = a.client;
  t->release = a.release;
  t->channel = ch;
  OpenResult result{t->id, spec.sessionId, "ssh", t->enc->name(), a.info->serverVersion, a.info->hostKeyFp,
                    a.info->viaJump};
  start(t, spec);
  return result;
}

Result<OpenResult> Manager::OpenTelnet(const OpenSpec& spec, const std::string& host, int port) {
  reap();
  auto conn = telnetx::Conn::Dial(host, port, std::chrono::seconds(20));
  if (!conn.ok()) {
    logx::error("Telnet 连接失败: {}({}): {}", spec.name, spec.sessionId, conn.error().message);
    if (emit_)
      emit_("conn:log",
            Json{{"sid", spec.sessionId}, {"kind", "error"}, {"stage", 0}, {"line", conn.error().message}});
    return conn.error();
  }
  if (emit_)
    emit_("conn:log",
          Json{{"sid", spec.sessionId}, {"kind", "ok"}, {"stage", 0}, {"line", "Telnet 连接已建立（明文）"}});
  auto t = new_term(spec, true);
  t->conn = conn.value();
  OpenResult result{t->id, spec.sessionId, "telnet", t->enc->name(), "Telnet", "", ""};
  start(t, spec);
  return result;
}

void Manager::start(const std::shared_ptr<Term>& t, const OpenSpec& spec) {
  if (!t->telnet) install_zm(t);
  logx::info("终端已连接: {} ({})", t->name, t->sessionId);

  auto reader = [t](bool stderr_stream) {
    std::string buf(kReadBuffer, '\0');
    for (;;) {
      t->wait_for_room();
      Result<size_t> n = t->telnet ? t->conn->read(buf.data(), buf.size())
                                   : t->channel->read(buf.data(), buf.size(), stderr_stream);
      if (!n.ok() || n.value() == 0) break;
      t->lastInAt = unix_nanos();
      std::string_view chunk(buf.data(), n.value());
      if (!t->telnet && !stderr_stream) {
        zm_output(t, chunk);
      } else {
        t->append_out(chunk);
      }
    }
    if (t->telnet) t->mark_done();
  };
  t->readers.emplace_back(reader, false);
  if (!t->telnet) t->readers.emplace_back(reader, true);

  // Output goes out at once after a quiet spell, then at most once per interval while it keeps coming.
  t->tasks.emplace_back([t, emit = emit_] {
    std::string out;  // swapped with buf each time, so both keep their capacity
    auto last = std::chrono::steady_clock::time_point();
    std::unique_lock lock(t->mu);
    for (;;) {
      t->wake.wait(lock, [&] { return t->closed || !t->buf.empty(); });
      if (t->closed) return;
      if (t->wake.wait_until(lock, last + kFlushInterval, [&] { return t->closed; })) return;
      out.clear();
      out.swap(t->buf);
      t->unacked += out.size();
      lock.unlock();
      if (emit) emit("term:data", data_event(t->id, out));
      last = std::chrono::steady_clock::now();
      lock.lock();
    }
  });

  if (!t->telnet) t->tasks.emplace_back([t] { zm_watch(t); });

  auto trim = [](const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  };
  std::string dir = trim(spec.defaultDir), cmd = trim(spec.initCommand);
  if (!dir.empty() || !cmd.empty()) {
    std::string text;
    if (!dir.empty()) text += "cd " + shell_quote(dir) + "\n";
    if (!cmd.empty()) text += cmd + "\n";
    std::string bytes = t->filter()->encode(text);
    t->tasks.emplace_back([t, bytes] {
      {
        // Closing the terminal cuts the wait short.
        std::unique_lock lock(t->mu);
        if (t->wake.wait_for(lock, kInjectDelay, [&] { return t->closed; })) return;
      }
      (void)t->write_remote(bytes);
    });
  }

  std::lock_guard lock(mu_);
  terms_[t->id] = t;
  waiters_[t->id] = std::thread([this, t] { wait_loop(t); });
}

void Manager::wait_loop(std::shared_ptr<Term> t) {
  int code = 0;
  std::string message;
  if (t->telnet) {
    std::unique_lock lock(t->doneMu);
    t->doneCv.wait(lock, [&] { return t->done; });
    lock.unlock();
    t->conn->close();
  } else {
    while (!t->channel->wait_closed(std::chrono::hours(1))) {
    }
    if (auto status = t->channel->exit_status()) {
      code = *status;
    } else if (t->client->closed()) {
      code = -1;
      message = "SSH 连接已断开";
      if (std::string cause = t->client->lost_cause(); !cause.empty()) message += ": " + cause;
    }
  }
  // The readers end once everything the remote sent has been taken: nothing is lost.
  t->end_reading();
  for (auto& th : t->readers) th.join();
  std::string rest;
  {
    std::lock_guard lock(t->mu);
    rest.swap(t->buf);
    t->closed = true;
  }
  t->wake.notify_all();
  for (auto& th : t->tasks) th.join();
  if (!rest.empty() && emit_) emit_("term:data", data_event(t->id, rest));
  if (t->logw) t->logw->close();
  if (!t->telnet) {
    ++t->zmGen;
    if (t->zm_status() != zmodem::Status::Idle) zm_emit(*t, "abort", Json{{"message", "会话已断开，传输中止"}});
    t->zmPicking = false;
  }
  std::vector<std::thread> bg;
  {
    std::lock_guard lock(t->bgMu);
    t->bgClosed = true;
    bg.swap(t->bg);
  }
  for (auto& th : bg) th.join();
  std::vector<std::shared_ptr<zmodem::Engine>> engines;
  {
    std::lock_guard lock(t->zmMu);
    engines.swap(t->zmOld);
    if (t->zm) engines.push_back(std::move(t->zm));
  }
  // A worker stops at its next read once closed; one inside a picker is not waited for long.
  for (auto& e : engines) e->close();
  for (auto& e : engines) (void)e->join(std::chrono::seconds(5));
  if (t->release) t->release();
  if (t->sessionId.rfind("adhoc:", 0) == 0 && conns_) conns_->CloseAdhoc(t->sessionId);
  {
    std::lock_guard lock(mu_);
    terms_.erase(t->id);
    auto node = waiters_.extract(t->id);
    if (!node.empty()) finished_.push_back(std::move(node.mapped()));
  }
  if (emit_) emit_("term:exit", Json{{"id", t->id}, {"code", code}, {"message", message}});
  logx::info("终端已断开: {} ({}) code={} {}", t->name, t->sessionId, code, message);
  // Last: the manager may be destroyed as soon as the waiter list is seen empty.
  std::lock_guard lock(mu_);
  ended_.notify_all();
}

void Manager::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& th : done) th.join();
}

std::shared_ptr<Term> Manager::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = terms_.find(id);
  return it == terms_.end() ? nullptr : it->second;
}

bool Manager::Has(const std::string& id) { return find(id) != nullptr; }

Result<void> Manager::Write(const std::string& id, const std::string& base64Data) {
  auto t = find(id);
  if (!t) return Error{"终端不存在"};
  auto bytes = base64::decode(base64Data);
  if (!bytes.ok()) return bytes.error();
  if (t->zm_status() != zmodem::Status::Idle) {
    // Keystrokes would corrupt the protocol stream; Ctrl+C or Esc alone stops the transfer.
    if (bytes.value() == "\x03" || bytes.value() == "\x1b") {
      t->spawn([this, id] { (void)ZmodemAbort(id); });
    } else if (unix_millis() - t->zmDropAtMs >= t->zt.dropGap.count()) {
      t->zmDropAtMs = unix_millis();
      zm_emit(*t, "input-dropped");
    }
    return success();
  }
  for (const auto& cmd : t->tracker.feed(bytes.value())) {
    if (onCommand_) onCommand_(t->sessionId, t->name, cmd);
  }
  auto r = t->write_remote(t->filter()->encode(bytes.value()));
  if (!r.ok()) return wrap("写入失败", r.error());
  return success();
}

Result<void> Manager::Ack(const std::string& id, int64_t bytes) {
  if (bytes < 0) return Error{"确认的字节数无效"};
  auto t = find(id);
  if (!t) return Error{"终端不存在"};
  t->acknowledge(static_cast<size_t>(bytes));
  return success();
}

Result<void> Manager::Resize(const std::string& id, int cols, int rows) {
  auto t = find(id);
  if (!t) return Error{"终端不存在"};
  if (cols <= 0 || rows <= 0) return success();
  return t->telnet ? t->conn->window_change(cols, rows) : t->channel->window_change(cols, rows);
}

Result<void> Manager::SetEncoding(const std::string& id, const std::string& encoding) {
  auto t = find(id);
  if (!t) return Error{"终端不存在"};
  auto fresh = std::make_shared<EncodingFilter>(encoding);
  std::lock_guard lock(t->encMu);
  t->enc = fresh;
  return success();
}

Result<void> Manager::ZmodemAbort(const std::string& id) {
  auto t = find(id);
  if (!t) return Error{"终端不存在"};
  if (t->telnet || t->zm_status() == zmodem::Status::Idle) return success();
  if (auto r = t->write_remote(zmodem::kAbortSequence); !r.ok()) return r;
  zm_teardown(t, "abort", "传输已中止");
  t->spawn([t] {
    zm_close_session(t, false);
    if (!t->is_closed()) (void)t->write_remote("\x03");
  });
  return success();
}

std::string Manager::ZmodemStatus(const std::string& id) {
  auto t = find(id);
  if (!t) return "none";
  auto e = t->engine();
  if (!e) return "none";
  switch (e->status()) {
    case zmodem::Status::Receiving: return "receive";
    case zmodem::Status::Sending: return "send";
    default: return "idle";
  }
}

void Manager::Close(const std::string& id) {
  auto t = find(id);
  if (!t) return;
  if (t->telnet) {
    t->conn->close();
    t->mark_done();
  } else {
    t->channel->close();
  }
}

void Manager::CloseAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : terms_) ids.push_back(id);
  }
  for (const auto& id : ids) Close(id);
  std::unique_lock lock(mu_);
  ended_.wait_for(lock, kCloseAllWait, [this] { return terms_.empty(); });
}

}  // namespace kelvane::term
