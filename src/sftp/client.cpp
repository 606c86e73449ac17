#include "sftp/client.h"

#include <cstring>
#include <deque>
#include <list>

#include <fmt/format.h>

#include "core/thread.h"
#include "sftp/wire.h"

namespace kelvane::sftp {

using namespace wire;

namespace {

// Larger answers than this are a broken or hostile server, not data.
constexpr uint32_t kMaxPacket = 16 * 1024 * 1024;
// Caps what the server's advertised limits can raise max_read_ and max_write_ to. With the 16
// reads read_to_end keeps in flight, at most 16 * 256 KiB = 4 MiB is outstanding for one file.
constexpr uint32_t kMaxTransfer = 256 * 1024;

// Big-endian, as the wire wants it: 258 becomes 00 00 01 02. Each cast keeps only the low byte of
// its shift.
void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}
// A length and then the raw bytes, with no terminator, so paths, handles and data may hold zero
// bytes. "ab" becomes 00 00 00 02 61 62.
void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
void put_attrs(std::string& out, const Attrs& a) {
  // One flag bit covers uid and gid together, and one covers both times, so a half-filled pair is
  // left out entirely. The conditions below must match these, or the receiver would read the wrong
  // bytes as the next field.
  uint32_t flags = (a.size ? kSize : 0) | (a.uid && a.gid ? kUidGid : 0) | (a.permissions ? kPermissions : 0) |
                   (a.atime && a.mtime ? kAcModTime : 0);
  put_u32(out, flags);
  if (a.size) put_u64(out, *a.size);
  if (a.uid && a.gid) {
    put_u32(out, *a.uid);
    put_u32(out, *a.gid);
  }
  if (a.permissions) put_u32(out, *a.permissions);
  if (a.atime && a.mtime) {
    put_u32(out, *a.atime);
    put_u32(out, *a.mtime);
  }
}

// Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 60000 ms gives 60.
std::string unanswered(const char* what, std::chrono::milliseconds deadline) {
  return fmt::format("SFTP 服务器无响应: {} {} 秒内没有回应", what, (deadline.count() + 999) / 1000);
}

}  // namespace

struct Client::Reply {
  uint8_t type = 0;
  std::string body;  // after the id
  std::optional<std::string> failed;  // no answer to use: the session ended, or the answer was refused
  bool bare_data = false;  // a DATA answer whose body is the data alone
};

struct Client::Waiter {
  std::promise<Reply> reply;
  uint32_t most_data = 0;
};

namespace {

// A status reply as an error; OK as success.
Result<void> status_result(const Client::Reply& reply) { return parse_status(reply.type, reply.body); }

}  // namespace

Result<std::shared_ptr<Client>> Client::open(const std::shared_ptr<sshx::Connection>& connection, uint32_t window,
                                             std::chrono::milliseconds deadline) {
  auto channel = connection->open_session(sshx::ChannelOptions{window});
  if (!channel.ok()) return channel.error();
  auto subsystem = channel.value()->request_subsystem("sftp");
  if (!subsystem.ok()) return subsystem.error();
  std::shared_ptr<Client> client(new Client());
  client->channel_ = channel.value();
  client->deadline_ = deadline;

  std::string init;
  put_u32(init, 5);
  init += static_cast<char>(kInit);
  put_u32(init, 3);
  const auto init_sent = Clock::now();
  if (auto w = client->channel_->write(init); !w.ok()) return w.error();
  // The version answer, read before the reader thread exists; on a thread of its own so that a
  // silent server can be given up on (closing the channel ends the read).
  auto answer = std::async(std::launch::async, [channel = client->channel_]() -> Result<std::string> {
    auto read_exact = [&](size_t n) -> Result<std::string> {
      std::string out(n, '\0');
      size_t got = 0;
      while (got < n) {
        auto r = channel->read(out.data() + got, n - got);
        if (!r.ok()) return r.error();
        if (r.value() == 0) return Error{"SFTP 子系统已关闭"};
        got += r.value();
      }
      return out;
    };
    auto head = read_exact(4);
    if (!head.ok()) return head.error();
    uint32_t length = 0;
    Reader(head.value()).u32(length);
    if (length < 5 || length > kMaxPacket) return malformed();
    return read_exact(length);
  });
  if (answer.wait_for(deadline) != std::future_status::ready) {
    client->channel_->close();
    answer.wait();
    return Error{unanswered("版本协商", deadline)};
  }
  auto body = answer.get();
  if (!body.ok()) return body.error();
  client->last_heard_ = Clock::now().time_since_epoch().count();
  // An upper bound: the server starts its subsystem before it answers.
  client->round_trip_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - init_sent);
  auto version = parse_version(body.value());
  if (!version.ok()) return version.error();
  client->extensions_ = std::move(version.value().extensions);
  Client* raw = client.get();
  auto reader = start_thread([raw] { raw->read_loop(); });
  if (!reader.ok()) return reader.error();
  client->reader_ = std::move(reader).value();

  // Larger requests where the server says it takes them.
  if (client->has_extension("limits@openssh.com")) {
    const auto asked = Clock::now();
    auto limits = client->request(kExtended, [] {
      std::string b;
      put_string(b, "limits@openssh.com");
      return b;
    }());
    if (limits.ok())
      client->round_trip_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked);
    if (auto l = limits.ok() ? parse_limits(limits.value().type, limits.value().body) : std::nullopt) {
      if (l->max_read > 0) client->max_read_ = static_cast<uint32_t>(std::min<uint64_t>(l->max_read, kMaxTransfer));
      if (l->max_write > 0) client->max_write_ = static_cast<uint32_t>(std::min<uint64_t>(l->max_write, kMaxTransfer));
    }
  }
  return client;
}

