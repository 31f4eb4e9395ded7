/*
 * Saves call records and unfinished messages to an SQLite file from a thread of its own. Callers
 * only append to queues under mu_; each turn of run() has writePending swap these out, merge them
 * into the backlog and write that as one transaction, and a failed batch stays in memory for the
 * next turn. load() and loadMessages() take no lock, so they belong before start(). stop() ends
 * the thread and then writes what is left.
 */
#include "store/call_store.hpp"

#include <sys/stat.h>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "notify/message.hpp"
#include "store/record.hpp"

namespace store {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO calls (call_id, created_at, ended_at, record) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (call_id) DO UPDATE SET created_at = excluded.created_at, "
    "ended_at = excluded.ended_at, record = excluded.record";

// The end time the file keeps of a record: 0 while it is not over.
std::int64_t endedNanos(const Call& c) {
  // The 0 is what deleteEnded skips, so a call still running is never deleted for its age.
  return over(c.Status) ? toNanos(c.EndedAt) : 0;
}

}  // namespace

Result<std::unique_ptr<CallStore>> CallStore::open(const std::string& path) {
  using R = Result<std::unique_ptr<CallStore>>;
  auto file = openStoreFile(path);
  if (file.err) return R::fail(*file.err);
  std::unique_ptr<CallStore> s(new CallStore(path, std::move(file.value)));
  auto upsert = s->file_.db.prepare(kUpsert);
  if (upsert.err) return R::fail(*upsert.err);
  s->upsert_ = std::move(upsert.value);
  // A message read back and finished again may be written once more by an earlier batch's
  // retry; the identifier keeps it one row.
  auto insert = s->file_.db.prepare(
      "INSERT OR IGNORE INTO messages (id, call_id, at, body) VALUES (?1, ?2, ?3, ?4)");
  if (insert.err) return R::fail(*insert.err);
  s->insertMessage_ = std::move(insert.value);
  auto del = s->file_.db.prepare("DELETE FROM messages WHERE id = ?1");
  if (del.err) return R::fail(*del.err);
  s->deleteMessage_ = std::move(del.value);
  return R{std::move(s), std::nullopt};
}

Result<OpenedStore> openWithRecords(const std::string& path) {
  using R = Result<OpenedStore>;
  auto opened = CallStore::open(path);
  if (opened.err) return R::fail(cat("[store] cannot use ", path, ": ", *opened.err));
  auto records = opened.value->load();
  if (records.err) return R::fail(cat("[store] cannot read ", path, ": ", *records.err));
  auto messages = opened.value->loadMessages();
  if (messages.err) return R::fail(cat("[store] cannot read ", path, ": ", *messages.err));
  return R{{std::move(opened.value), std::move(records.value), std::move(messages.value)},
           std::nullopt};
}

