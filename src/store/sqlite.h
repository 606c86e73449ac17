#pragma once
// A thin RAII layer over SQLite for the store: one connection, prepared statements with bound
// parameters, and transactions that roll back unless committed. Not thread-safe by itself; the
// store serialises every use of a connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane::store::sql {

// Bytes bound as a BLOB rather than TEXT.
struct Blob {
  std::string_view bytes;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1. A failed bind is reported by the next step.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Stmt& bind(int index, Blob blob);

  template <class... Args>
  Stmt& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // True when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();

  // Columns are numbered from 0; NULL reads as 0 or the empty text.
  int64_t integer(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating) the file at `path`; the name is never read as a URI.
  static Result<Db> open(const std::string& path);

  bool is_open() const { return db_ != nullptr; }
  Result<void> close();

  Result<Stmt> prepare(std::string_view sql);
  // Runs fixed SQL without parameters (schema statements, pragmas, transaction control).
  Result<void> exec(const char* sql);

  // Prepares, binds and runs a statement that returns no rows.
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.error();
    return stmt->bind_all(args...).run();
  }

  int64_t changes() const;
  // Inside BEGIN ... COMMIT (not in autocommit mode).
  bool in_transaction() const;
  // The last failure was another connection holding a lock.
  bool last_was_busy() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE: the write lock is taken up front, so a transaction never has to upgrade a
// read lock, which under WAL fails at once instead of waiting out the busy timeout. Inside an
// open transaction it is a savepoint, so an operation's own transaction nests in a larger one.
class Tx {
 public:
  static Result<Tx> begin(Db& db);
  ~Tx();
  Tx(Tx&& other) noexcept : db_(other.db_), nested_(other.nested_) { other.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;

  Result<void> commit();

 private:
  Tx(Db* db, bool nested) : db_(db), nested_(nested) {}
  Db* db_ = nullptr;  // null once committed or rolled back
  bool nested_ = false;
};

}  // namespace kelvane::store::sql
