#include "zmodem/session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/thread.h"
#include "zmodem/names.h"
#include "zmodem/wire.h"

namespace kelvane::zmodem {

namespace {

// The finish frame: a hex ZFIN header, which both ends of the protocol understand.
const std::string kFinishFrame = hex_header(Header::at(ZFIN, 0));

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

}  // namespace

// Where a received file goes: progress while it comes, removed when it does not complete.
class Session::FileSink : public Sink {
 public:
  FileSink(std::shared_ptr<Session> s, uint64_t gen, Created created, std::string file, int64_t size)
      : s_(std::move(s)), gen_(gen), fd_(created.fd), path_(std::move(created.path)), file_(std::move(file)),
        size_(size) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> write(std::string_view bytes) override {
    if (s_->stale(gen_)) return Error{"zmodem 传输已结束"};
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{std::strerror(errno)};
      bytes.remove_prefix(static_cast<size_t>(n));
      done_ += n;
    }
    auto now = Clock::now();
    if (now - lastReport_ >= s_->t_.progressGap) {
      lastReport_ = now;
      s_->touch();
      s_->emit("download-progress", Json{{"file", file_}, {"size", size_}, {"done", done_}});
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
    s_->emit("download-done", Json{{"file", file_}, {"size", done_}, {"path", path_}});
    std::lock_guard lock(s_->mu_);
    s_->s_.done = true;
    return success();
  }

  void abandon(const Error& why) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    if (!s_->stale(gen_)) s_->emit("error", Json{{"file", file_}, {"message", why.message}});
  }

 private:
  std::shared_ptr<Session> s_;
  uint64_t gen_;
  int fd_;
  std::string path_, file_;
  int64_t size_;
  int64_t done_ = 0;
  Clock::time_point lastReport_;
};

Session::Session(Terminal term, Timers& timers, Timings timings)
    : term_(std::move(term)), t_(timings), timers_(&timers) {}

std::shared_ptr<Session> Session::Start(Terminal term, Timers& timers, Timings timings) {
  std::shared_ptr<Session> s(new Session(std::move(term), timers, timings));
  s->install();
  std::lock_guard lock(s->mu_);
  s->s_.tick = timers.after(timings.tick, [w = s->weak_from_this()] {
    if (auto s = w.lock()) s->tick();
  });
  return s;
}

Session::~Session() {
  // end() has joined the threads, unless the terminal never got that far. A tick still due finds
  // the session gone.
  {
    std::lock_guard lock(mu_);
    s_.ended = true;
  }
  cv_.notify_all();
  for (auto& th : s_.followUps) th.join();
  if (s_.engine) s_.engine->close();
  for (auto& e : s_.old) e->close();
}

std::shared_ptr<Engine> Session::engine() {
  std::lock_guard lock(mu_);
  return s_.engine;
}

Status Session::status() {
  auto e = engine();
  return e ? e->status() : Status::Idle;
}

bool Session::stale(uint64_t gen) {
  std::lock_guard lock(mu_);
  return s_.gen != gen || s_.ended;
}

void Session::emit(const std::string& state, Json more) {
  {
    std::lock_guard lock(mu_);
    if (is_active_state(state)) s_.bar = true;
    if (is_final_state(state)) s_.bar = false;
  }
  more["id"] = term_.id;
  more["state"] = state;
  if (term_.event) term_.event(std::move(more));
}

void Session::clear_round(bool bar) {
  if (bar) s_.bar = false;
  s_.picking = Picking::None;
  s_.hasFile = false;
  s_.upSized = false;
  s_.picked = false;
  s_.done = false;
  s_.upSize = 0;
  s_.sent = 0;
  s_.upName.clear();
  s_.dlDir.clear();
}

void Session::touch() {
  std::lock_guard lock(mu_);
  s_.prog = Clock::now();
}

