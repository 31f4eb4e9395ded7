// The log's batching: lines kept while the loop is busy go out together, whole and in order, when
// the loop runs the flush it was handed; the stop writes what is left and ends the batching.
#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Standard error as a pipe for the life of the object, read without blocking.
class CapturedStderr {
 public:
  CapturedStderr() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // Room for the longest test text, which is written while nobody reads.
    EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    for (int fd : {saved_, fds_[0], fds_[1]}) ::close(fd);
  }
  // What was written since the last look.
  std::string take() {
    std::string out;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2]{-1, -1};
  int saved_ = -1;
};

TEST(Log, LinesOfOneTurnGoOutTogetherWhenTheLoopFlushes) {
  setLogSink(nullptr);
  std::vector<void (*)()> posted;
  CapturedStderr err;
  batchLogLines([&](void (*flush)()) { posted.push_back(flush); });

  logLine("[t] one");
  logLine("[t] two");
  logLine("[t] three");
  EXPECT_EQ(err.take(), "");
  ASSERT_EQ(posted.size(), 1u);  // one flush for the turn
  // The flush's first look cannot tell whether the loop has more to run: it waits one turn.
  posted[0]();
  EXPECT_EQ(err.take(), "");
  ASSERT_EQ(posted.size(), 2u);
  posted[1]();
  const std::string out = err.take();
  EXPECT_TRUE(std::regex_match(out, std::regex("(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                               "\\[t\\] (one|two|three)\\n){3}")))
      << out;
  EXPECT_LT(out.find("one"), out.find("two"));
  EXPECT_LT(out.find("two"), out.find("three"));

  // The next line asks for a flush again; a lot of text is written without waiting.
  logLine("[t] four");
  EXPECT_EQ(posted.size(), 3u);
  // A line that comes while the flush waits makes it wait again.
  posted[2]();
  logLine("[t] four and a half");
  posted.at(3)();
  EXPECT_EQ(err.take(), "");
  posted.at(4)();
  EXPECT_NE(err.take().find("[t] four\n"), std::string::npos);
  logLine("[t] four and three quarters");
  EXPECT_EQ(posted.size(), 6u);
  logLine(std::string(70'000, 'x'));
  const std::string big = err.take();
  EXPECT_NE(big.find("[t] four and three quarters\n"), std::string::npos);
  EXPECT_EQ(big.size(), 2 * 20 + 28 + 70'001);

  // The stop writes what is kept and ends the batching; the flush handed to the loop before
  // still stands for the lines since.
  logLine("[t] five");
  EXPECT_EQ(err.take(), "");
  flushLog(true);
  EXPECT_NE(err.take().find("[t] five\n"), std::string::npos);
  logLine("[t] six");
  EXPECT_NE(err.take().find("[t] six\n"), std::string::npos);
  EXPECT_EQ(posted.size(), 6u);
}

}  // namespace
