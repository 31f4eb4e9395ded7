#pragma once
// The records on disk: every change of a record is queued at once and written behind the flow
// by a thread of the store's own, in one transaction per batch, so neither the flow nor the API
// waits for the disk. At start the records are read back.
//
// A batch is written every kInterval; a change is on disk within that and the time its
// transaction takes. The queue folds the changes of one record into its latest, which is all
// the file keeps of it, so the backlog holds one entry per record at most, however long the
// disk refuses writes: those are retried every kRetry, one log line per burst of failures.
//
// It keeps the status callbacks not yet delivered too: a message queued is written with its
// identifier and body, a message finished is deleted; one queued and finished within one batch
// never reaches the file.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calls/call_listener.hpp"
#include "notify/message.hpp"
#include "store/schema.hpp"

namespace store {

class CallStore;

// A store opened at start with what it kept: the records and the status callbacks not yet
// delivered.
struct OpenedStore {
  std::unique_ptr<CallStore> store;
  std::vector<Call> records;
  std::vector<notify::Message> undelivered;
};

// Opens path and reads it back; the error is the whole fatal line, naming the file.
Result<OpenedStore> openWithRecords(const std::string& path);

class CallStore final : public CallListener, public notify::MessageKeeper {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};
  static constexpr std::chrono::seconds kRetry{1};
  // Records deleted per batch by the retention sweep, so writes go on between them.
  static constexpr int kDeleteSlice = 10'000;

  // Opens the file (see openStoreFile); the error is the reason it cannot be used.
  static Result<std::unique_ptr<CallStore>> open(const std::string& path);
  ~CallStore() override;

  // Every record in the file; the error names a record that cannot be read.
  Result<std::vector<Call>> load();
  // The messages not yet delivered, in the order they were queued; of each change only the
  // call's identifier and the time are set.
  Result<std::vector<notify::Message>> loadMessages();

  // Queues the change; called under the registry's lock.
  void callChanged(const CallChange& change) override;
  // Queue the writing and the deletion of a message; called under the notifier's lock.
  void messageQueued(const notify::Message& m) override;
  void messageFinished(const std::string& id) override;
  // Queues the deletion of the records that ended before cutoff; called under the registry's
  // lock.
  void removedEndedBefore(std::chrono::system_clock::time_point cutoff) override;

  // Starts the writer thread.
  void start();
  // Writes what is queued, then ends the writer thread; logs what could not be written.
  void stop();
  // Writes what is queued now, on the caller's thread; for tests and stop. False on failure.
  bool writePending();

  // Records waiting to be written.
  std::size_t backlog() const;

 private:
  explicit CallStore(std::string path, StoreFile file);
  void run();
  // Writes the backlog in one transaction.
  Error writeBatch();
  // Deletes one slice of the records that ended before the cutoff, in a transaction of its own;
  // whether more may be left.
  Result<bool> deleteEnded(std::int64_t cutoffNanos);
  // Moves the messages queued and finished since the last batch into those waiting to be
  // written or deleted.
  void takeMessages(std::vector<notify::Message>& queued, std::vector<std::string>& finished);
  // Whether the path no longer names the open file.
  Error fileGone() const;

  const std::string path_;
  StoreFile file_;
  Statement upsert_;
  Statement delete_;
  Statement insertMessage_;
  Statement deleteMessage_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable wake_;
  std::vector<Call> incoming_;
  std::vector<notify::Message> queuedMessages_;
  std::vector<std::string> finishedMessages_;
  std::optional<std::int64_t> deleteBefore_;
  bool stopping_ = false;
  // Folded changes that wait to be written, by record; written by the writer only.
  std::unordered_map<StoredText, Call, StoredText::Hash, StoredText::Equal> backlog_;
  std::size_t backlogSize_ = 0;  // backlog_.size(), readable under mu_
  // Messages to write, in order (one finished meanwhile is left empty), with their places by
  // identifier, and the messages to delete from the file; the writer's only.
  struct MessageRow {
    std::string id, callID, body;
    std::int64_t at = 0;
  };
  std::vector<MessageRow> messageRows_;
  std::unordered_map<std::string, std::size_t> messagePlaces_;
  std::vector<std::string> messageDeletes_;

  // The writer's own: whether the last write failed, for one log line per burst.
  bool failing_ = false;
  std::mutex writing_;  // one batch at a time
  std::thread writer_;
};

}  // namespace store