void Session::install() {
  std::vector<std::shared_ptr<Engine>> old;
  {
    std::lock_guard lock(mu_);
    if (s_.ended) return;
    uint64_t gen = ++s_.gen;
    std::weak_ptr<Session> w = weak_from_this();
    Callbacks cb;
    cb.write = [w, gen](std::string_view b) -> Result<void> {
      auto s = w.lock();
      return s ? s->on_write(gen, b) : Error{"io: read/write on closed pipe"};
    };
    cb.pass = [w](std::string_view b) {
      if (auto s = w.lock()) s->on_pass(b);
    };
    // Each round starts afresh, however quickly the one before came and went.
    cb.started = [w](Status) {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard lock(s->mu_);
      s->s_.hushDue = false;
      s->clear_round(false);
    };
    cb.next_file = [w, gen]() -> std::shared_ptr<LocalFile> {
      auto s = w.lock();
      return s ? s->on_upload(gen) : nullptr;
    };
    cb.skipped = [w](const LocalFile& f) {
      if (auto s = w.lock()) s->emit("skip", Json{{"file", f.name}});
    };
    cb.announced = [w](const Offer& o) {
      auto s = w.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu_);
        s->s_.hasFile = true;
      }
      s->emit("download-begin", Json{{"file", o.name}, {"size", o.size}});
    };
    cb.accept = [w, gen](const Offer& o) -> Result<std::unique_ptr<Sink>> {
      auto s = w.lock();
      if (!s) return Error{"zmodem 传输已取消"};
      return s->on_download(gen, o);
    };
    old.swap(s_.old);
    if (s_.engine) old.push_back(std::move(s_.engine));
    s_.engine = std::make_shared<Engine>(std::move(cb));  // takes no lock of its own
  }
  for (auto& e : old) e->close();
  std::erase_if(old, [](const auto& e) { return !e->busy(); });
  std::lock_guard lock(mu_);
  s_.old.insert(s_.old.end(), old.begin(), old.end());
}

// The abort sequence, unless it went out a moment ago; true when sent.
bool Session::hush() {
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (s_.hushAt != Clock::time_point() && now - s_.hushAt < t_.hushGap) return false;
    s_.hushAt = now;
    s_.hushDue = false;
  }
  (void)term_.write(kAbortSequence);
  return true;
}

// A header the terminal will not take. When the hush is resting it is owed, and the watchdog pays
// it: a sender answered by nothing waits and asks again after the quiet period. In the quiet period
// the terminal says why, now and then.
void Session::refuse(bool explain) {
  if (!hush()) {
    std::lock_guard lock(mu_);
    s_.hushDue = true;
  }
  if (!explain) return;
  int64_t left = 0;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (s_.noticeAt != Clock::time_point() && now - s_.noticeAt < t_.hushGap) return;
    s_.noticeAt = now;
    left = std::chrono::ceil<std::chrono::seconds>(s_.quiet - now).count();
  }
  if (term_.notice) {
    term_.notice("\r\n已拒绝 Zmodem 传输：上一次传输刚中止，请 " + std::to_string(std::max<int64_t>(left, 1)) +
                 " 秒后重试\r\n");
  }
}

// The peer stops, the terminal shows nothing for a moment, and a fresh engine takes over.
void Session::teardown(const std::string& state, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    s_.mute = now + t_.mute;
    s_.muteCap = now + t_.muteCap;
  }
  if (status() == Status::Idle) return;
  (void)term_.write(kAbortSequence);
  install();
  {
    std::lock_guard lock(mu_);
    s_.quiet = Clock::now() + t_.quiet;
    clear_round(false);
    s_.prog = Clock::now();
  }
  emit(state, Json{{"message", message}});
}

// Stops what is left of the peer: the abort sequence (unless quiet), then finish frames while it
// still answers with headers. A finish frame is never sent to a peer that is gone, as the shell
// would take its text, which ends with CR, for a command line.
void Session::close_remote(bool quiet) {
  auto start = Clock::now();
  for (int round = 0; round < 3; ++round) {
    (void)term_.write(round == 0 && !quiet ? std::string(kAbortSequence) : kFinishFrame);
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, t_.closePause, [&] { return s_.ended; })) return;
    if (round == 0 && s_.markerAt < start) return;
  }
}

void Session::follow_up(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (s_.ended) return;
  // Without a thread the step is dropped: run here, it could hold up the timers of every terminal.
  auto thread = start_thread(std::move(fn));
  if (thread.ok()) s_.followUps.push_back(std::move(thread).value());
}

