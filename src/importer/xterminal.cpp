// XTerminal: connections and groups as JSON payloads in its local SQLite database.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "core/json.h"
#include "importer/importer.h"
#include "importer/util.h"

namespace kelvane::importer {
namespace {

struct XtServer {
  std::string title, host, username, password, authType, groupId, note, updatedAt, privateKeyPath, keyPath;
  int64_t port = 0;
  size_t proxyChain = 0;
};

struct XtGroup {
  std::string id, name, parentId, type;
};

// A text field: absent or null is empty; any other type fails the record.
bool text_field(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A number or a string holding one; anything else reads as 0.
int64_t flex_int(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  std::string raw = it->is_string() ? it->get<std::string>() : it->dump();
  return whole_int(trim_ascii(raw)).value_or(0);
}

std::optional<XtServer> decode_server(const std::string& payload) {
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  XtServer s;
  bool ok = text_field(j, "title", s.title) && text_field(j, "host", s.host) &&
            text_field(j, "username", s.username) && text_field(j, "password", s.password) &&
            text_field(j, "authType", s.authType) && text_field(j, "groupId", s.groupId) &&
            text_field(j, "note", s.note) && text_field(j, "updatedAt", s.updatedAt) &&
            text_field(j, "privateKeyPath", s.privateKeyPath) && text_field(j, "keyPath", s.keyPath);
  if (!ok) return std::nullopt;
  s.port = flex_int(j, "port");
  if (auto it = j.find("sshProxyChain"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    s.proxyChain = it->size();
  }
  return s;
}

std::optional<XtGroup> decode_group(const std::string& payload) {
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  XtGroup g;
  if (!text_field(j, "_id", g.id) || !text_field(j, "name", g.name) || !text_field(j, "parentId", g.parentId) ||
      !text_field(j, "type", g.type))
    return std::nullopt;
  return g;
}

std::string group_path(const std::string& id, const std::map<std::string, XtGroup>& groups) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::string at(trim_ascii(id));
  while (!at.empty() && names.size() < 12 && !seen.contains(at)) {
    auto it = groups.find(at);
    if (it == groups.end()) break;
    seen.insert(at);
    std::string name(trim_ascii(it->second.name));
    if (!name.empty()) names.push_back(name);
    at = std::string(trim_ascii(it->second.parentId));
  }
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) out += (out.empty() ? "" : "/") + *n;
  return out;
}

// RFC 3339 with optional fractional seconds, as seconds and nanoseconds since the epoch.
std::optional<std::pair<int64_t, int64_t>> rfc3339(std::string_view s) {
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
  if (!year || !mon || !day || !hour || !min || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  return std::make_pair(static_cast<int64_t>(timegm(&tm)) - offset, nanos);
}

// Code points of valid UTF-8 text; the cut keeps whole characters.
std::string first_code_points(const std::string& s, size_t limit, bool& cut) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if (count == limit) {
      cut = true;
      return s.substr(0, i);
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  cut = false;
  return s;
}

// Copies `from` to `to` with mode 0600. Only a regular file is read: a named pipe in its place
// would otherwise hold the call forever.
Result<void> copy_private(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return wrap("读取 XTerminal 数据库失败", std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return wrap("读取 XTerminal 数据库失败", "不是普通文件");
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return Error{std::strerror(errno)};
  }
  char buffer[65536];
  Result<void> result;
  while (result.ok()) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = wrap("读取 XTerminal 数据库失败", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Error{std::strerror(errno)};
        break;
      }
      done += w;
    }
  }
  ::close(in);
  ::close(out);
  return result;
}

// A temporary folder removed with its contents when the holder goes.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

bool xt_newer(const std::string& a, const std::string& b) {
  auto ta = rfc3339(a), tb = rfc3339(b);
  if (ta && tb) return *ta > *tb;
  return a > b;
}

std::string xt_clean_note(const std::string& note, const std::string& password, const std::string& host,
                          int64_t port, const std::string& username) {
  if (trim_ascii(note).empty()) return {};
  std::string text;
  for (size_t i = 0; i < note.size(); ++i) {
    if (note[i] == '\r' && i + 1 < note.size() && note[i + 1] == '\n') continue;
    text += note[i];
  }
  std::string hostPort = host + ":" + std::to_string(port);
  // A password over several lines is looked for line by line, as the note is kept.
  std::vector<std::string_view> secrets;
  for (std::string_view piece : split(password, '\n'))
    if (!trim_ascii(piece).empty()) secrets.push_back(trim_ascii(piece));
  std::string out;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view line = trim_ascii(raw);
    if (line.empty()) continue;
    if (std::any_of(secrets.begin(), secrets.end(), [&](std::string_view p) { return line.find(p) != line.npos; }))
      continue;
    if (line == host || line == hostPort || ascii_lower(line) == ascii_lower(username)) continue;
    out += (out.empty() ? "" : "\n") + std::string(line);
  }
  bool cut = false;
  if (!valid_utf8(out)) return out;  // the bridge replaces what it cannot send; nothing to count here
  std::string kept = first_code_points(out, 500, cut);
  return cut ? kept + "…" : kept;
}

