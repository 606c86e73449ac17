#include "term/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/base64.h"
#include "core/shell.h"
#include "core/strings.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/uuid.h"
#include "logx/logx.h"
#include "telnetx/telnet.h"
#include "term/encoding.h"
#include "term/tracker.h"
#include "zmodem/session.h"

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

struct Term : std::enable_shared_from_this<Term> {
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

  // ZMODEM (SSH only): set before the readers start.
  std::shared_ptr<zmodem::Session> zm;

  Timers* timers = nullptr;
  Emit emit;

  std::mutex mu;
  std::condition_variable wake;  // for the readers
  std::string buf;
  size_t unacked = 0;    // emitted, not yet acknowledged
  bool paused = false;   // the readers wait for acknowledgements
  bool ending = false;   // the terminal is ending: readers take what is left regardless
  bool closed = false;
  // Cancelled by the waiter. A flush that runs keeps its id until it has emitted, so output that
  // comes meanwhile waits for the next interval.
  Timers::Id flushTimer = 0, injectTimer = 0;
  std::chrono::steady_clock::time_point lastFlush;
  std::string out;  // the flush's own, swapped with buf each time, so both keep their capacity

  // Joined by the waiter.
  std::vector<std::thread> readers;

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

  bool transferring() { return zm && zm->status() != zmodem::Status::Idle; }

  void append_out(std::string_view raw) {
    std::string text = filter()->decode(raw);
    if (text.empty()) return;
    tracker.note_output(text);
    if (logw && !transferring()) (void)logw->write(text);
    append_text(text);
  }

  // UTF-8 for the front end alone. Output goes out at once after a quiet spell, then at most once
  // per interval while it keeps coming.
  void append_text(std::string_view text) {
    std::lock_guard lock(mu);
    if (closed) return;
    buf += text;
    if (!flushTimer) schedule_flush();
  }

  void schedule_flush() {  // mu held
    flushTimer = timers->at(lastFlush + kFlushInterval, [w = weak_from_this()] {
      if (auto t = w.lock()) t->flush();
    });
  }

  // On the timers' thread.
  void flush() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      out.clear();
      out.swap(buf);
      unacked += out.size();
    }
    if (emit) emit("term:data", data_event(id, out));
    std::lock_guard lock(mu);
    lastFlush = std::chrono::steady_clock::now();
    flushTimer = 0;
    if (!closed && !buf.empty()) schedule_flush();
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

Manager::Manager(sshx::Connector* conns, Emit emit, OnCommand onCommand, ZmodemTimings zmTimings)
    : conns_(conns), emit_(std::move(emit)), onCommand_(std::move(onCommand)), zmTimings_(zmTimings) {}

Manager::~Manager() {
  CloseAll();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return waiters_.empty(); });
  lock.unlock();
  reap();
  timers_.stop();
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
  t->timers = &timers_;
  t->emit = emit_;
  t->enc = std::make_shared<EncodingFilter>(spec.encoding);
  t->tracker.set_secret(spec.secret);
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
  t->client = ch->connection();  // the pooled one, unless the server had no room on it
  t->release = a.release;
  t->channel = ch;
  OpenResult result{t->id, spec.sessionId, "ssh", t->enc->name(), a.info->serverVersion, a.info->hostKeyFp,
                    a.info->viaJump};
  if (auto started = start(t, spec); !started.ok()) {
    fail_log(started.error().message);
    log("error", 0, started.error().message);
    return started.error();
  }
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
  if (auto started = start(t, spec); !started.ok()) return started.error();
  return result;
}