// A step of the watchdog that writes to the remote: a write may wait behind a channel that takes
// nothing, and the timers serve every terminal.
void Session::act(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (s_.ended) return;
    s_.acting = true;
  }
  follow_up([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(mu_);
    s_.acting = false;
  });
}

Result<std::unique_ptr<Sink>> Session::on_download(uint64_t gen, const Offer& offer) {
  std::string name = sanitize_name(offer.name);
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = s_.dlDir;
  }
  if (dir.empty() && term_.downloadPick) {
    // Counted as picking, so the stall timer leaves the open dialog alone.
    {
      std::lock_guard lock(mu_);
      s_.pickAt = Clock::now();
      s_.picking = Picking::Folder;
    }
    auto picked = term_.downloadPick(term_.id, name, offer.size, default_download_dir());
    {
      std::lock_guard lock(mu_);
      if (s_.gen == gen) s_.picking = Picking::None;
    }
    if (!picked.ok() || picked.value().empty()) {
      teardown("cancel", "已取消下载，未保存文件");
      return Error{"zmodem 传输已取消"};
    }
    // A late answer for a round that is gone must not choose the folder of the next one.
    if (stale(gen)) return Error{"zmodem 传输已取消"};
    std::error_code ec;
    if (std::filesystem::is_directory(picked.value(), ec)) {
      dir = picked.value();
      std::lock_guard lock(mu_);
      s_.dlDir = dir;
    } else {
      std::filesystem::path p(picked.value());
      dir = p.parent_path().string();
      name = sanitize_name(p.filename().string());
    }
  } else if (dir.empty()) {
    dir = default_download_dir();
  }
  if (stale(gen)) return Error{"zmodem 传输已取消"};
  auto created = create_unique(dir, name);
  if (!created.ok()) {
    teardown("error", "创建本地文件失败：" + created.error().message);
    return created.error();
  }
  {
    std::lock_guard lock(mu_);
    s_.hasFile = true;
  }
  emit("download-start", Json{{"file", offer.name}, {"size", offer.size}, {"path", created.value().path}});
  return std::unique_ptr<Sink>(
      std::make_unique<FileSink>(shared_from_this(), gen, created.value(), offer.name, offer.size));
}

// The engine itself says ZFIN and waits for the peer's, once no file follows. No quiet period: a
// round that went well leaves the next "rz" or "sz" free to start at once.
void Session::finish_round() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = std::move(s_.upName);
    s_.upName.clear();
    s_.picked = false;
    s_.upSized = false;
    s_.done = true;
    s_.upSize = 0;
    s_.sent = 0;
    s_.prog = Clock::now();
  }
  emit("upload-done", Json{{"file", name}});
}

std::shared_ptr<LocalFile> Session::on_upload(uint64_t gen) {
  if (!term_.uploadPick) {
    emit("abort", Json{{"message", "未配置文件选择器"}});
    return nullptr;
  }
  bool finishing;
  {
    std::lock_guard lock(mu_);
    // One file per round: the next request ends it.
    finishing = s_.picked;
    if (!finishing) {
      s_.pickAt = Clock::now();
      s_.picking = Picking::File;
    }
  }
  if (finishing) {
    finish_round();
    return nullptr;
  }
  emit("select");
  auto picked = term_.uploadPick(term_.id);
  {
    std::lock_guard lock(mu_);
    if (s_.gen == gen) s_.picking = Picking::None;
  }
  if (!picked.ok() || picked.value().empty()) {
    teardown("cancel", "已取消上传，文件未发送");
    return nullptr;
  }
  if (stale(gen)) {
    emit("abort", Json{{"message", "传输已取消，文件未发送"}});
    return nullptr;
  }
  auto file = open_local(picked.value());
  if (!file.ok()) {
    teardown("error", "打开本地文件失败：" + file.error().message);
    return nullptr;
  }
  auto f = file.value();
  if (f->size > kMaxFileSize) {
    teardown("error", "文件过大，未发送：Zmodem 只能传送小于 4 GiB 的文件");
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    s_.hasFile = true;
    s_.picked = true;
    s_.upName = f->name;
    s_.dlDir.clear();
    s_.upSize = f->size;
    s_.sent = 0;
  }
  emit("upload-start", Json{{"file", f->name}, {"size", f->size}});
  return f;
}