Result<std::vector<XtRow>> read_xterminal_rows(const fs::path& db) {
  std::string pattern = (fs::temp_directory_path() / "kelvane-xt-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Error{std::string("创建临时目录失败: ") + std::strerror(errno)};
  TempDir dir{pattern};
  fs::path copy = dir.path / db.filename();
  if (auto r = copy_private(db, copy); !r.ok()) return r.error();
  for (const char* companion : {"-wal", "-shm"}) {
    fs::path from = db.string() + companion;
    if (!is_file(from)) continue;
    if (auto r = copy_private(from, copy.string() + companion); !r.ok()) return r.error();
  }

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(handle, sqlite3_close_v2);
  if (rc != SQLITE_OK) return wrap("打开 XTerminal 数据库失败", handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
  // A crafted file must not get to run anything: no schema-defined functions, triggers or views
  // with side effects, and no writes to the schema through pragmas.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);

  sqlite3_stmt* raw = nullptr;
  rc = sqlite3_prepare_v2(handle, "select store_key, payload from local_store", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) return wrap("读取 XTerminal 数据失败", sqlite3_errmsg(handle));
  std::vector<XtRow> rows;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (sqlite3_column_type(raw, 0) == SQLITE_NULL || sqlite3_column_type(raw, 1) == SQLITE_NULL) continue;
    auto text = [&](int col) {
      const unsigned char* p = sqlite3_column_text(raw, col);
      return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(raw, col)))
               : std::string();
    };
    rows.push_back(XtRow{text(0), text(1)});
  }
  if (rc != SQLITE_DONE) return wrap("读取 XTerminal 数据失败", sqlite3_errmsg(handle));
  return rows;
}

