#include "calls/call_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "calls/call_registry.hpp"
#include "common/text.hpp"
#include "support/test_env.hpp"

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// A registry of ended calls whose lists span several slices.
class CallListTest : public ::testing::Test {
 protected:
  static constexpr int kRecords = 3000;

  void SetUp() override {
    std::vector<Call> records;
    for (int i = 0; i < kRecords; ++i) {
      Call c;
      c.ID = StoredText(cat("call-", (i * 7919) % kRecords));
      c.Extension = StoredText("1001");
      c.Agent = StoredText("vassist");
      c.Status = CallStatus::Ended;
      c.PhoneChannelID = StoredText(cat("p-", i));
      // Pairs share a creation time, so the identifier decides their order.
      c.CreatedAt = kT0 + std::chrono::seconds(i / 2);
      c.EndedAt = c.CreatedAt + 1min;
      c.Reason = EndReason::PhoneHangup;
      // Now and then a long text that needs escapes, whose longest form is more than what is
      // left of a part's memory.
      if (i % 97 == 0) c.Error = StoredText(cat("\"<x>\"\n\xff", std::string(3000 + i, 'e')));
      records.push_back(c);
    }
    cm.restore(records);
  }

  // The text made at once from copies of the records, as GET /calls used to make it.
  static std::string whole(const std::vector<Call>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      appendCallJSON(out, list[i]);
    }
    return out + "]\n";
  }

  // Reads the rest of list; parts counts the parts it came in.
  static std::string rest(CallList& list, int& parts) {
    std::string out, part;
    while (list.next(part)) {
      out += part;
      ++parts;
    }
    return out;
  }

  testenv::LogCapture log;
  CallRegistry cm;
};

// A long list comes in several parts and is never counted beforehand; a short one is made whole
// and knows its length.
TEST_F(CallListTest, ListsGiveTheBytesOfTheWholeText) {
  const CallFilter newest{.limit = 2500}, few{.limit = 10};
  struct Case {
    const char* name;
    std::unique_ptr<CallList> list;
    std::vector<Call> copies;
    bool whole;
  } cases[] = {
      {"plain", cm.ListCallsJSON(), cm.ListCalls(), false},
      {"newest first", cm.ListCallsJSON(newest), cm.ListCalls(newest), false},
      {"ten newest", cm.ListCallsJSON(few), cm.ListCalls(few), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = whole(c.copies);
    int parts = 0;
    EXPECT_EQ(rest(*c.list, parts), expected);
    if (c.whole) {
      EXPECT_EQ(c.list->size(), expected.size());
      EXPECT_EQ(parts, 1);
    } else {
      ASSERT_GT(expected.size(), CallList::kWhole + CallList::kSlice);
      EXPECT_EQ(c.list->size(), std::nullopt);
      EXPECT_GT(parts, 2);
    }
  }
}

// A record changed or removed while a list is being written: the list goes on with the records as
// they were when it was taken.
TEST_F(CallListTest, ChangesWhileAListIsWrittenDoNotReachIt) {
  const std::vector<Call> before = cm.ListCalls();
  const std::string expected = whole(before);
  auto list = cm.ListCallsJSON();
  std::string first;
  ASSERT_TRUE(list->next(first));
  ASSERT_LT(first.size(), expected.size());
  cm.update(*cm.find(before.back().ID.view()), [](Call& last) {
    last.HangupCause = 16;
    last.Error = StoredText("a longer record than before");
  });
  int parts = 0;
  const std::string changed = whole(cm.ListCalls());
  EXPECT_NE(changed, expected);
  auto after = cm.ListCallsJSON();
  EXPECT_EQ(rest(*after, parts), changed);
  // Every record goes, those not yet written too.
  EXPECT_EQ(cm.removeEndedBefore(kT0 + 24h, kRecords), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(first + rest(*list, parts), expected);
}

// The list of all records stays oldest first (by creation time, then identifier) however the
// records came: out of order, at the same time, replaced under their identifier by a record of
// another time, and removed a few at a time by the retention.
TEST(CallListOrder, AllRecordsStayOldestFirstThroughArrivalsReplacementsAndRemovals) {
  testenv::LogCapture log;
  CallRegistry cm;
  std::map<std::string, Clock::time_point> made;  // what the registry should hold
  auto make = [&](const std::string& id, Clock::time_point at) {
    Call c;
    c.ID = StoredText(id);
    c.Status = CallStatus::Ringing;
    c.CreatedAt = at;
    cm.create(c);
    made[id] = at;
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<std::pair<Clock::time_point, std::string>> want;
    for (const auto& [id, at] : made) want.emplace_back(at, id);
    std::sort(want.begin(), want.end());
    std::string expected = "[";
    std::vector<std::string> got;
    for (const Call& c : cm.ListCalls()) {
      got.emplace_back(c.ID.view());
      if (expected.size() > 1) expected.push_back(',');
      appendCallJSON(expected, c);
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i].second) << i;
    int parts = 0;
    auto list = cm.ListCallsJSON();
    std::string text, part;
    while (list->next(part)) text += part, ++parts;
    EXPECT_EQ(text, expected + "]\n");
  };

  // Times out of order, many shared by several records.
  for (int i = 0; i < 600; ++i)
    make(cat("r", (i * 7919) % 600), kT0 + std::chrono::seconds((i * 37) % 200));
  check("arrivals");
  // Replaced by records made earlier and later than any other.
  for (int i = 0; i < 600; i += 50)
    make(cat("r", i), kT0 + std::chrono::seconds(i % 100 ? -i : 1000 + i));
  check("replacements");
  // A third end; the retention takes them a few at a time, from among the others.
  for (int i = 0; i < 600; i += 3)
    cm.update(*cm.find(cat("r", i)), [&](Call& c) {
      finish(c, CallStatus::Ended, EndReason::PhoneHangup, 16, kT0 + std::chrono::seconds(i));
    });
  for (int round = 0; round < 4; ++round) {
    const std::size_t gone = cm.removeEndedBefore(kT0 + 24h, 30);
    ASSERT_EQ(gone, 30u);
    for (auto it = made.begin(); it != made.end();)
      it = cm.find(it->first) ? std::next(it) : made.erase(it);
    check("removals");
    make(cat("late", round), kT0 + std::chrono::seconds(100));  // between the others
    check("arrival after removals");
  }
  EXPECT_EQ(cm.removeEndedBefore(kT0 + 24h, 1000), 200u - 120u);
  for (auto it = made.begin(); it != made.end();)
    it = cm.find(it->first) ? std::next(it) : made.erase(it);
  check("all ended removed");
}

}  // namespace