// The close makes the reader's blocking read return; joining without it could wait forever. The
// join must finish before the members go, because the reader uses them.
Client::~Client() {
  close();
  if (reader_.joinable()) reader_.join();
}

void Client::close() {
  {
    // At once, not when the reader notices: a caller that closed it must not use it again.
    std::lock_guard lock(mu_);
    if (!broken_) {
      broken_ = true;
      broken_reason_ = "SFTP 通道已关闭";
    }
  }
  if (channel_) channel_->close();
}

bool Client::broken() {
  std::lock_guard lock(mu_);
  return broken_;
}

void Client::read_loop() {
  auto read_exact = [&](char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = channel_->read(out + got, n - got, false, n - got);
      if (!r.ok() || r.value() == 0) return false;
      got += r.value();
      last_heard_ = Clock::now().time_since_epoch().count();
    }
    return true;
  };
  auto skip = [&](size_t n) {
    char scrap[16384];
    for (size_t chunk; n > 0; n -= chunk) {
      chunk = std::min(n, sizeof scrap);
      if (!read_exact(scrap, chunk)) return false;
    }
    return true;
  };
  // Answers nobody waits for are dropped.
  auto answer = [&](uint32_t id, Reply reply) {
    std::promise<Reply> waiter;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;
      waiter = std::move(it->second.reply);
      waiting_.erase(it);
    }
    waiter.set_value(std::move(reply));
  };
  std::string reason = "SFTP 通道已关闭";
  for (;;) {
    char head[4];
    if (!read_exact(head, 4)) break;
    uint32_t length = 0;
    Reader(std::string_view(head, 4)).u32(length);
    if (length < 5 || length > kMaxPacket) {
      reason = "SFTP 服务器发来了过大或残缺的数据包";
      break;
    }
    char ids[5];
    if (!read_exact(ids, 5)) break;
    uint8_t type = 0;
    uint32_t id = 0;
    Reader r(std::string_view(ids, 5));
    r.u8(type);
    r.u32(id);
    // Data answers come without their length in front, straight into the string the reader gets.
    std::string body;
    bool bare = false;
    if (type == kData && length >= 9) {
      char size[4];
      if (!read_exact(size, 4)) break;
      uint32_t n = 0;
      Reader(std::string_view(size, 4)).u32(n);
      uint32_t asked = 0;
      {
        std::lock_guard lock(mu_);
        if (auto it = waiting_.find(id); it != waiting_.end()) asked = it->second.most_data;
      }
      if (n > asked) {
        // Refused unread: more than was asked is never held, let alone written.
        if (!skip(length - 9)) break;
        answer(id, Reply{0, {}, fmt::format("SFTP 服务器回应的数据过长: 请求 {} 字节，收到 {} 字节", asked, n)});
        continue;
      }
      bare = n == length - 9;
      if (!bare) body.assign(size, 4);  // left for parse_data to refuse
    }
    const size_t kept = body.size();
    body.resize(length - 5 - (bare ? 4 : 0));
    if (!read_exact(body.data() + kept, body.size() - kept)) break;
    answer(id, Reply{type, std::move(body), std::nullopt, bare});
  }
  channel_->close();
  std::map<uint32_t, Waiter> orphans;
  {
    std::lock_guard lock(mu_);
    if (!broken_) {
      broken_ = true;
      broken_reason_ = reason;
    }
    reason = broken_reason_;  // a deadline that closed the channel names the real cause
    orphans.swap(waiting_);
  }
  for (auto& [id, w] : orphans) w.reply.set_value(Reply{0, {}, reason});
}