CallStore::CallStore(std::string path, StoreFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

CallStore::~CallStore() {
  stop();
}

Result<std::vector<Call>> CallStore::load() {
  using R = Result<std::vector<Call>>;
  std::vector<Call> out;
  auto count = file_.db.prepare("SELECT count(*) FROM calls");
  if (count.err) return R::fail(*count.err);
  if (auto row = count.value.step(); row.value) out.reserve(count.value.integer(0));
  auto read = file_.db.prepare("SELECT call_id, record FROM calls");
  if (read.err) return R::fail(*read.err);
  for (;;) {
    auto row = read.value.step();
    if (row.err) return R::fail(*row.err);
    if (!row.value) break;
    auto call = decodeRecord(read.value.blob(1));
    // One unreadable record fails the whole load, so openWithRecords refuses the file rather than
    // going on without that call.
    if (!call) return R::fail(cat("the record of ", read.value.text(0), " is malformed"));
    out.push_back(std::move(*call));
  }
  return R{std::move(out), std::nullopt};
}

Result<std::vector<notify::Message>> CallStore::loadMessages() {
  using R = Result<std::vector<notify::Message>>;
  std::vector<notify::Message> out;
  auto read = file_.db.prepare("SELECT id, call_id, at, body FROM messages ORDER BY seq");
  if (read.err) return R::fail(*read.err);
  for (;;) {
    auto row = read.value.step();
    if (row.err) return R::fail(*row.err);
    if (!row.value) break;
    notify::Message& m = out.emplace_back();
    m.id = read.value.text(0);
    // Only the call's ID comes back into the record; the text was rendered before it was saved and
    // is taken from body.
    m.change.record.ID = StoredText(read.value.text(1));
    m.change.statusChanged = true;
    m.change.at = fromNanos(read.value.integer(2));
    m.body = read.value.blob(3);
  }
  return R{std::move(out), std::nullopt};
}

void CallStore::messageQueued(const notify::Message& m) {
  std::lock_guard lock(mu_);
  queuedMessages_.push_back(m);
}

void CallStore::messageFinished(const std::string& id) {
  std::lock_guard lock(mu_);
  finishedMessages_.push_back(id);
}

void CallStore::callChanged(const CallChange& change) {
  std::lock_guard lock(mu_);
  incoming_.push_back(change.record);
}

void CallStore::removedEndedBefore(std::chrono::system_clock::time_point cutoff) {
  {
    std::lock_guard lock(mu_);
    deleteBefore_ = toNanos(cutoff);
  }
  wake_.notify_one();
}

void CallStore::start() {
  writer_ = std::thread([this] { run(); });
}

void CallStore::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // With the writer joined, this turn takes in what was queued after its last one, or everything
  // if start() was never called.
  if (!writePending())
    logLine(cat("[store] ", path_, ": ", backlog(), " records could not be written at the stop"));
}

std::size_t CallStore::backlog() const {
  std::lock_guard lock(mu_);
  // A copy made during each writePending, because backlog_ itself changes without mu_. Changes
  // still queued and messages are not counted.
  return backlogSize_;
}

void CallStore::run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // next begins as now, so the first turn runs at once, and only a stop ends the wait early.
      // The lock is released before writing, so callers are not held up by the disk.
      wake_.wait_until(lock, next, [this] { return stopping_; });
      if (stopping_) return;
    }
    next = std::chrono::steady_clock::now() + (writePending() ? kInterval : kRetry);
  }
}

bool CallStore::writePending() {
  // Held for the whole turn, this guards the backlog, the message rows and the prepared
  // statements, which are used without mu_. It is taken before mu_, and that order must hold.
  std::lock_guard one(writing_);
  std::vector<Call> taken;
  std::vector<notify::Message> queued;
  std::vector<std::string> finished;
  std::optional<std::int64_t> deleteBefore;
  {
    std::lock_guard lock(mu_);
    taken.swap(incoming_);
    queued.swap(queuedMessages_);
    finished.swap(finishedMessages_);
    deleteBefore = std::exchange(deleteBefore_, std::nullopt);
  }
  // A later change of a record replaces the earlier one.
  for (Call& c : taken) {
    // Copied because c is moved from in the next call. Changes A1, B1, A2 leave A2 and B1.
    const StoredText id = c.ID;
    backlog_.insert_or_assign(id, std::move(c));
  }
  taken.clear();
  takeMessages(queued, finished);

  // Writes to a file removed meanwhile would succeed and be lost with it.
  Error err = fileGone();
  if (!err && (!backlog_.empty() || !messageRows_.empty() || !messageDeletes_.empty())) {
    err = writeBatch();
    if (!err) {
      backlog_.clear();
      messageRows_.clear();
      // Holds indexes into messageRows_, so the two are cleared together.
      messagePlaces_.clear();
      messageDeletes_.clear();
    }
  }
  if (!err && deleteBefore) {
    // One slice a batch, so that the changes queued meanwhile wait no longer than one slice.
    auto more = deleteEnded(*deleteBefore);
    err = more.err;
    if (err || more.value) {
      std::lock_guard lock(mu_);
      // The cutoff goes back for the next turn, unless a newer one came in meanwhile.
      if (!deleteBefore_) deleteBefore_ = deleteBefore;
    }
  }
  {
    std::lock_guard lock(mu_);
    backlogSize_ = backlog_.size();
  }
  metrics::storeBacklog(static_cast<std::int64_t>(backlog_.size()));
  if (err) {
    metrics::storeError();
    // Only the change of state is logged: five failed turns in a row give five counted errors but
    // one line.
    if (!std::exchange(failing_, true))
      logLine(cat("[store] writing to ", path_, " failed: ", *err, "; ", backlog_.size(),
                  " records wait, retried every ", durationText(kRetry)));
    return false;
  }
  if (std::exchange(failing_, false)) logLine(cat("[store] writing to ", path_, " works again"));
  return true;
}

