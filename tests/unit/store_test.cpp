// The store on disk: the records' form, the file's schema and its checks, the write-behind
// queue, and the records read back and taken up by a new registry; retention by time given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "calls/call_manager.hpp"
#include "common/text.hpp"
#include "store/call_store.hpp"
#include "store/record.hpp"
#include "store/schema.hpp"
#include "support/memory_pbx.hpp"
#include "support/temp_dir.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using store::CallStore;

// A fixed instant in whole seconds, so the expected values do not hang on the wall clock and a
// nanosecond added to it shows up as exactly that.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// Everything a record holds, the flow's own members included, as one comparable text.
std::string everything(const Call& c) {
  // The public JSON comes first and the members the flow keeps for itself are added behind it, so
  // comparing two of these texts compares two records in one step and a failure prints both. A
  // member missing from both parts would go unchecked, so a new one has to be added here.
  std::string out;
  appendCallJSON(out, c);
  out += cat(" phone_cause=", c.PhoneCause, " ai_cause=", c.AICause, " rang=", int(c.Rang),
             " hangup_on_fail=", int(c.Transfer.HangupOnFail), " key=", c.IdempotencyKey,
             " digest=", c.RequestDigest);
  return out;
}

// Sets identifier, extension, agent and creation time and leaves the rest at the defaults of Call.
// The tests build their special cases on top of it, changing just what the case is about.
Call minimal(std::string_view id) {
  Call c;
  c.ID = StoredText(id);
  c.Extension = StoredText("1001");
  c.Agent = StoredText("vassist");
  c.CreatedAt = kT0;
  return c;
}

// A record with every member set, texts that need care included.
Call full(std::string_view id) {
  Call c = minimal(id);
  // A quote, a backslash, a two-byte character and the byte ff, which is not valid UTF-8: the
  // record must carry them unchanged.
  c.Extension = StoredText("10\"01\\é\xff");
  c.AutoAnswer = true;
  c.Status = CallStatus::Ended;
  c.PhoneChannelID = StoredText("1700000000.1");
  c.AIChannelID = StoredText("1700000000.2");
  c.BridgeID = StoredText("br-1");
  // Digits down to the nanosecond; a form that rounded times to micro- or milliseconds would not
  // read back equal.
  c.CreatedAt = kT0 + 123456789ns;
  // The length is given because the text has a zero byte inside: 8 characters, a newline, 8 more,
  // the zero and "nul" make 21. Without the length the string would end after 17.
  c.Error = StoredText(std::string("line one\nline two\0nul", 21));
  c.AnsweredAt = kT0 + 2s;
  c.EndedAt = kT0 + 90s + 1ns;
  c.Reason = EndReason::PhoneHangup;
  c.HangupCause = 16;
  c.PhoneCause = 16;
  c.AICause = 0;
  c.Rang = true;
  c.QueuedAt = kT0 + 1ns;
  c.StartedAt = kT0 + 1s;
  c.IdempotencyKey = StoredText("order-17");
  // The digest is raw bytes rather than text. It starts with a zero, so a form that relied on
  // terminated strings would read it back as empty.
  c.RequestDigest = StoredText(std::string("\0\xff\x01", 3));
  return c;
}

