#include "store/call_store.hpp"

#include <sys/stat.h>

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"
#include "store/record.hpp"

namespace store {

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO calls (call_id, created_at, ended_at, record) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (call_id) DO UPDATE SET created_at = excluded.created_at, "
    "ended_at = excluded.ended_at, record = excluded.record";

// The end time the file keeps of a record: 0 while it is not over.
std::int64_t endedNanos(const Call& c) {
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
  return R{std::move(s), std::nullopt};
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
    if (!call) return R::fail(cat("the record of ", read.value.text(0), " is malformed"));
    out.push_back(*call);
  }
  return R{std::move(out), std::nullopt};
}

void CallStore::callChanged(const CallChange& change) {
  std::lock_guard lock(mu_);
  incoming_.push_back(change.record);
}

void CallStore::removeEndedBefore(std::chrono::system_clock::time_point cutoff) {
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
  if (!writePending())
    logLine(cat("[store] ", path_, ": ", backlog(), " records could not be written at the stop"));
}

std::size_t CallStore::backlog() const {
  std::lock_guard lock(mu_);
  return backlogSize_;
}

void CallStore::run() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, next, [this] { return stopping_; });
      if (stopping_) return;
    }
    next = std::chrono::steady_clock::now() + (writePending() ? kInterval : kRetry);
  }
}

bool CallStore::writePending() {
  std::lock_guard one(writing_);
  std::vector<Call> taken;
  std::optional<std::int64_t> deleteBefore;
  {
    std::lock_guard lock(mu_);
    taken.swap(incoming_);
    deleteBefore = std::exchange(deleteBefore_, std::nullopt);
  }
  // A later change of a record replaces the earlier one.
  for (Call& c : taken) {
    const StoredText id = c.ID;
    backlog_.insert_or_assign(id, std::move(c));
  }
  taken.clear();

  // Writes to a file removed meanwhile would succeed and be lost with it.
  Error err = fileGone();
  if (!err && !backlog_.empty()) {
    err = writeBatch();
    if (!err) backlog_.clear();
  }
  if (!err && deleteBefore) {
    // One slice a batch, so that the changes queued meanwhile wait no longer than one slice.
    auto more = deleteEnded(*deleteBefore);
    err = more.err;
    if (err || more.value) {
      std::lock_guard lock(mu_);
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
    if (!std::exchange(failing_, true))
      logLine(cat("[store] writing to ", path_, " failed: ", *err, "; ", backlog_.size(),
                  " records wait, retried every ", durationText(kRetry)));
    return false;
  }
  if (std::exchange(failing_, false)) logLine(cat("[store] writing to ", path_, " works again"));
  return true;
}

Error CallStore::fileGone() const {
  struct stat open {
  }, named{};
  if (::fstat(file_.fd(), &open) != 0 || ::stat(path_.c_str(), &named) != 0 ||
      open.st_ino != named.st_ino || open.st_dev != named.st_dev)
    return "the file was removed or replaced";
  return std::nullopt;
}

Error CallStore::writeBatch() {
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
    upsert_.reset();
    if (err) return err;
  }
  return tx.commit();
}

Result<bool> CallStore::deleteEnded(std::int64_t cutoffNanos) {
  if (!delete_) {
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
  return {sqlite3_changes(file_.db.handle()) == kDeleteSlice, std::nullopt};
}

}  // namespace store
