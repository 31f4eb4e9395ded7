#pragma once
// A thin RAII layer over SQLite's C API: a connection, prepared statements with bound
// parameters, and transactions. Failures are values carrying SQLite's message.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace store {

class Statement;

class Database {
 public:
  Database() = default;
  // Opens the file at path for reading and writing; it must exist.
  static Result<Database> open(const std::string& path);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_.get(); }

  // Runs sql, which may hold several statements and no parameters.
  Error exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // The text of the last failure on this connection.
  std::string message() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  Statement() = default;
  explicit operator bool() const { return st_ != nullptr; }

  // Parameters are numbered from 1.
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_.get(), i, v); }
  void bind(int i, std::string_view text) {
    sqlite3_bind_text(st_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindBlob(int i, std::string_view bytes) {
    sqlite3_bind_blob(st_.get(), i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }

  // One step: true while it gives a row, false when done; err on failure.
  Result<bool> step();
  // Steps to the end; for statements that give no rows.
  Error run();
  // Makes the statement ready to run again, its bindings cleared.
  void reset() {
    sqlite3_reset(st_.get());
    sqlite3_clear_bindings(st_.get());
  }

  // Columns are numbered from 0.
  std::int64_t integer(int i) const { return sqlite3_column_int64(st_.get(), i); }
  std::string_view text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), i)))
             : std::string_view();
  }
  std::string_view blob(int i) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(st_.get(), i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_.get(), i)))
             : std::string_view();
  }

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> st_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) db_.exec("ROLLBACK");
  }
  // BEGIN IMMEDIATE: takes the write lock at once.
  Error begin() {
    Error err = db_.exec("BEGIN IMMEDIATE");
    open_ = !err;
    return err;
  }
  Error commit() {
    Error err = db_.exec("COMMIT");
    if (!err) open_ = false;
    return err;
  }

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace store