Result<void> Session::on_write(uint64_t gen, std::string_view bytes) {
  if (stale(gen)) return Error{"io: read/write on closed pipe"};
  auto r = term_.write(bytes);
  if (!r.ok() || bytes.empty()) return r;
  bool sending = status() == Status::Sending;
  Json progress;
  {
    std::lock_guard lock(mu_);
    // Only an upload's writes are progress: a receiver's repeated requests are not.
    if (!sending) return r;
    auto now = Clock::now();
    s_.prog = now;
    s_.sent += static_cast<int64_t>(bytes.size());
    if (s_.upSize > 0 && s_.sent >= s_.upSize + s_.upSize / 32 + 4096) s_.upSized = true;
    if (now - s_.progAt >= t_.progressGap && !s_.upName.empty()) {
      s_.progAt = now;
      progress = Json{{"file", s_.upName}, {"size", s_.upSize}, {"done", s_.sent}};
    }
  }
  if (!progress.is_null()) emit("upload-progress", std::move(progress));
  return r;
}

// Ordinary output: shown, unless it is a header arriving while a transfer was just stopped.
void Session::on_pass(std::string_view bytes) {
  bool quiet;
  {
    std::lock_guard lock(mu_);
    quiet = Clock::now() < s_.quiet;
  }
  if (quiet && has_frame_marker(bytes)) return refuse(true);
  if (term_.show) term_.show(bytes);
}

// Output in the quiet period after a teardown never reaches the idle engine, so no round can start:
// a header is hidden and answered with the abort sequence. The last two bytes are kept so that a
// header split between two chunks is still caught.
void Session::output(std::string_view bytes) {
  auto now = Clock::now();
  bool muted, marker = false;
  {
    std::lock_guard lock(mu_);
    muted = now < s_.mute;
    if (muted) {
      marker = has_frame_marker(bytes);
      if (marker) s_.markerAt = now;
      if (now < s_.muteCap) {
        auto later = now + t_.muteStep;
        if (later > s_.mute && later < s_.muteCap) s_.mute = later;
      }
    }
  }
  if (muted) {
    if (marker) {
      refuse(false);
    } else {
      (void)hush();
    }
    return;
  }
  auto e = engine();
  if (!e) {
    if (term_.show) term_.show(bytes);
    return;
  }
  bool refused = false, quiet = false;
  {
    std::lock_guard lock(mu_);
    if (e->status() != Status::Idle) {
      s_.inAt = now;
    } else if (now < s_.quiet) {
      quiet = true;
      std::string seen = s_.carry;
      seen += bytes;
      s_.carry = seen.substr(seen.size() - std::min<size_t>(seen.size(), 2));
      refused = has_frame_marker(seen);
    }
    if (!quiet) s_.carry.clear();
  }
  if (refused) return refuse(true);
  if (quiet) {
    if (term_.show) term_.show(bytes);
    return;
  }
  e->input(bytes);
}

bool Session::take_input(std::string_view bytes) {
  if (status() == Status::Idle) return false;
  if (bytes == "\x03" || bytes == "\x1b") {
    follow_up([this] { (void)abort(); });
    return true;
  }
  bool report;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    report = s_.dropAt == Clock::time_point() || now - s_.dropAt >= t_.dropGap;
    if (report) s_.dropAt = now;
  }
  if (report) emit("input-dropped");
  return true;
}

Result<void> Session::abort() {
  if (status() == Status::Idle) return success();
  if (auto r = term_.write(kAbortSequence); !r.ok()) return r;
  teardown("abort", "传输已中止");
  follow_up([this] {
    close_remote(false);
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = s_.ended;
    }
    if (!ended) (void)term_.write("\x03");
  });
  return success();
}

void Session::settle_idle() {
  bool bar;
  {
    std::lock_guard lock(mu_);
    bar = s_.bar;
    if (bar) clear_round(true);
  }
  if (bar) emit("idle");
}

void Session::tick() {
  bool acting;
  {
    std::lock_guard lock(mu_);
    if (s_.ended) return;
    acting = s_.acting;
  }
  if (!acting) check();
  std::lock_guard lock(mu_);
  if (s_.ended) return;
  s_.tick = timers_->after(t_.tick, [w = weak_from_this()] {
    if (auto s = w.lock()) s->tick();
  });
}

