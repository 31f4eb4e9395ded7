#include "store/schema.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"
#include "store/record.hpp"

namespace store {

namespace {

// The third adds the status callbacks not yet delivered, in the order they were queued.
constexpr const char* kMessagesTable =
    "CREATE TABLE messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, "
    "call_id TEXT NOT NULL, at INTEGER NOT NULL, body BLOB NOT NULL);";

Result<std::int64_t> pragmaNumber(Database& db, const char* sql) {
  auto st = db.prepare(sql);
  if (st.err) return Result<std::int64_t>::fail(*st.err);
  auto row = st.value.step();
  if (row.err) return Result<std::int64_t>::fail(*row.err);
  return {row.value ? st.value.integer(0) : 0, std::nullopt};
}

// From the first schema to the second: the end time of every record, read out of the record.
Error migrateFrom1(Database& db) {
  if (Error err = db.exec("ALTER TABLE calls ADD COLUMN ended_at INTEGER NOT NULL DEFAULT 0;"
                          "CREATE INDEX calls_ended_at ON calls (ended_at) WHERE ended_at != 0;"))
    return err;
  auto read = db.prepare("SELECT call_id, record FROM calls");
  auto write = db.prepare("UPDATE calls SET ended_at = ?1 WHERE call_id = ?2");
  if (read.err) return read.err;
  if (write.err) return write.err;
  for (;;) {
    auto row = read.value.step();
    if (row.err) return row.err;
    if (!row.value) return std::nullopt;
    auto call = decodeRecord(read.value.blob(1));
    if (!call) return cat("the record of ", read.value.text(0), " is malformed");
    if (call->EndedAt.time_since_epoch().count() == 0) continue;
    write.value.bind(1, toNanos(call->EndedAt));
    write.value.bind(2, read.value.text(0));
    if (Error err = write.value.run()) return err;
    write.value.reset();
  }
}

// Creates or migrates the schema, in one transaction.
Error bringUpToDate(Database& db, std::int64_t version) {
  Transaction tx(db);
  if (Error err = tx.begin()) return err;
  if (version == 0) {
    if (Error err = db.exec(kSchemaV2)) return err;
  } else if (version == 1) {
    if (Error err = migrateFrom1(db)) return cat("migrating from schema 1 failed: ", *err);
  }
  if (version < 3)
    if (Error err = db.exec(kMessagesTable)) return err;
  if (Error err = db.exec(cat("PRAGMA application_id = ", kApplicationID,
                              "; PRAGMA user_version = ", kSchemaVersion, ";")
                              .c_str()))
    return err;
  return tx.commit();
}

}  // namespace

StoreFile::~StoreFile() {
  // The database closes first: closing the lock's descriptor earlier would drop SQLite's own
  // locks on the file too.
  db = Database();
  if (lockFD_ >= 0) ::close(lockFD_);
}

Result<StoreFile> openStoreFile(const std::string& path) {
  using R = Result<StoreFile>;
  StoreFile f;
  f.lockFD_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (f.lockFD_ < 0) return R::fail(std::strerror(errno));
  if (::flock(f.lockFD_, LOCK_EX | LOCK_NB) != 0)
    return R::fail(errno == EWOULDBLOCK ? "in use by another process" : std::strerror(errno));

  auto db = Database::open(path);
  if (db.err) return R::fail(*db.err);
  f.db = std::move(db.value);
  // Reading the schema fails on a file that is not a database, before anything is written.
  auto tables = pragmaNumber(f.db, "SELECT count(*) FROM sqlite_schema");
  if (tables.err) return R::fail(*tables.err);
  auto app = pragmaNumber(f.db, "PRAGMA application_id");
  auto version = pragmaNumber(f.db, "PRAGMA user_version");
  if (app.err) return R::fail(*app.err);
  if (version.err) return R::fail(*version.err);
  const bool empty = tables.value == 0 && app.value == 0 && version.value == 0;
  if (!empty && app.value != kApplicationID) return R::fail("not a database of this service");
  if (version.value > kSchemaVersion)
    return R::fail(
        cat("its schema ", version.value, " is newer than this build's (", kSchemaVersion, ")"));
  if (version.value < 0 || (!empty && version.value == 0))
    return R::fail("not a database of this service");

  // A writer beside readers, and commits that reach the file without waiting for the disk:
  // what a process that is killed had committed stays.
  if (Error err = f.db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"))
    return R::fail(*err);
  if (version.value < kSchemaVersion)
    if (Error err = bringUpToDate(f.db, version.value)) return R::fail(*err);
  return R{std::move(f), std::nullopt};
}

}  // namespace store