void Client::give_up(const std::string& reason) {
  std::map<uint32_t, Waiter> orphans;
  std::string cause;
  {
    std::lock_guard lock(mu_);
    if (!broken_) {
      broken_ = true;
      broken_reason_ = reason;
    }
    cause = broken_reason_;
    orphans.swap(waiting_);
  }
  for (auto& [id, w] : orphans) w.reply.set_value(Reply{0, {}, cause});
  channel_->close();
}

Client::Reply Client::await(std::future<Reply>& reply, Clock::time_point sent) {
  // The deadline runs from the later of the request and the last sign of life, so a slow link
  // that keeps delivering answers to earlier requests is not taken for a silent server.
  auto due = [&] { return std::max(sent, Clock::time_point(Clock::duration(last_heard_.load()))) + deadline_; };
  for (auto until = due();; until = due()) {
    if (reply.wait_until(until) == std::future_status::ready) return reply.get();
    // Bytes may have arrived during the wait, so the due time is worked out afresh before the
    // session is given up.
    if (Clock::now() >= due()) {
      give_up(unanswered("请求", deadline_));
      // Ready by now, or about to be: either give_up() failed this promise, or another thread had
      // already taken it out of the map and is answering it.
      return reply.get();
    }
  }
}

namespace {
constexpr size_t kHead = 9;  // length, type, id

// A packet of `type` whose length and id send() fills in; the body is appended after this.
std::string packet_head(uint8_t type, size_t body_size) {
  std::string packet;
  // Reserving the full size lets the body be appended without moving the packet.
  packet.reserve(kHead + body_size);
  packet.resize(kHead);
  packet[4] = static_cast<char>(type);
  return packet;
}
}  // namespace

std::future<Client::Reply> Client::send(uint8_t type, const std::string& body, uint32_t most_data) {
  std::string packet = packet_head(type, body.size());
  packet += body;
  return send(std::move(packet), most_data);
}

std::future<Client::Reply> Client::send(std::string packet, uint32_t most_data) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (broken_) {
      promise.set_value(Reply{0, {}, broken_reason_});
      return future;
    }
    id = next_id_++;
    waiting_.emplace(id, Waiter{std::move(promise), most_data});
  }
  std::string head;
  put_u32(head, static_cast<uint32_t>(packet.size() - 4));
  head += packet[4];
  put_u32(head, id);
  packet.replace(0, kHead, head);
  Result<void> written = success();
  {
    std::lock_guard lock(send_mu_);  // packets must not interleave
    written = channel_->write(std::move(packet));
  }
  if (!written.ok()) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      it->second.reply.set_value(Reply{0, {}, written.error().message});
      waiting_.erase(it);
    }
  }
  return future;
}

Result<Client::Reply> Client::request(uint8_t type, const std::string& body) {
  auto sent = Clock::now();
  auto pending = send(type, body);
  Reply reply = await(pending, sent);
  if (reply.failed) return Error{*reply.failed};
  return reply;
}

namespace {
// Also used for handles, which have the same form on the wire.
std::string path_body(const std::string& path) {
  std::string b;
  put_string(b, path);
  return b;
}
}  // namespace

namespace {
// The first name of a NAME reply (realpath, readlink), or the status error.
Result<std::string> first_name(const Result<Client::Reply>& reply) {
  if (!reply.ok()) return reply.error();
  return parse_first_name(reply.value().type, reply.value().body);
}
}  // namespace

Result<std::string> Client::realpath(const std::string& path) { return first_name(request(kRealpath, path_body(path))); }

namespace {
Result<Attrs> attrs_reply(const Result<Client::Reply>& reply) {
  if (!reply.ok()) return reply.error();
  return parse_attrs(reply.value().type, reply.value().body);
}
}  // namespace