Result<void> Manager::start(const std::shared_ptr<Term>& t, const OpenSpec& spec) {
  if (!t->telnet) {
    // The session never owns its terminal: a worker of an old engine may outlive it.
    std::weak_ptr<Term> w = t;
    zmodem::Terminal side;
    side.id = t->id;
    side.write = [w](std::string_view b) -> Result<void> {
      auto t = w.lock();
      return t ? t->write_remote(b) : Error{"终端已关闭"};
    };
    side.show = [w](std::string_view b) {
      if (auto t = w.lock()) t->append_out(b);
    };
    side.notice = [w](std::string_view text) {
      if (auto t = w.lock()) t->append_text(text);
    };
    side.event = [emit = emit_](Json payload) {
      if (emit) emit("term:zmodem", std::move(payload));
    };
    side.uploadPick = uploadPick_;
    side.downloadPick = downloadPick_;
    t->zm = zmodem::Session::Start(std::move(side), timers_, zmTimings_);
  }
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
        t->zm->output(chunk);
      } else {
        t->append_out(chunk);
      }
    }
    if (t->telnet) t->mark_done();
  };
  for (bool stderr_stream : {false, true}) {
    if (stderr_stream && t->telnet) break;
    auto thread = start_thread([reader, stderr_stream] { reader(stderr_stream); });
    if (!thread.ok()) {
      abandon(t);
      return wrap("创建终端失败", thread.error());
    }
    t->readers.push_back(std::move(thread).value());
  }

  std::string dir(trim_ascii(spec.defaultDir)), cmd(trim_ascii(spec.initCommand));
  if (!dir.empty() || !cmd.empty()) {
    std::string text;
    if (!dir.empty()) text += "cd " + shell_quote(dir) + "\n";
    if (!cmd.empty()) text += cmd + "\n";
    std::string bytes = t->filter()->encode(text);
    std::lock_guard lock(t->mu);
    t->injectTimer = timers_.after(kInjectDelay, [w = std::weak_ptr<Term>(t), bytes] {
      if (auto t = w.lock()) (void)t->write_remote(bytes);
    });
  }

  std::unique_lock lock(mu_);
  auto waiter = start_thread([this, t] { wait_loop(t); });
  if (!waiter.ok()) {
    lock.unlock();
    abandon(t);
    return wrap("创建终端失败", waiter.error());
  }
  terms_[t->id] = t;
  waiters_[t->id] = std::move(waiter).value();
  return success();
}

void Manager::abandon(const std::shared_ptr<Term>& t) {
  if (t->telnet) {
    t->conn->close();
    t->mark_done();
  } else {
    t->channel->close();
  }
  wait_loop(t, false);
}

void Manager::wait_loop(std::shared_ptr<Term> t, bool announce) {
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
  // Before the output closes, so an interrupted transfer is still seen as one.
  if (t->zm) t->zm->end();
  std::string rest;
  Timers::Id flush, inject;
  {
    std::lock_guard lock(t->mu);
    rest.swap(t->buf);
    t->closed = true;
    flush = t->flushTimer;
    inject = t->injectTimer;
  }
  // A flush that runs has emitted before the rest goes out.
  timers_.cancel(flush);
  timers_.cancel(inject);
  if (!rest.empty() && emit_) emit_("term:data", data_event(t->id, rest));
  if (t->logw) t->logw->close();
  if (t->release) t->release();
  if (t->sessionId.rfind("adhoc:", 0) == 0 && conns_) conns_->CloseAdhoc(t->sessionId);
  {
    std::lock_guard lock(mu_);
    terms_.erase(t->id);
    auto node = waiters_.extract(t->id);
    if (!node.empty()) finished_.push_back(std::move(node.mapped()));
  }
  if (announce) {
    if (emit_) emit_("term:exit", Json{{"id", t->id}, {"code", code}, {"message", message}});
    logx::info("终端已断开: {} ({}) code={} {}", t->name, t->sessionId, code, message);
  }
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
  // Keystrokes would corrupt the protocol stream: a transfer takes them.
  if (t->zm && t->zm->take_input(bytes.value())) return success();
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
  return t->zm ? t->zm->abort() : success();
}

std::string Manager::ZmodemStatus(const std::string& id) {
  auto t = find(id);
  if (!t || !t->zm) return "none";
  switch (t->zm->status()) {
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