ImportResult xterminal_items(const std::vector<XtRow>& rows) {
  ImportResult out;
  out.source = "xterminal";
  std::map<std::string, XtGroup> groups;
  struct Entry {
    XtServer server;
    std::string groupId;
  };
  std::vector<std::string> order;
  std::map<std::string, Entry> entries;
  for (const XtRow& row : rows) {
    if (row.key.find("GroupDatabaseServerImp") != std::string::npos) {
      auto g = decode_group(row.payload);
      if (g && !g->id.empty() && ascii_lower(g->type) == "server") groups[g->id] = *g;
      continue;
    }
    if (row.key.find("ServerDatabaseLocalImp") == std::string::npos &&
        row.key.find("ServerDatabaseServerImp") == std::string::npos)
      continue;
    auto s = decode_server(row.payload);
    if (!s || trim_ascii(s->host).empty()) continue;
    int64_t port = valid_port(s->port) ? s->port : 22;
    std::string key = ascii_lower(std::string(trim_ascii(s->host)) + ":" + std::to_string(port) + ":" + std::string(trim_ascii(s->username)));
    std::string groupId(trim_ascii(s->groupId));
    auto it = entries.find(key);
    if (it == entries.end()) {
      order.push_back(key);
      entries.emplace(key, Entry{*s, groupId});
    } else if (xt_newer(s->updatedAt, it->second.server.updatedAt)) {
      std::string keep = groupId.empty() ? it->second.groupId : groupId;
      it->second = Entry{*s, keep};
    } else if (it->second.groupId.empty()) {
      it->second.groupId = groupId;
    }
  }
  int passwords = 0;
  bool proxies = false;
  for (const std::string& key : order) {
    const Entry& e = entries.at(key);
    const XtServer& s = e.server;
    ImportSession item;
    item.host = std::string(trim_ascii(s.host));
    item.port = valid_port(s.port) ? s.port : 22;
    item.name = std::string(trim_ascii(s.title));
    if (item.name.empty()) item.name = item.host;
    item.username = std::string(trim_ascii(s.username));
    item.keyPath = std::string(trim_ascii(s.privateKeyPath));
    if (item.keyPath.empty()) item.keyPath = std::string(trim_ascii(s.keyPath));
    if (item.keyPath.empty() && ascii_lower(trim_ascii(s.authType)) != "key") item.password = s.password;
    if (!item.password.empty()) ++passwords;
    item.group = group_path(e.groupId, groups);
    item.remark = xt_clean_note(s.note, item.password, item.host, item.port, s.username);
    item.source = "xterminal";
    if (s.proxyChain > 0) proxies = true;
    out.items.push_back(std::move(item));
  }
  std::stable_sort(out.items.begin(), out.items.end(), [](const ImportSession& a, const ImportSession& b) {
    return std::tie(a.group, a.name, a.host) < std::tie(b.group, b.name, b.host);
  });
  if (out.items.empty()) {
    out.notes.push_back("XTerminal 本地数据库中没有找到 SSH 连接。");
    return out;
  }
  out.notes.push_back("已从 XTerminal 本地数据库读取 " + std::to_string(out.items.size()) + " 个连接，分组按原层级导入。");
  if (passwords > 0)
    out.notes.push_back("其中 " + std::to_string(passwords) + " 个连接带有密码，导入后由本机保险库加密保存，可直接连接。");
  if (proxies) out.notes.push_back("XTerminal 的跳板 / 代理链未迁移，相关连接请在编辑会话里重新配置跳板。");
  return out;
}

Result<ImportResult> scan_xterminal(const std::string& path, const Places& places) {
  ImportResult empty;
  empty.source = "xterminal";
  fs::path db;
  auto in_base = [](const fs::path& base) -> fs::path {
    for (fs::path p : {base / "sqlite" / "local-store.db", base / "local-store.db"})
      if (is_file(p)) return p;
    return {};
  };
  if (!path.empty()) {
    if (!exists(path)) return Error{"路径不存在: " + path};
    if (is_dir(path)) {
      db = in_base(path);
      if (db.empty()) return Error{"目录中未找到 local-store.db: " + path};
    } else {
      db = path;
    }
  } else {
    std::vector<fs::path> bases;
    if (!places.appData.empty()) bases.push_back(fs::path(places.appData) / "xterminal");
    if (!places.localAppData.empty()) bases.push_back(fs::path(places.localAppData) / "xterminal");
    if (!places.home.empty()) bases.push_back(fs::path(places.home) / ".xterminal");
    if (!places.userProfile.empty()) bases.push_back(fs::path(places.userProfile) / "AppData" / "Roaming" / "xterminal");
    for (const fs::path& b : bases) {
      db = in_base(b);
      if (!db.empty()) break;
    }
    if (db.empty()) return empty;
  }
  auto rows = read_xterminal_rows(db);
  if (!rows.ok()) return rows.error();
  return xterminal_items(rows.value());
}

}  // namespace kelvane::importer
