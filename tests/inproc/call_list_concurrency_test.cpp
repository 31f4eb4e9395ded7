// GET /calls lists made while another thread changes the records: each list's bytes form the
// array of every record.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "calls/call_list.hpp"
#include "calls/call_registry.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"
#include "support/test_env.hpp"

namespace {

TEST(CallListConcurrency, ListsStayWholeWhileRecordsChange) {
  constexpr int kRecords = 2000;
  testenv::LogCapture log;
  CallRegistry cm;
  std::vector<Call> records = testenv::endedRecords(kRecords);
  cm.restore(records);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Records from the end of the list, which the readers reach last, grow and shrink.
    for (int n = 0; !stop.load(); ++n) {
      cm.update(*cm.find(cat("call-", kRecords - 1 - n % 100)), [n](Call& c) {
        c.HangupCause =
            c.HangupCause == Call::kNoCause ? static_cast<std::int16_t>(n % 128) : Call::kNoCause;
        c.Error = StoredText(std::string(static_cast<std::size_t>(n % 7), 'e'));
      });
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto list = i % 2 ? cm.ListCallsJSON() : cm.ListCallsJSON(CallFilter{.limit = kRecords});
    std::string text, part;
    while (list->next(part)) {
      text += part;
      std::this_thread::yield();
    }
    ASSERT_TRUE(text.ends_with("]\n")) << "list " << i;
    auto parsed = json::parse(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_FALSE(parsed.err) << *parsed.err;
    ASSERT_TRUE(parsed.value.asArray());
    EXPECT_EQ(parsed.value.asArray()->size(), static_cast<std::size_t>(kRecords));
  }
  stop = true;
  writer.join();
}

}  // namespace