void CallStore::takeMessages(std::vector<notify::Message>& queued,
                             std::vector<std::string>& finished) {
  // Every message is queued before it is finished, so the queued ones of this turn go first.
  for (notify::Message& m : queued) {
    messagePlaces_.emplace(m.id, messageRows_.size());
    messageRows_.push_back({std::move(m.id), std::string(m.change.record.ID.view()),
                            notify::messageBody(m.change), toNanos(m.change.at)});
  }
  for (std::string& id : finished) {
    // One still waiting to be written never reaches the file.
    if (auto at = messagePlaces_.find(id); at != messagePlaces_.end()) {
      // Blanked, not erased, so that the other indexes stay right: with a, b, c at 0, 1, 2,
      // finishing b leaves c at 2. writeBatch skips the blank.
      messageRows_[at->second] = {};
      messagePlaces_.erase(at);
    } else {
      messageDeletes_.push_back(std::move(id));
    }
  }
}

Error CallStore::fileGone() const {
  struct stat open {
  }, named{};
  // Inode numbers are unique only within a device, so both are compared. The file is not reopened,
  // so after a mismatch the records wait in memory.
  if (::fstat(file_.fd(), &open) != 0 || ::stat(path_.c_str(), &named) != 0 ||
      open.st_ino != named.st_ino || open.st_dev != named.st_dev)
    return "the file was removed or replaced";
  return std::nullopt;
}

Error CallStore::writeBatch() {
  // All rows commit together or none do, which lets writePending keep or clear its lists whole.
  // Deletes follow inserts, so an id in both ends without a row.
  Transaction tx(file_.db);
  if (Error err = tx.begin()) return err;
  std::string bytes;
  for (const auto& [id, c] : backlog_) {
    bytes.clear();
    encodeRecord(bytes, c);
    upsert_.bind(1, c.ID.view());
    upsert_.bind(2, toNanos(c.CreatedAt));
    upsert_.bind(3, endedNanos(c));
    upsert_.bindBlob(4, bytes);
    Error err = upsert_.run();
    // Reset before the error check, so that the retry finds the statement ready to bind.
    upsert_.reset();
    if (err) return err;
  }
  for (const MessageRow& m : messageRows_) {
    if (m.id.empty()) continue;
    insertMessage_.bind(1, m.id);
    insertMessage_.bind(2, m.callID);
    insertMessage_.bind(3, m.at);
    insertMessage_.bindBlob(4, m.body);
    Error err = insertMessage_.run();
    insertMessage_.reset();
    if (err) return err;
  }
  for (const std::string& id : messageDeletes_) {
    deleteMessage_.bind(1, id);
    Error err = deleteMessage_.run();
    deleteMessage_.reset();
    if (err) return err;
  }
  return tx.commit();
}

Result<bool> CallStore::deleteEnded(std::int64_t cutoffNanos) {
  if (!delete_) {
    // The LIMIT sits in a subquery because SQLite takes it on DELETE itself only when built with
    // that option.
    auto del = file_.db.prepare(
        "DELETE FROM calls WHERE rowid IN (SELECT rowid FROM calls WHERE ended_at != 0 AND "
        "ended_at < ?1 LIMIT ?2)");
    if (del.err) return Result<bool>::fail(*del.err);
    delete_ = std::move(del.value);
  }
  delete_.bind(1, cutoffNanos);
  delete_.bind(2, std::int64_t{kDeleteSlice});
  Error err = delete_.run();
  delete_.reset();
  if (err) return Result<bool>::fail(*err);
  // A full slice means more may be left. If the slice were 500, 1200 rows would go as 500, 500 and
  // 200, and the third turn would return false. sqlite3_changes counts the latest statement's
  // rows, so no other write may come in between.
  return {sqlite3_changes(file_.db.handle()) == kDeleteSlice, std::nullopt};
}

}  // namespace store
