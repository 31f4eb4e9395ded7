#pragma once
// The store's file: opened only by one process at a time, checked to be this service's, created
// or brought up to this build's schema.
#include <string>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace store {

// The schema this build writes, kept in the file's user_version.
inline constexpr int kSchemaVersion = 3;
// The file's application_id: what tells this service's files from other SQLite files.
inline constexpr int kApplicationID = 0x43427374;

// The earlier schemas, as they were created, kept so that files written by them are migrated by
// the code that runs. The first: the records by identifier with their creation time.
inline constexpr const char* kSchemaV1 =
    "CREATE TABLE calls (call_id TEXT PRIMARY KEY NOT NULL, created_at INTEGER NOT NULL, "
    "record BLOB NOT NULL);";
// The second adds the end time, by which the retention sweep deletes.
inline constexpr const char* kSchemaV2 =
    "CREATE TABLE calls (call_id TEXT PRIMARY KEY NOT NULL, created_at INTEGER NOT NULL, "
    "record BLOB NOT NULL, ended_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX calls_ended_at ON calls (ended_at) WHERE ended_at != 0;";

// An open store file: the database and the lock that keeps a second process out. The lock is
// held until the object goes.
class StoreFile {
 public:
  StoreFile() = default;
  StoreFile(StoreFile&& o) noexcept : db(std::move(o.db)), lockFD_(std::exchange(o.lockFD_, -1)) {}
  StoreFile& operator=(StoreFile&&) = delete;
  ~StoreFile();

  Database db;
  // The open file's descriptor, which holds the lock.
  int fd() const { return lockFD_; }

 private:
  friend Result<StoreFile> openStoreFile(const std::string& path);
  int lockFD_ = -1;
};

// Opens the file at path, creating it (mode 0600) when missing, and brings it to the current
// schema in one transaction. Fails, leaving the file as it was, when it cannot be opened, another
// process holds it, it is not a database of this service, or its schema is newer than this
// build's; the error is the reason.
Result<StoreFile> openStoreFile(const std::string& path);

}  // namespace store
