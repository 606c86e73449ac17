// Segmented transfers: one large file over several SFTP channels of the same connection at once,
// each channel moving its own contiguous share. A single channel is bounded by its window, one
// window per round trip; several channels multiply that. What each segment had confirmed is kept
// in a record, so that a cut transfer resumes without trusting bytes that never arrived.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/thread.h"
#include "logx/logx.h"
#include "sftp/job_run.h"

namespace kelvane::sftp {
namespace fs = std::filesystem;

namespace {

constexpr size_t kInFlight = 16;
constexpr uint64_t kCheckBytes = 65536;
// How often a running transfer writes its record; a cut loses at most this much work.
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

Error errno_error() { return Error{std::strerror(errno)}; }

bool pread_exact(int fd, std::string& out, uint64_t at, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

Result<void> pwrite_all(int fd, std::string_view data, int64_t at) {
  for (size_t written = 0; written < data.size();) {
    ssize_t w = ::pwrite(fd, data.data() + written, data.size() - written, static_cast<off_t>(at + written));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_error();
    written += static_cast<size_t>(w);
  }
  return success();
}

std::string hex_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// The record of one segmented transfer while it runs. Segments confirm from their own threads;
// at most one of them writes the record at a time, the others go on.
class Checkpoint {
 public:
  Checkpoint(std::string path, PartRecord record, int data_fd)
      : path_(std::move(path)), record_(std::move(record)), data_fd_(data_fd), last_(Clock::now()) {}

  Segment segment(size_t i) {
    std::lock_guard lock(mu_);
    return record_.segments[i];
  }
  void confirm(size_t i, int64_t at) {
    PartRecord snapshot;
    {
      std::lock_guard lock(mu_);
      Segment& s = record_.segments[i];
      s.done = std::min(at, s.end);  // the last segment reads on past `end` when the file grew
      if (Clock::now() - last_ < kCheckpointEvery) return;
      last_ = Clock::now();
      snapshot = record_;
    }
    std::unique_lock saving(saving_, std::try_to_lock);
    if (saving) (void)write(snapshot);
  }
  Result<void> flush() {
    std::lock_guard saving(saving_);
    return write(snapshot());
  }
  PartRecord snapshot() {
    std::lock_guard lock(mu_);
    return record_;
  }

 private:
  // The data a record claims must be on disk before the record is.
  Result<void> write(const PartRecord& record) {
    if (path_.empty()) return success();
    if (data_fd_ >= 0 && ::fdatasync(data_fd_) != 0) return errno_error();
    return save_part(path_, record);
  }

  std::string path_;
  std::mutex mu_;
  PartRecord record_;
  int data_fd_;
  Clock::time_point last_;
  std::mutex saving_;
};

}  // namespace

std::vector<std::shared_ptr<Client>> Manager::JobRun::channels(size_t want, bool wide) {
  want = std::max<size_t>(want, 1);  // the job's own channel, even for no work
  if (mgr->single_channel(view->ssh->server_version())) return {client};
  if (wide && want > 1) open_siblings();
  size_t on_view = std::min(want, kMaxChannels);
  size_t have;
  {
    std::lock_guard lock(mu);
    have = refused || ctl->canceled ? on_view : extra.size() + 1;
  }
  // Opened side by side: each costs a few round trips.
  std::vector<std::future<Result<std::shared_ptr<Client>>>> opening;
  for (size_t n = have; n < on_view; ++n)
    opening.push_back(std::async(std::launch::async, [ssh = view->ssh] { return Client::open(ssh, kExtraChannelWindow); }));
  for (auto& f : opening) {
    auto c = f.get();
    std::unique_lock lock(mu);
    if (!c.ok()) {
      // Most often the server's session limit; the job goes on with what it has.
      if (!refused) logx::info("传输任务少开一个通道: {}", c.error().message);
      refused = true;
    } else if (extra.size() + 1 >= kMaxChannels) {
      lock.unlock();
      c.value()->close();  // another worker opened its channels meanwhile
    } else {
      extra.push_back(c.value());
      lock.unlock();
      ctl->add_closer([c = c.value()] { c->close(); });
    }
  }
  // Taken in turns from each connection, so that a few segments still spread over all of them.
  std::lock_guard lock(mu);
  std::vector<std::vector<std::shared_ptr<Client>>> groups;
  groups.push_back({client});
  groups.back().insert(groups.back().end(), extra.begin(), extra.end());
  if (wide)
    for (const auto& s : siblings) groups.push_back(s.channels);
  std::vector<std::shared_ptr<Client>> out;
  for (size_t round = 0; out.size() < want; ++round) {
    bool any = false;
    for (const auto& g : groups) {
      if (round >= g.size() || out.size() >= want) continue;
      out.push_back(g[round]);
      any = true;
    }
    if (!any) break;
  }
  return out;
}

void Manager::JobRun::open_siblings() {
  {
    std::lock_guard lock(mu);
    if (siblingsTried || ctl->canceled) return;
    siblingsTried = true;
  }
  if (client->round_trip() < mgr->siblingRoundTrip_) return;
  // Dialled side by side; each costs a handshake and a login.
  std::vector<std::future<std::optional<Sibling>>> dialing;
  for (size_t n = 0; n < kSiblings; ++n) {
    dialing.push_back(std::async(std::launch::async, [this]() -> std::optional<Sibling> {
      auto dialed = mgr->conns_.DialSibling(view->sessionId);
      if (!dialed.ok()) {
        logx::info("传输任务未另开连接: {}", dialed.error().message);
        return std::nullopt;
      }
      Sibling s{dialed.value(), {}};
      for (size_t k = 0; k < kSiblingChannels; ++k) {
        auto c = Client::open(s.connection.client, kSiblingChannelWindow);
        if (!c.ok()) break;
        s.channels.push_back(c.value());
      }
      if (s.channels.empty()) {
        s.connection.release();
        return std::nullopt;
      }
      return s;
    }));
  }
  for (auto& f : dialing) {
    auto s = f.get();
    if (!s) continue;
    for (const auto& c : s->channels) ctl->add_closer([c] { c->close(); });
    std::lock_guard lock(mu);
    siblings.push_back(std::move(*s));
  }
}

void Manager::JobRun::close_extra() {
  std::vector<std::shared_ptr<Client>> chans;
  std::vector<Sibling> sibs;
  {
    std::lock_guard lock(mu);
    chans.swap(extra);
    sibs.swap(siblings);
  }
  for (auto& c : chans) c->close();
  for (auto& s : sibs) {
    for (auto& c : s.channels) c->close();
    s.connection.release();
  }
}

Result<void> Manager::JobRun::parallel(size_t count, const Work& work, size_t width, bool wide) {
  auto chans = channels(std::min(count, width), wide);
  std::vector<size_t> items(count);
  for (size_t i = 0; i < count; ++i) items[i] = i;
  std::vector<char> finished(count, 0);
  int64_t pauses = ctl->pauses;
  auto r = run_items(chans, items, work, finished);
  if (r.ok() || ctl->canceled || chans.size() < 2) return r;
  // A connection lost while the job stood paused was not ended by its channels: the job ends, and
  // a later one resumes it. One lost while they all carried data may well have been.
  if (view->ssh->closed() && ctl->pauses != pauses) return r;
  logx::info("多通道传输失败，改用单通道重试 server={}: {}", view->ssh->server_version(), r.error().message);
  if (auto one = use_one_channel(view->ssh->closed() || channels_died(chans)); !one.ok()) {
    logx::info("传输任务无法改用单通道: {}", one.error().message);
    return r;
  }
  items.clear();
  for (size_t i = 0; i < count; ++i)
    if (!finished[i]) items.push_back(i);
  auto again = run_items({client}, items, work, finished);
  // One channel did what several could not: so it stays for this server.
  if (again.ok()) mgr->learn_single_channel(view->ssh->server_version());
  return again;
}

Result<void> Manager::JobRun::run_items(const std::vector<std::shared_ptr<Client>>& chans,
                                        const std::vector<size_t>& items, const Work& work,
                                        std::vector<char>& finished) {
  std::atomic<size_t> next{0};
  std::mutex failMu;
  std::optional<Error> failed;
  std::atomic<bool> halt{false};
  auto worker = [&](Client& c) {
    while (!halt && !ctl->canceled) {
      size_t k = next++;
      if (k >= items.size()) return;
      size_t i = items[k];
      if (auto r = work(c, i, halt); !r.ok()) {
        std::lock_guard lock(failMu);
        if (!failed) failed = r.error();
        halt = true;
      } else {
        finished[i] = 1;  // each item is one worker's
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < chans.size(); ++k) {
    // A channel the system gives no thread for stays idle: the others take its items.
    auto thread = start_thread([&worker, c = chans[k]] { worker(*c); });
    if (thread.ok()) threads.push_back(std::move(thread).value());
  }
  worker(*chans[0]);
  for (auto& t : threads) t.join();
  if (ctl->canceled) return canceled();
  if (failed) return *failed;
  return success();
}

bool Manager::JobRun::channels_died(const std::vector<std::shared_ptr<Client>>& chans) {
  return std::any_of(chans.begin(), chans.end(), [](const auto& c) { return c->broken(); });
}

Result<void> Manager::JobRun::use_one_channel(bool died) {
  close_extra();
  // A server that lost its SFTP state loses it for the whole connection: the views on it start
  // again rather than wait out a stall.
  if (died) mgr->drop_views_on(view->ssh);
  auto acquired = mgr->fresh_connection(view->sessionId);
  if (!acquired.ok()) return acquired.error();
  auto fresh = Client::open(acquired.value().client);
  if (!fresh.ok()) {
    acquired.value().release();
    return fresh.error();
  }
  ctl->add_closer([c = fresh.value()] { c->close(); });
  client->close();
  {
    std::lock_guard lock(mu);
    client = fresh.value();
    siblings.push_back(Sibling{acquired.value(), {}});  // released with the job
  }
  return success();
}

bool Manager::JobRun::segments_match(Client& c, const std::string& remote_handle, int local_fd,
                                     const PartRecord& record) {
  std::string local_bytes;
  for (const auto& s : record.segments) {
    uint64_t n = static_cast<uint64_t>(std::min<int64_t>(s.done - s.start, kCheckBytes));
    if (n == 0) continue;
    uint64_t at = static_cast<uint64_t>(s.done) - n;
    if (!pread_exact(local_fd, local_bytes, at, n) || !remote_range_equals(c, remote_handle, at, local_bytes))
      return false;
  }
  return true;
}

Result<void> Manager::JobRun::download_segmented(Client& c, const std::string& remote, const std::string& handle,
                                                 Partial& p, const std::string& name) {
  (void)c.close_handle(handle);  // each segment reads through a handle on its own channel
  PartRecord& record = p.state;
  if (record.segments.size() < 2) {
    // Nothing yet, or what an earlier job wrote in order: one finished segment, the rest in shares.
    int64_t from = record.segments.empty() ? 0 : record.segments.front().done;
    record.segments = split_segments(from, record.size, kSegments);
    if (from > 0) record.segments.insert(record.segments.begin(), Segment{0, from, from});
  }
  // Written before any data: the partial file is never without its record.
  if (!p.record.empty() && !save_part(p.record, record).ok()) p.record.clear();
  int64_t confirmed = record.confirmed();
  emit_file_start(name, confirmed, record.size);
  Progress progress{*this, name, confirmed, record.size, std::nullopt};
  size_t count = record.segments.size();
  Checkpoint checkpoint(p.record, record, p.fd);
  int fd = p.fd;
  auto moved = parallel(count, [&](Client& ch, size_t i, const std::atomic<bool>& halt) -> Result<void> {
    Segment s = checkpoint.segment(i);
    // The last one reads to the end of the file, not to the size it had: it may have grown since.
    bool last = i + 1 == count;
    if (s.done >= s.end && !last) return success();
    if (!ctl->wait_if_paused()) return canceled();
    auto h = ch.open_file(remote, kRead);
    if (!h.ok()) return wrap("打开远端文件 " + remote + " 失败", h.error());
    int64_t at = s.done;
    auto r = read_to_end(ch, h.value(), static_cast<uint64_t>(at), last ? UINT64_MAX : static_cast<uint64_t>(s.end - at),
                         [&](std::string_view data) -> Result<void> {
                           if (auto w = pwrite_all(fd, data, at); !w.ok()) return w;
                           at += static_cast<int64_t>(data.size());
                           progress.add(static_cast<int64_t>(data.size()));
                           checkpoint.confirm(i, at);
                           if (halt) return Error{"已停止"};
                           if (!ctl->wait_if_paused()) return canceled();
                           return success();
                         });
    (void)ch.close_handle(h.value());
    if (r.ok() && at < s.end) return Error{"远端文件在传输中变短"};
    return r;
  }, kMaxChannels, /*wide=*/true);
  p.state = checkpoint.snapshot();
  return moved;
}

std::string Manager::JobRun::record_path(const std::string& key) {
  fs::path dir = fs::path(mgr->dataDir_) / "parts";
  if (!make_private_folder(dir).ok()) return {};
  return (dir / (hex_sha256(key) + kPartSuffix)).string();
}

Result<void> Manager::JobRun::upload_segmented(int fd, int64_t size, int64_t mtime, const std::string& local,
                                               const std::string& remote, const std::string& name) {
  std::string part = upload_record_path(local, remote);
  if (part.empty()) return Error{"无法创建续传记录目录"};
  auto record = load_part(part);
  bool resumed = false;
  if (record && record->size == size && record->mtime == mtime) {
    if (auto h = client->open_file(remote, kRead); h.ok()) {
      resumed = segments_match(*client, h.value(), fd, *record);
      (void)client->close_handle(h.value());
    }
  }
  if (!resumed) {
    // Without a record there is no telling which parts of a remote file arrived: start over.
    record = PartRecord{size, mtime, split_segments(0, size, kSegments), {}};
    auto h = client->open_file(remote, kWrite | kCreate | kTruncate);
    if (!h.ok()) return wrap("创建远端文件 " + remote + " 失败", h.error());
    (void)client->close_handle(h.value());
  }
  if (auto saved = save_part(part, *record); !saved.ok()) return saved;
  int64_t confirmed = record->confirmed();
  emit_file_start(name, confirmed, size);
  Progress progress{*this, name, confirmed, size, std::nullopt};
  size_t count = record->segments.size();
  Checkpoint checkpoint(part, std::move(*record), -1);
  auto moved = parallel(count, [&](Client& ch, size_t i, const std::atomic<bool>& halt) -> Result<void> {
    Segment s = checkpoint.segment(i);
    if (s.done >= s.end) return success();
    if (!ctl->wait_if_paused()) return canceled();
    auto h = ch.open_file(remote, kWrite);
    if (!h.ok()) return wrap("打开远端文件 " + remote + " 失败", h.error());
    std::deque<std::pair<int64_t, std::future<Result<void>>>> pending;
    Result<void> failed = success();
    int64_t at = s.done, acked = s.done;
    std::string buf;
    auto settle = [&] {
      auto [bytes, f] = std::move(pending.front());
      pending.pop_front();
      auto r = f.get();
      if (!r.ok()) {
        if (failed.ok()) failed = r;
        return;
      }
      acked += bytes;
      progress.add(bytes);
      checkpoint.confirm(i, acked);
    };
    while (at < s.end && failed.ok()) {
      if (halt) {
        failed = Error{"已停止"};
        break;
      }
      if (!ctl->wait_if_paused()) {
        failed = canceled();
        break;
      }
      size_t n = static_cast<size_t>(std::min<int64_t>(ch.max_write(), s.end - at));
      if (!pread_exact(fd, buf, static_cast<uint64_t>(at), n)) {
        failed = Error{"本地文件在传输中变短"};
        break;
      }
      if (pending.size() >= kInFlight) settle();
      pending.emplace_back(static_cast<int64_t>(n), ch.write_async(h.value(), static_cast<uint64_t>(at), buf));
      at += static_cast<int64_t>(n);
    }
    while (!pending.empty()) settle();
    auto closed = ch.close_handle(h.value());
    if (!failed.ok()) return failed;
    return closed;
  }, upload_channels(), /*wide=*/true);
  if (!moved.ok()) {
    (void)checkpoint.flush();
    if (ctl->canceled) return canceled();
    return wrap("上传 " + local_base_name(local) + " 失败", moved.error());
  }
  // Whatever stood past the end before a resumed transfer goes.
  if (resumed) {
    Attrs truncate;
    truncate.size = static_cast<uint64_t>(size);
    if (auto r = client->setstat(remote, truncate); !r.ok()) return wrap("上传 " + local_base_name(local) + " 失败", r.error());
  }
  ::unlink(part.c_str());
  return success();
}

}  // namespace kelvane::sftp