// Encodes each record, decodes the bytes and compares the two through everything(). The shapes
// differ in which members are set, so members left at their defaults have to come back as defaults
// too.
TEST(StoreRecord, EveryShapeReadsBackAsWritten) {
  Call failed = minimal("failed");
  failed.Status = CallStatus::Failed;
  failed.Error = StoredText("originate phone failed: 500");
  failed.EndedAt = kT0 + 1s;
  failed.Reason = EndReason::Failed;
  Call ringing = minimal("ringing");
  ringing.Status = CallStatus::Ringing;
  ringing.PhoneChannelID = StoredText("ch-1");
  ringing.Rang = true;
  Call transferring = minimal("transferring");
  transferring.Status = CallStatus::Transferring;
  transferring.Transfer.By = TransferBy::Client;
  transferring.Transfer.Target = StoredText("2001");
  transferring.Transfer.StartedAt = kT0 + 30s;
  transferring.Transfer.HangupOnFail = true;
  // Starts from full(), so the transfer's members are tried together with the ordinary ones and
  // not just on a nearly empty record.
  Call transferred = full("transferred");
  transferred.Status = CallStatus::Ended;
  transferred.Reason = EndReason::TransferFailed;
  transferred.Transfer.By = TransferBy::Agent;
  transferred.Transfer.Target = StoredText("Local/2001@default-00000001;1");
  transferred.Transfer.ChannelID = StoredText("1700000000.9");
  transferred.Transfer.StartedAt = kT0 + 40s;
  transferred.Transfer.AnsweredAt = kT0 + 41s;
  transferred.Transfer.Result = TransferResult::NoAnswer;
  Call queued = minimal("queued");
  queued.Status = CallStatus::Queued;
  queued.QueuedAt = kT0;
  // Copied from the queued call, so it keeps QueuedAt: a call that timed out in the queue has a
  // queue time and an end but was never started or answered.
  Call timedOut = queued;
  timedOut.Status = CallStatus::Failed;
  timedOut.Reason = EndReason::QueueTimeout;
  timedOut.EndedAt = kT0 + 10min;
  Call beforeEpoch = minimal("old");
  // Five seconds before the epoch is a negative count, so the form has to keep the sign of a time.
  beforeEpoch.CreatedAt = Clock::time_point(-5s);
  for (const Call& c : {minimal("minimal"), full("full"), failed, ringing, transferring,
                        transferred, queued, timedOut, beforeEpoch}) {
    std::string bytes;
    store::encodeRecord(bytes, c);
    auto back = store::decodeRecord(bytes);
    // Stops here on a refusal, because the next line reads through the result.
    ASSERT_TRUE(back) << c.ID;
    EXPECT_EQ(everything(*back), everything(c));
  }
}

// Damages a good record in several ways. Decoding may refuse the bytes or give back a record, but
// what it gives back has to be sound; bytes with a tag it does not know are no error.
TEST(StoreRecord, MalformedBytesAreRefusedAndUnknownTagsSkipped) {
  std::string bytes;
  store::encodeRecord(bytes, full("x"));
  // Tries each proper prefix but the empty one, which is checked by itself below. Both outcomes
  // are allowed for a cut; what is ruled out is a record with a wrong or missing identifier.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    // A cut between members gives a shorter record, never garbage.
    if (auto c = store::decodeRecord(bytes.substr(0, cut))) {
      EXPECT_EQ(c->ID, "x");
    }
  }
  EXPECT_FALSE(store::decodeRecord(""));                          // no identifier
  EXPECT_FALSE(store::decodeRecord(std::string("\x0a\x7f", 2)));  // status 63 is not known
  // A transfer's result or requester that this build does not know.
  EXPECT_TRUE(store::decodeRecord(std::string("\x03\x01x\x36\x0c\x2c\x04", 7)));
  // Both records carry the same identifier x as the accepted one above, so the refusal comes from
  // the value: 0e where 0c was accepted, and 06 where 04 was. The lengths are given explicitly, as
  // for the other byte strings here.
  EXPECT_FALSE(store::decodeRecord(std::string("\x03\x01x\x36\x0e", 5)));
  EXPECT_FALSE(store::decodeRecord(std::string("\x03\x01x\x2c\x06", 5)));
  // A number where a text belongs.
  EXPECT_FALSE(store::decodeRecord(std::string("\x02\x02", 2)));
  // A member a later build added (tag 100, a number and a text) is passed over.
  std::string later = bytes + "\xc8\x01\x04" + "\xc9\x01\x02hi";
  // In the added bytes, c8 01 is 200 in groups of seven bits, low group first: tag 100 times 2,
  // plus 0 for a number. c9 01 is 201, the same tag plus 1 for a text, and 02 is the length of
  // "hi". The kind bit is what lets a reader step over a tag it does not know.
  auto c = store::decodeRecord(later);
  ASSERT_TRUE(c);
  EXPECT_EQ(everything(*c), everything(full("x")));
}