void Session::check() {
  int& last = last_;
  int s = static_cast<int>(status());
  auto now = Clock::now();
  auto since = [&](Clock::time_point at) { return at == Clock::time_point() ? Clock::duration::max() : now - at; };
  State st;  // what this tick decides on
  {
    std::lock_guard lock(mu_);
    st.hushDue = s_.hushDue;
    st.hushAt = s_.hushAt;
    st.picking = s_.picking;
    st.pickAt = s_.pickAt;
    st.done = s_.done;
    st.inAt = s_.inAt;
    st.upSized = s_.upSized;
    st.prog = s_.prog;
    st.hasFile = s_.hasFile;
    st.upName = s_.upName;
  }
  // Owed only to a program that a fresh round has not taken over.
  if (s == 0 && st.hushDue && since(st.hushAt) >= t_.hushGap) act([this] { (void)hush(); });
  if (s != last) {
    if (s == 0) {
      settle_idle();
      // The round is over even when nothing was left on show: the next one asks for its folder
      // again and starts with fresh timers.
      std::lock_guard lock(mu_);
      clear_round(false);
    } else {
      emit(s == 1 ? "recv-active" : "send-active");
    }
    touch();
    last = s;
  } else if (s == 0) {
    settle_idle();
  } else if (st.picking != Picking::None) {
    if (since(st.pickAt) > t_.pickLimit) {
      std::string message = st.picking == Picking::File ? "等待选择上传文件超时，已恢复终端"
                                                          : "等待选择下载目录超时，已恢复终端";
      act([this, message] { teardown("abort", message); });
      last = 0;
    }
  } else if (st.done && since(st.inAt) > t_.silenceAfterFile) {
    // A completed file and a remote gone quiet: a round that went well, so no quiet period.
    install();
    {
      std::lock_guard lock(mu_);
      clear_round(true);
      s_.prog = Clock::now();
    }
    follow_up([this] { close_remote(true); });
    last = 0;
  } else if (s == 2 && st.upSized) {
    if (since(st.prog) > t_.unconfirmed && since(st.inAt) > t_.unconfirmed) {
      install();
      {
        std::lock_guard lock(mu_);
        s_.quiet = Clock::now() + t_.quiet;
        clear_round(true);
        s_.prog = Clock::now();
      }
      emit("abort", Json{{"file", st.upName}, {"message", "远端长时间未确认收尾，已恢复终端（文件可能不完整）"}});
      last = 0;
    }
  } else if (st.prog != Clock::time_point()) {
    if (since(st.prog) > (st.hasFile ? t_.stallWithFile : t_.stallNoFile)) {
      std::string message =
          st.hasFile ? "Zmodem 传输停滞，已恢复终端（可按 Ctrl+C 立即中止）" : "未识别到文件传输，已恢复终端";
      act([this, message] { teardown("abort", message); });
      last = 0;
    }
  }
}

void Session::end() {
  bool active;
  Timers::Id tick;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lock(mu_);
    if (s_.ended) return;
    tick = s_.tick;  // read with the fence: a tick that runs now sets no next one
    // Read together with the fence: once the generation moves on, a running download fails at its
    // next write and its engine goes idle, which must not hide the interruption.
    active = s_.engine && s_.engine->status() != Status::Idle;
    s_.ended = true;
    ++s_.gen;
    s_.picking = Picking::None;
  }
  cv_.notify_all();
  if (active) emit("abort", Json{{"message", "会话已断开，传输中止"}});
  timers_->cancel(tick);
  {
    std::lock_guard lock(mu_);
    threads.swap(s_.followUps);  // none start once ended
  }
  for (auto& th : threads) th.join();
  {
    std::lock_guard lock(mu_);
    engines.swap(s_.old);
    if (s_.engine) engines.push_back(std::move(s_.engine));
  }
  // A worker stops at its next read once closed; one inside a dialog is not waited for long.
  for (auto& e : engines) e->close();
  for (auto& e : engines) (void)e->join(std::chrono::seconds(5));
}

}  // namespace kelvane::zmodem
