/*
 * Turns SQLite's return codes into values that carry its message. A Database opens the connection
 * and prepares statements on it; a Statement is then stepped row by row, or run to its end when
 * its rows don't matter.
 */
#include "store/sqlite.hpp"

namespace store {

Result<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db;
  // Owned before the check, because a failed open usually still yields a handle, which must be
  // closed.
  db.db_.reset(raw);
  if (rc != SQLITE_OK)
    return Result<Database>::fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Waits a little for a lock that a reader of the file (a backup, the sqlite3 shell) holds.
  sqlite3_busy_timeout(raw, 1000);
  sqlite3_extended_result_codes(raw, 1);
  return Result<Database>{std::move(db), std::nullopt};
}

Error Database::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
  // Copied first: the next line frees SQLite's buffer.
  std::string text = msg ? msg : message();
  sqlite3_free(msg);
  return text;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  Statement st;
  if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
    return Result<Statement>::fail(message());
  st.st_.reset(raw);
  return Result<Statement>{std::move(st), std::nullopt};
}

std::string Database::message() const {
  return db_ ? sqlite3_errmsg(db_.get()) : "no database";
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return {true, std::nullopt};
  if (rc == SQLITE_DONE) return {false, std::nullopt};
  // Copied before the reset, so later calls on the connection can't replace the text.
  std::string msg = sqlite3_errmsg(sqlite3_db_handle(st_.get()));
  sqlite3_reset(st_.get());
  return Result<bool>::fail(std::move(msg));
}

Error Statement::run() {
  for (;;) {
    auto r = step();
    if (r.err) return r.err;
    if (!r.value) return std::nullopt;
  }
}

}  // namespace store