Result<Attrs> Client::stat(const std::string& path) { return attrs_reply(request(kStat, path_body(path))); }
Result<Attrs> Client::lstat(const std::string& path) { return attrs_reply(request(kLstat, path_body(path))); }
Result<Attrs> Client::fstat(const std::string& handle) { return attrs_reply(request(kFstat, path_body(handle))); }

Result<std::string> Client::readlink(const std::string& path) { return first_name(request(kReadlink, path_body(path))); }

// The returned handle is opaque bytes, and the caller has to close it.
Result<std::string> Client::open_file(const std::string& path, uint32_t flags, const Attrs& attrs) {
  std::string body = path_body(path);
  put_u32(body, flags);
  put_attrs(body, attrs);
  auto reply = request(kOpen, body);
  if (!reply.ok()) return reply.error();
  return parse_handle(reply.value().type, reply.value().body);
}

Result<void> Client::close_handle(const std::string& handle) {
  auto reply = request(kClose, path_body(handle));
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<std::vector<DirEntry>> Client::read_dir(const std::string& path) {
  auto opened = request(kOpendir, path_body(path));
  if (!opened.ok()) return opened.error();
  auto opened_handle = parse_handle(opened.value().type, opened.value().body);
  if (!opened_handle.ok()) return opened_handle.error();
  std::string handle = std::move(opened_handle.value());
  std::vector<DirEntry> entries;
  size_t counted = 0, bytes = 0;
  Result<void> outcome = success();
  for (;;) {
    auto reply = request(kReaddir, path_body(handle));
    if (!reply.ok()) {
      outcome = reply.error();
      break;
    }
    bytes += reply.value().body.size();
    if (bytes > kMaxDirBytes) {
      outcome = Error{fmt::format("目录列表过大: 超过 {} MiB", kMaxDirBytes >> 20)};
      break;
    }
    auto page = parse_dir_page(reply.value().type, reply.value().body);
    if (!page.ok()) {
      outcome = page.error();
      break;
    }
    if (!page.value()) break;
    // A page without entries counts as one, so that endless empty pages end too.
    counted += std::max<size_t>(page.value()->size(), 1);
    if (counted > kMaxDirEntries) {
      outcome = Error{fmt::format("目录条目过多: 超过 {} 个", kMaxDirEntries)};
      break;
    }
    for (auto& e : *page.value()) entries.push_back(std::move(e));
  }
  (void)close_handle(handle);
  if (!outcome.ok()) return outcome.error();
  return entries;
}

// Without a mode the attribute flags are 0 and the choice is left to the server.
Result<void> Client::mkdir(const std::string& path, std::optional<uint32_t> mode) {
  std::string body = path_body(path);
  Attrs a;
  a.permissions = mode;
  put_attrs(body, a);
  auto reply = request(kMkdir, body);
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<void> Client::rmdir(const std::string& path) {
  auto reply = request(kRmdir, path_body(path));
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<void> Client::remove(const std::string& path) {
  auto reply = request(kRemove, path_body(path));
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<void> Client::rename(const std::string& from, const std::string& to) {
  // posix-rename replaces an existing target; the plain rename is the fallback whose error counts.
  if (has_extension("posix-rename@openssh.com")) {
    std::string body;
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    auto reply = request(kExtended, body);
    if (reply.ok() && status_result(reply.value()).ok()) return success();
  }
  std::string body;
  put_string(body, from);
  put_string(body, to);
  auto reply = request(kRename, body);
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<void> Client::symlink(const std::string& target, const std::string& link_path) {
  // OpenSSH's server takes the target first, the reverse of the draft's order; it is what servers run.
  std::string body;
  put_string(body, target);
  put_string(body, link_path);
  auto reply = request(kSymlink, body);
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

Result<void> Client::setstat(const std::string& path, const Attrs& attrs) {
  std::string body = path_body(path);
  put_attrs(body, attrs);
  auto reply = request(kSetstat, body);
  if (!reply.ok()) return reply.error();
  return status_result(reply.value());
}

std::future<Result<std::string>> Client::read_async(const std::string& handle, uint64_t offset, uint32_t length) {
  std::string body = path_body(handle);
  put_u64(body, offset);
  put_u32(body, length);
  auto sent = Clock::now();
  auto reply = send(kReadReq, body, length);
  return std::async(std::launch::deferred, [self = shared_from_this(), sent, reply = std::move(reply)]() mutable -> Result<std::string> {
    Reply r = self->await(reply, sent);
    if (r.failed) return Error{*r.failed};
    if (r.bare_data) return std::move(r.body);
    return parse_data(r.type, r.body);
  });
}

std::future<Result<void>> Client::write_async(const std::string& handle, uint64_t offset, std::string_view data) {
  // Built in place: the data is copied once on its way to the channel.
  std::string packet = packet_head(kWriteReq, 4 + handle.size() + 8 + 4 + data.size());
  put_string(packet, handle);
  put_u64(packet, offset);
  put_string(packet, data);
  auto sent = Clock::now();
  auto reply = send(std::move(packet));
  return std::async(std::launch::deferred, [self = shared_from_this(), sent, reply = std::move(reply)]() mutable -> Result<void> {
    Reply r = self->await(reply, sent);
    if (r.failed) return Error{*r.failed};
    return status_result(r);
  });
}

std::future<Result<void>> Client::close_async(const std::string& handle) {
  auto sent = Clock::now();
  auto reply = send(kClose, path_body(handle));
  return std::async(std::launch::deferred, [self = shared_from_this(), sent, reply = std::move(reply)]() mutable -> Result<void> {
    Reply r = self->await(reply, sent);
    if (r.failed) return Error{*r.failed};
    return status_result(r);
  });
}

Result<void> read_to_end(Client& c, const std::string& handle, uint64_t offset, uint64_t stop_after,
                         const std::function<Result<void>(std::string_view)>& sink) {
  constexpr size_t kInFlight = 16;
  // Pieces in file order; each is answered in the order it was sent, which is how a server
  // answers, and handed to the sink once every piece before it was.
  struct Piece {
    uint64_t at;
    uint32_t want;
    std::future<Result<std::string>> reply;
    std::optional<std::string> data;
  };
  std::list<Piece> pieces;
  std::deque<std::list<Piece>::iterator> sent;
  auto ask = [&](std::list<Piece>::iterator before, uint64_t at, uint32_t want) {
    sent.push_back(pieces.insert(before, Piece{at, want, c.read_async(handle, at, want), std::nullopt}));
  };
  uint64_t next = offset, got = 0;
  bool past_end = false;  // an empty answer came: nothing further is asked for
  Result<void> outcome = success();
  while (got < stop_after) {
    // Answered pieces wait for the ones before them; their number is bounded too.
    while (!past_end && sent.size() < kInFlight && pieces.size() < 2 * kInFlight && next - offset < stop_after) {
      ask(pieces.end(), next, c.max_read());
      next += c.max_read();
    }
    bool ended = false;
    while (!pieces.empty() && pieces.front().data && got < stop_after) {
      const std::string& data = *pieces.front().data;
      if (data.empty()) {
        ended = true;
        break;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), stop_after - got));
      if (auto r = sink(std::string_view(data).substr(0, take)); !r.ok()) {
        outcome = r;
        break;
      }
      got += take;
      pieces.pop_front();
    }
    if (ended || !outcome.ok() || sent.empty()) break;
    auto piece = sent.front();
    sent.pop_front();
    auto chunk = piece->reply.get();
    if (!chunk.ok()) {
      outcome = chunk.error();
      break;
    }
    size_t n = chunk.value().size();
    if (n == 0) {
      past_end = true;
    } else if (n < piece->want) {
      // The rest goes out now, right behind this piece, while the other reads stay in flight.
      ask(std::next(piece), piece->at + n, piece->want - static_cast<uint32_t>(n));
      piece->want = static_cast<uint32_t>(n);
    }
    piece->data = std::move(chunk).value();
  }
  for (auto& p : sent) (void)p->reply.get();
  return outcome;
}

Result<std::vector<DirEntry>> TreeWalk::read_dir(Client& c, const std::string& path, size_t depth) {
  if (depth > kMaxDepth) return Error{fmt::format("目录层级过深: 超过 {} 层", kMaxDepth)};
  auto entries = c.read_dir(path);
  if (!entries.ok()) return entries.error();
  entries_ += entries.value().size();
  if (entries_ > kMaxEntries) return Error{fmt::format("目录树过大: 超过 {} 个条目", kMaxEntries)};
  return entries;
}

}  // namespace kelvane::sftp