// Gives each test a database path in a temporary directory and the means to look at the file from
// both sides: through CallStore, and as plain bytes or raw SQL. A store holds its file for itself
// while it lives, so a test has to let go of one before opening the next.
class StoreOnDisk : public testenv::InTempDir {
  // Public, so that the cases of a table can use it.
 public:
  std::string path() const { return (dir_ / "calls.db").string(); }
  // Reads in binary so that the comparison is exact. A file that cannot be opened gives an empty
  // string, not a failure.
  std::string bytesOf(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs sql on a file of its own, as another program would.
  void sqlite(const std::string& p, const std::string& sql) {
    // The connection is closed before returning, so the file is free for the CallStore that is
    // opened next. An open that fails ends this helper but not the test that called it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    // SQLite allocated the message, so SQLite's own function must free it; null, when there was no
    // error, is allowed.
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  std::unique_ptr<CallStore> open() {
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The error text is read just when the check fails, so there is one to read.
    auto s = CallStore::open(path());
    EXPECT_FALSE(s.err) << *s.err;
    return std::move(s.value);
  }
  // Keyed by identifier, so tests can compare whole contents without depending on the order in
  // which load() returns the records.
  std::map<std::string, std::string> loaded(CallStore& s) {
    auto records = s.load();
    EXPECT_FALSE(records.err);
    std::map<std::string, std::string> out;
    for (const Call& c : records.value) out[std::string(c.ID.view())] = everything(c);
    return out;
  }
};

TEST_F(StoreOnDisk, ChangesAreWrittenAsTheirLatestAndReadBackAfterReopening) {
  Call c = minimal("a");
  {
    auto s = open();
    // Three changes of one record before any batch: the single writePending() below has to take
    // them all and leave nothing waiting.
    for (CallStatus st : {CallStatus::Initiating, CallStatus::Ringing, CallStatus::Bridged}) {
      c.Status = st;
      s->callChanged({c, true, kT0});
    }
    s->callChanged({full("b"), true, kT0});
    EXPECT_TRUE(s->writePending());
    EXPECT_EQ(s->backlog(), 0u);
    // Written again with a later change: the file keeps the latest.
    c.Status = CallStatus::Ended;
    // No writePending() follows this change, so it reaches the file only if stop() writes what is
    // still queued.
    c.EndedAt = kT0 + 5s;
    c.Reason = EndReason::ClientHangup;
    s->callChanged({c, true, kT0});
    // What the stop writes.
    s->stop();
  }
  // The first store went out of scope with the block above; while it lived, this open would have
  // been refused.
  auto s = open();
  EXPECT_EQ(loaded(*s), (std::map<std::string, std::string>{{"a", everything(c)},
                                                            {"b", everything(full("b"))}}));
  // The mask leaves the permission bits, and 0600 is read and write for the owner alone. The -wal
  // file holds record contents too, so it needs the same mode. It is looked at while the store is
  // open, since SQLite removes it when the last connection closes.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The status callbacks not yet delivered: each written with its identifier and body, read back in
// the order queued; a finished one is deleted, and one finished before its batch never written.
TEST_F(StoreOnDisk, UndeliveredMessagesAreReadBackInOrderAndFinishedOnesDeleted) {
  // The body is left empty here; what comes back from the file is compared below with the body
  // that notify::messageBody makes from the change.
  auto message = [](std::string id, const Call& c, std::chrono::system_clock::time_point at) {
    return notify::Message{std::move(id), {c, true, at}, {}};
  };
  const Call a = full("a"), b = minimal("b");
  const std::vector<notify::Message> queued = {message("msg_1", a, kT0), message("msg_2", b, kT0),
                                               message("msg_3", a, kT0 + 1s),
                                               message("msg_4", b, kT0 + 2s)};
  {
    auto s = open();
    // msg_1 and msg_2 carry the same time, so time alone would not tell their order.
    for (int i : {0, 1, 2}) s->messageQueued(queued[i]);
    s->messageFinished("msg_2");  // within the batch that would write it
    ASSERT_TRUE(s->writePending());
    // This one has a row in the file by now, so finishing it means a deletion. That deletion and
    // msg_4 are both left for stop() to write.
    s->messageFinished("msg_1");  // written already
    s->messageQueued(queued[3]);
    s->stop();
  }
  auto s = open();
  auto read = s->loadMessages();
  ASSERT_FALSE(read.err) << *read.err;
  ASSERT_EQ(read.value.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Of the four, msg_1 and msg_2 are finished, so row 0 must be queued[2], msg_3, and row 1
    // queued[3], msg_4.
    const notify::Message& want = queued[i + 2];
    const notify::Message& got = read.value[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.change.record.ID, want.change.record.ID);
    EXPECT_EQ(got.change.at, want.change.at);
    EXPECT_EQ(got.body, notify::messageBody(want.change));
  }
  // Finished after a restart: gone from the file too.
  s->messageFinished("msg_3");
  ASSERT_TRUE(s->writePending());
  read = s->loadMessages();
  ASSERT_EQ(read.value.size(), 1u);
  EXPECT_EQ(read.value[0].id, "msg_4");
}

TEST_F(StoreOnDisk, TheWriterThreadWritesWithoutBeingAsked) {
  auto s = open();
  // From here the thread does the writing; the test does not call writePending() at all.
  s->start();
  s->callChanged({full("a"), true, kT0});
  EXPECT_TRUE(testenv::waitFor([&] {
    // Opens a plain Database, because a second CallStore on the path would be refused while s
    // holds it. Each poll uses a new connection, and a failed prepare or a count other than 1 just
    // means polling again.
    auto other = store::Database::open(path());
    auto n = other.value.prepare("SELECT count(*) FROM calls");
    return !n.err && n.value.step().value && n.value.integer(0) == 1;
  }));
}

// Files of each earlier schema are brought up to this one and keep their records; the end time
// that the first schema lacked is read out of the records.
TEST_F(StoreOnDisk, FilesOfEarlierSchemasAreMigratedAndKeepTheirRecords) {
  Call ended = full("ended");
  Call live = minimal("live");
  live.Status = CallStatus::Bridged;
  for (int from : {1, 2}) {
    // The second pass needs a fresh file. The -wal goes as well, since SQLite could take a
    // leftover one for part of the new database.
    std::filesystem::remove(path());
    std::filesystem::remove(path() + "-wal");
    {
      std::string sql = std::string(from == 1 ? store::kSchemaV1 : store::kSchemaV2) +
                        cat("PRAGMA application_id = ", store::kApplicationID,
                            "; PRAGMA user_version = ", from, ";");
      sqlite(path(), sql);
      store::Database db = store::Database::open(path()).value;
      // The first schema has three columns: identifier, creation time and the encoded record. The
      // second adds the end time as a fourth. Statement and connection are closed at the end of
      // this block, before the store opens the file.
      auto insert = db.prepare(from == 1 ? "INSERT INTO calls VALUES (?1, ?2, ?3)"
                                         : "INSERT INTO calls VALUES (?1, ?2, ?3, ?4)")
                        .value;
      for (const Call& c : {ended, live}) {
        std::string bytes;
        store::encodeRecord(bytes, c);
        insert.bind(1, c.ID.view());
        insert.bind(2, store::toNanos(c.CreatedAt));
        insert.bindBlob(3, bytes);
        // A call that is not over gets 0 in the end column, whatever its record says.
        if (from == 2) insert.bind(4, over(c.Status) ? store::toNanos(c.EndedAt) : 0);
        ASSERT_FALSE(insert.run());
        // The statement is run once for each record, and has to be reset before it can be bound
        // and run again.
        insert.reset();
      }
    }
    auto s = open();
    EXPECT_EQ(loaded(*s), (std::map<std::string, std::string>{{"ended", everything(ended)},
                                                              {"live", everything(live)}}))
        << from;
    // Reads the version through a separate connection, so it is the file's own state that is
    // checked and not what the store remembers.
    store::Database db = store::Database::open(path()).value;
    auto version = db.prepare("PRAGMA user_version").value;
    ASSERT_TRUE(version.step().value);
    EXPECT_EQ(version.integer(0), store::kSchemaVersion) << from;
    // The messages' table is there, empty, and takes messages.
    s->messageQueued({"msg_1", {live, true, kT0}, {}});
    ASSERT_TRUE(s->writePending()) << from;
    auto messages = s->loadMessages();
    ASSERT_FALSE(messages.err) << from;
    EXPECT_EQ(messages.value.size(), 1u) << from;
    // The end time is what the retention sweep goes by.
    s->removedEndedBefore(ended.EndedAt + 1ns);
    ASSERT_TRUE(s->writePending());
    EXPECT_EQ(loaded(*s).count("ended"), 0u) << from;
    EXPECT_EQ(loaded(*s).count("live"), 1u) << from;
  }
}

// Each case makes a file that must not be opened, then checks the reason given and that the
// refusal left no trace.
TEST_F(StoreOnDisk, FilesThatAreNotThisServicesOrTooNewAreRefusedAndLeftAsTheyWere) {
  struct Case {
    std::string name, reason;
    std::function<void(StoreOnDisk&)> make;
  };
  const std::vector<Case> cases = {
      {"text", "file is not a database",
       [](StoreOnDisk& f) { std::ofstream(f.path()) << "ARI_USER=x\nnot a database at all\n"; }},
      {"another program's", "not a database of this service",
       [](StoreOnDisk& f) { f.sqlite(f.path(), "CREATE TABLE notes (t TEXT);"); }},
      {"newer",
       cat("its schema ", store::kSchemaVersion + 1, " is newer than this build's (",
           store::kSchemaVersion, ")"),
       [](StoreOnDisk& f) {
         // The tables are those of the first schema and the application id is right, so the
         // version number alone is the ground for refusing.
         f.sqlite(f.path(), std::string(store::kSchemaV1) +
                                cat("PRAGMA application_id = ", store::kApplicationID,
                                    "; PRAGMA user_version = ", store::kSchemaVersion + 1, ";"));
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path());
    c.make(*this);
    // Taken after the file is made and before it is opened: the comparison below fails if opening
    // writes anything, even a changed journal mode in the header, before its checks are done.
    const std::string before = bytesOf(path());
    auto s = CallStore::open(path());
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_EQ(*s.err, c.reason) << c.name;
    EXPECT_EQ(bytesOf(path()), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path() + "-wal")) << c.name;
  }
}

// The sweep deletes one slice a batch, so writes are never held up by a long deletion; calls not
// over and calls that ended at or after the cutoff stay.
TEST_F(StoreOnDisk, RetentionDeletesASliceABatchAndKeepsWhatIsLiveOrRecent) {
  auto s = open();
  // One more than a batch deletes, so the sweep needs exactly two batches.
  const std::size_t old = CallStore::kDeleteSlice + 1;
  for (std::size_t i = 0; i < old; ++i) {
    Call c = full(cat("old-", i));
    c.EndedAt = kT0;
    s->callChanged({c, true, kT0});
  }
  Call recent = full("recent");
  // Ends exactly at the cutoff used below, so it is the edge case that must stay.
  recent.EndedAt = kT0 + 1min;
  Call live = minimal("live");
  live.Status = CallStatus::Bridged;
  live.EndedAt = kT0;  // not over: its end time means nothing
  s->callChanged({recent, true, kT0});
  s->callChanged({live, true, kT0});
  ASSERT_TRUE(s->writePending());
  // Asked for once; the later batches go on with the same cutoff until nothing is left under it.
  s->removedEndedBefore(kT0 + 1min);
  ASSERT_TRUE(s->writePending());
  // The first batch deleted a full slice, leaving one old call plus "recent" and "live": 3. The
  // next batch takes that last one, which leaves 2.
  EXPECT_EQ(loaded(*s).size(), 3u);
  ASSERT_TRUE(s->writePending());
  auto left = loaded(*s);
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(left.count("recent") + left.count("live"), 2u);
  // Nothing is left to delete.
  ASSERT_TRUE(s->writePending());
  EXPECT_EQ(loaded(*s).size(), 2u);
}

TEST_F(StoreOnDisk, ASecondOpenerIsRefusedWhileTheFirstHoldsTheFile) {
  auto first = open();
  auto second = CallStore::open(path());
  ASSERT_TRUE(second.err);
  EXPECT_EQ(*second.err, "in use by another process");
  // Destroying the store is what releases the file; the same path then opens.
  first.reset();
  EXPECT_FALSE(CallStore::open(path()).err);
}

TEST_F(StoreOnDisk, AFailedWriteKeepsOneEntryPerRecordAndIsRetriedWithOneLogLine) {
  testenv::LogCapture log;
  auto s = open();
  // The open connection follows the renamed file, so writes could still succeed there and be
  // missing from the path. The store has to notice that its path no longer leads to the file and
  // count that as a failed write.
  std::filesystem::rename(path(), path() + ".moved");
  Call c = minimal("a");
  for (int i = 0; i < 3; ++i) {
    c.Status = static_cast<CallStatus>(i);
    s->callChanged({c, true, kT0});
    s->callChanged({minimal("b"), true, kT0});
    EXPECT_FALSE(s->writePending());
  }
  // Six changes went in, three for each of two records. Waiting changes are kept by record, so a
  // long outage does not make the backlog grow with the number of changes.
  EXPECT_EQ(s->backlog(), 2u);
  auto lines = log.lines();
  // Three writes failed but one line was logged; the next line comes when writing works again.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], cat("[store] writing to ", path(),
                          " failed: the file was removed or replaced; 2 records wait, retried "
                          "every 1s"));
  std::filesystem::rename(path() + ".moved", path());
  EXPECT_TRUE(s->writePending());
  EXPECT_EQ(s->backlog(), 0u);
  EXPECT_EQ(log.lines().back(), cat("[store] writing to ", path(), " works again"));
  // c still has the status of the last round, so the file must hold that one and not the first
  // that failed.
  EXPECT_EQ(loaded(*s)["a"], everything(c));
}

// A registry that took records up after a restart, against a PBX in memory.
class Restored : public ::testing::Test {
 protected:
  // The order of these members matters: the PBX and the manager are built with this context's
  // executor, and the manager is given the registry and the PBX. Being declared last, it is also
  // destroyed first.
  boost::asio::io_context ioc;
  testenv::LogCapture log;
  std::shared_ptr<testenv::MemoryPBX> pbx =
      std::make_shared<testenv::MemoryPBX>(ioc.get_executor());
  CallRegistry registry;
  CallManager cm{testenv::testConfig(), registry, pbx, ioc.get_executor()};

