#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace kelvane::store::sql {

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Nulling the source's handles leaves its destructor nothing to finalise, so the statement is
// released once.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(other.bind_error_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // A default string_view has a null data pointer, which SQLite would bind as NULL; the ""
  // fallback keeps it an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's
  // buffer may go away before step().
  int rc = sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  // Keeps the first failure of a chain of binds; later successes don't clear it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, Blob blob) {
  // A zero-length blob, not NULL: an empty sealed secret stays an empty value.
  int rc = sqlite3_bind_blob64(stmt_, index, blob.bytes.data() ? blob.bytes.data() : "", blob.bytes.size(),
                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  // Refuses to execute with a parameter missing, which SQLite would otherwise treat as NULL.
  if (bind_error_) return Error{sqlite3_errstr(bind_error_)};
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error{sqlite3_errmsg(db_)};
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return success();
  }
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  // The byte count is read after the text call, which may convert the value and change its length.
  // Using it also preserves embedded zero bytes.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Stmt::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Db> Db::open(const std::string& path) {
  sqlite3* handle = nullptr;
  // No SQLITE_OPEN_URI: "?", "#" and "%" in the path are part of the file name.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can be null if SQLite could not allocate it, hence the fallback to the code's
    // generic text. The message is copied before the close frees it.
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return Error{message};
  }
  return Db(handle);
}

Result<void> Db::close() {
  if (!db_) return success();
  // Plain sqlite3_close refuses while statements are unfinalised and leaves the connection open,
  // so its message can still be read.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_);
    // Statements still open: let SQLite finish the close once they are finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Error{message};
  }
  db_ = nullptr;
  return success();
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (!db_) return Error{"数据库已关闭"};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Error{sqlite3_errmsg(db_)};
  }
  return Stmt(db_, stmt);
}

Result<void> Db::exec(const char* sql) {
  if (!db_) return Error{"数据库已关闭"};
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Error{text};
  }
  return success();
}

bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t Db::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff gives 5, SQLITE_BUSY.
bool Db::last_was_busy() const { return db_ && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY; }

Result<Tx> Tx::begin(Db& db) {
  // Deeper levels can reuse one savepoint name because SQLite resolves it to the most recent
  // match.
  bool nested = db.in_transaction();
  if (auto r = db.exec(nested ? "SAVEPOINT kv_nested" : "BEGIN IMMEDIATE"); !r) return r.error();
  return Tx(&db, nested);
}

Tx::~Tx() {
  if (!db_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE must follow
  // to remove it. The outer transaction stays open.
  if (nested_) {
    (void)db_->exec("ROLLBACK TO kv_nested");
    (void)db_->exec("RELEASE kv_nested");
  } else {
    (void)db_->exec("ROLLBACK");
  }
}

Result<void> Tx::commit() {
  // Clearing db_ first makes a second commit() return an error and the destructor do nothing.
  Db* db = std::exchange(db_, nullptr);
  if (!db) return Error{"事务已结束"};
  if (auto r = db->exec(nested_ ? "RELEASE kv_nested" : "COMMIT"); !r) {
    db_ = db;  // the destructor rolls back
    return r.error();
  }
  return success();
}

}  // namespace kelvane::store::sql