  void step(boost::asio::awaitable<void> op) {
    // An exception that ends the coroutine arrives here as a pointer; without the rethrow it would
    // be dropped and the test would go on as if the step had worked.
    boost::asio::co_spawn(ioc, std::move(op), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    testenv::settle(ioc);
  }
  static Call bridged(std::string_view id, std::string_view phone, std::string_view ai,
                      std::string_view bridge) {
    Call c = minimal(id);
    c.Status = CallStatus::Bridged;
    c.PhoneChannelID = StoredText(phone);
    c.AIChannelID = StoredText(ai);
    c.BridgeID = StoredText(bridge);
    c.AnsweredAt = kT0 + 1s;
    return c;
  }
  // The phone leg's name is made from the identifier, "p-e0" for "e0", so a test can ask whether
  // the leg's index entry went with the record.
  static Call endedAt(std::string_view id, Clock::time_point at) {
    Call c = minimal(id);
    c.Status = CallStatus::Ended;
    c.PhoneChannelID = StoredText(cat("p-", id));
    c.EndedAt = at;
    c.Reason = EndReason::PhoneHangup;
    return c;
  }
  std::string status(std::string_view id) {
    return std::string(statusText(cm.registry().GetCall(id).value().Status));
  }
};

TEST_F(Restored, LegsThePBXStillHoldsGoOnAndTheirEventsEndTheCallBridgeAndAll) {
  cm.restore({bridged("kept", "p1", "a1", "b1"), bridged("lost", "p2", "a2", "b2")});
  // Just the phone leg of the second call is missing; its other leg is not listed as gone, yet the
  // call has to end as lost.
  pbx->gone = {"p2"};
  step(cm.Resynchronise());
  EXPECT_EQ(status("kept"), "bridged");
  const Call lost = cm.registry().GetCall("lost").value();
  EXPECT_EQ(statusText(lost.Status), "ended");
  EXPECT_EQ(lost.Reason, EndReason::Lost);
  // Leaves out what Resynchronise() asked the PBX, so the check below sees just what the event
  // caused.
  const std::size_t mark = pbx->requests.size();
  step(cm.HandleEvent(ARIEvent{"ChannelDestroyed", "p1", "PJSIP/x", "Up"}));
  const Call kept = cm.registry().GetCall("kept").value();
  EXPECT_EQ(kept.Reason, EndReason::PhoneHangup);
  // The phone is already gone, so the clean-up is the other leg and then the bridge. Both names
  // come from the restored record, which is why the record has to keep them.
  EXPECT_EQ(pbx->since(mark), (std::vector<std::string>{"hangupChannel a1", "destroyBridge b1"}));
}

TEST_F(Restored, ARingingCallWhosePhoneAnswersAfterTheRestartIsBridged) {
  Call ringing = minimal("ringing");
  ringing.Status = CallStatus::Ringing;
  ringing.PhoneChannelID = StoredText("p1");
  cm.restore({ringing});
  step(cm.Resynchronise());
  step(cm.HandleEvent(ARIEvent{"StasisStart", "p1", "PJSIP/1001", "Up"}));
  // The second leg's name is chosen during the step above, so it is read from the record; the
  // event that answers for it must carry the same name.
  const std::string ai = std::string(cm.registry().GetCall("ringing").value().AIChannelID.view());
  ASSERT_FALSE(ai.empty());
  step(cm.HandleEvent(ARIEvent{"StasisStart", ai, "PJSIP/x", "Up"}));
  EXPECT_EQ(status("ringing"), "bridged");
  // The whole exchange in order: the check of the restored leg, then the bridge with the phone in
  // it, and only then the second leg. The phone is not originated again.
  EXPECT_EQ(pbx->requests, (std::vector<std::string>{
                               "channelExists p1", "createBridge", "addChannelToBridge br-1 p1",
                               "originate "
                               "PJSIP/elab-endpoint/sip:vassist@voice-agent.local;transport=tcp",
                               "addChannelToBridge br-1 " + ai}));
}

TEST_F(Restored, ACallWithoutALegEndsLostAndTheListenersAreTold) {
  struct Changes : CallListener {
    std::vector<CallChange> seen;
    void callChanged(const CallChange& c) override { seen.push_back(c); }
  } changes;
  // Added before restore(), because the change it waits for is made within that call.
  cm.registry().addListener(&changes);
  cm.restore({minimal("originating"), endedAt("old", kT0)});
  const Call c = cm.registry().GetCall("originating").value();
  EXPECT_EQ(statusText(c.Status), "ended");
  EXPECT_EQ(c.Reason, EndReason::Lost);
  // One change, for the call that restore() ended. The call that was over already is taken up
  // without being announced, though the count below includes both.
  ASSERT_EQ(changes.seen.size(), 1u);
  EXPECT_EQ(changes.seen[0].record.ID, "originating");
  EXPECT_EQ(cm.registry().CountByStatus()[static_cast<std::size_t>(CallStatus::Ended)], 2u);
}

TEST_F(Restored, RetentionRemovesWhatEndedBeforeTheCutoffInSlicesAndNothingLive) {
  std::vector<Call> records;
  for (int i = 0; i < 10; ++i)
    records.push_back(endedAt(cat("e", i), kT0 + std::chrono::minutes(i)));
  records.push_back(bridged("live", "p-live", "a-live", "b-live"));
  // Read back in no particular order.
  std::reverse(records.begin(), records.end());
  cm.restore(records);
  // Up to, not including, the cutoff; at most three at a time.
  EXPECT_EQ(cm.registry().removeEndedBefore(kT0 + 5min, 3), 3u);
  EXPECT_FALSE(cm.registry().GetCall("e2"));
  EXPECT_TRUE(cm.registry().GetCall("e3"));
  EXPECT_EQ(cm.registry().removeEndedBefore(kT0 + 5min, 3), 2u);
  EXPECT_EQ(cm.registry().removeEndedBefore(kT0 + 5min, 3), 0u);
  EXPECT_TRUE(cm.registry().GetCall("e5"));
  // Removing a record must also take its leg out of the index, or a later lookup would reach a
  // record that is gone.
  EXPECT_EQ(registry.findByChannel("p-e0"), nullptr);
  EXPECT_EQ(cm.registry().CountByStatus()[static_cast<std::size_t>(CallStatus::Ended)], 5u);
  // Far in the future: every ended record goes, the live one stays and is still found by leg.
  EXPECT_EQ(cm.registry().removeEndedBefore(kT0 + 24h * 365, 100), 5u);
  EXPECT_EQ(cm.registry().ListCalls().size(), 1u);
  EXPECT_EQ(registry.findByChannel("a-live"), registry.find("live"));
  // A call that ends now is swept once its end is past the cutoff, not before.
  step(cm.HandleEvent(ARIEvent{"ChannelDestroyed", "p-live", "PJSIP/x", "Up"}));
  // The end is stamped while the event is handled, so the cutoffs are taken from the record and
  // not from kT0.
  const auto endedAtNow = cm.registry().GetCall("live").value().EndedAt;
  EXPECT_EQ(cm.registry().removeEndedBefore(endedAtNow, 100), 0u);
  EXPECT_EQ(cm.registry().removeEndedBefore(endedAtNow + 1ns, 100), 1u);
  // With the last call swept, no leg may be left in the index.
  EXPECT_EQ(registry.indexed(), 0u);
}

TEST_F(Restored, PlainListsAreOldestFirstFilteredOnesNewestFirstWithTheirLimit) {
  std::vector<Call> records;
  for (int i = 0; i < 6; ++i) {
    // Even numbers are bridged and odd ones ended, while each pair shares a creation second; so
    // filters by status and by time cut the six in different ways.
    Call c = i % 2 ? endedAt(cat("c", i), kT0) : bridged(cat("c", i), cat("p", i), "", "");
    c.CreatedAt = kT0 + std::chrono::seconds(i / 2);  // c0,c1 | c2,c3 | c4,c5
    records.push_back(c);
  }
  std::reverse(records.begin(), records.end());
  cm.restore(records);
  auto ids = [&](CallFilter f) {
    std::vector<std::string> out;
    for (const Call& c : cm.registry().ListCalls(f)) out.emplace_back(c.ID.view());
    return out;
  };
  using V = std::vector<std::string>;
  // The newest second comes first, but within a second c4 stands before c5, although the records
  // were taken up in the reverse order.
  EXPECT_EQ(ids({}), (V{"c4", "c5", "c2", "c3", "c0", "c1"}));
  // The plain list: oldest first, whatever order the records were taken up in.
  V plain;
  for (const Call& c : cm.registry().ListCalls()) plain.emplace_back(c.ID.view());
  EXPECT_EQ(plain, (V{"c0", "c1", "c2", "c3", "c4", "c5"}));
  EXPECT_EQ(ids({.limit = 3}), (V{"c4", "c5", "c2"}));
  // The filter takes a set of statuses as bits, one bit at the position of each status value.
  EXPECT_EQ(ids({.statuses = 1u << unsigned(CallStatus::Ended)}), (V{"c5", "c3", "c1"}));
  // The bound is included: c2 and c3 were created exactly at kT0 + 1s and are listed.
  EXPECT_EQ(ids({.since = kT0 + 1s}), (V{"c4", "c5", "c2", "c3"}));
  // Bridged leaves c4, c2 and c0, the time drops c0, and the limit keeps the newest of the two.
  EXPECT_EQ(ids({.statuses = 1u << unsigned(CallStatus::Bridged), .since = kT0 + 1s, .limit = 1}),
            (V{"c4"}));
}

}  // namespace
