// The simulated phones on real timers, acting on a switchboard that records what they do.
#include <gtest/gtest.h>

#include <mutex>

#include "sim/phones.hpp"
#include "support/io_runner.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using sim::Millis;
using K = sim::PhoneBehaviour::Kind;

class RecordingSwitchboard : public sim::Switchboard {
 public:
  bool ringing(const std::string& id) override { return note(id, "ringing"); }
  bool answered(const std::string& id) override { return note(id, "answered"); }
  bool hungUp(const std::string& id, int cause) override {
    return note(id, "hungUp " + std::to_string(cause));
  }
  Transfer transfer(const std::string& id, const std::string& exten) override {
    if (!note(id, "transfer " + exten)) return Transfer::gone;
    return exten == "none" ? Transfer::refused : Transfer::done;
  }
  // The steps done to a channel so far.
  std::vector<std::string> steps(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [ch, step] : steps_)
      if (ch == id) out.push_back(step);
    return out;
  }
  // From now on the channel counts as gone.
  void drop(const std::string& id) {
    std::lock_guard lock(mu_);
    gone_.push_back(id);
  }

 private:
  bool note(const std::string& id, std::string step) {
    std::lock_guard lock(mu_);
    if (std::find(gone_.begin(), gone_.end(), id) != gone_.end()) return false;
    steps_.emplace_back(id, std::move(step));
    return true;
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> steps_;
  std::vector<std::string> gone_;
};

class SimPhones : public ::testing::Test {
 protected:
  RecordingSwitchboard board;
  testenv::LogCapture log;
  testenv::IoRunner io;
  sim::Phones phones{io.executor(), board};

  bool stepsBecome(const std::string& id, std::vector<std::string> want) {
    return testenv::waitFor([&] { return board.steps(id) == want; });
  }
};

TEST_F(SimPhones, EachBehaviourPlaysItsStepsThenTheLineIsFreed) {
  struct Case {
    sim::PhoneBehaviour b;
    Millis ringTimeout;
    std::vector<std::string> steps;
    std::vector<std::string> log;
  } cases[] = {
      {{K::answer, 30ms, 40ms},
       30s,
       {"ringing", "answered", "hungUp 16"},
       {"[sim] P/c0 rings", "[sim] P/c0 answers", "[sim] P/c0 hangs up"}},
      {{K::answer, 0ms, {}}, 30s, {"answered"}, {"[sim] P/c1 answers"}},
      {{K::busy, 0ms, {}}, 30s, {"hungUp 17"}, {"[sim] P/c2 is busy"}},
      {{K::busy, 20ms, {}}, 30s, {"hungUp 17"}, {"[sim] P/c3 is busy"}},
      {{K::noAnswer, 0ms, {}},
       50ms,
       {"ringing", "hungUp 19"},
       {"[sim] P/c4 rings", "[sim] P/c4 gave up: no answer within 50ms"}},
      // The agent hands itself on and hangs up a moment later; a refused transfer leaves it be;
      // of a transfer and a hang-up the earlier one counts.
      {{K::answer, 0ms, {}, 20ms, "2001"},
       30s,
       {"answered", "transfer 2001", "hungUp 16"},
       {"[sim] P/c5 answers", "[sim] P/c5 transfers to 2001",
        "[sim] P/c5 hangs up after its transfer"}},
      {{K::answer, 0ms, {}, 20ms, "none"},
       30s,
       {"answered", "transfer none"},
       {"[sim] P/c6 answers", "[sim] P/c6 transfers to none",
        "[sim] P/c6 stays: its transfer was refused"}},
      {{K::answer, 0ms, 20ms, 10s, "2001"},
       30s,
       {"answered", "hungUp 16"},
       {"[sim] P/c7 answers", "[sim] P/c7 hangs up"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "c" + std::to_string(i);
    phones.dial(id, "P/" + id, cases[i].b, cases[i].ringTimeout);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "c" + std::to_string(i);
    EXPECT_TRUE(stepsBecome(id, cases[i].steps)) << id;
    std::vector<std::string> lines;
    for (const auto& l : log.lines())
      if (l.starts_with("[sim] P/" + id + " ")) lines.push_back(l);
    EXPECT_EQ(lines, cases[i].log) << id;
  }
  EXPECT_TRUE(testenv::waitFor([&] { return phones.active() == 0; }));
}

TEST_F(SimPhones, AtOnceAnAnswerOrRefusalIsDoneInsideTheDial) {
  // What follows an answer (a hang-up) is still left to the executor.
  phones.dial("a", "P/a", {K::answer, 0ms, 30ms}, 30s, true);
  EXPECT_EQ(board.steps("a"), std::vector<std::string>{"answered"});
  phones.dial("b", "P/b", {K::busy, 0ms, {}}, 30s, true);
  EXPECT_EQ(board.steps("b"), std::vector<std::string>{"hungUp 17"});
  EXPECT_TRUE(stepsBecome("a", {"answered", "hungUp 16"}));

  // Gone before it could answer: no step, and no phone is left playing.
  board.drop("c");
  phones.dial("c", "P/c", {K::answer, 0ms, 20ms}, 30s, true);
  EXPECT_TRUE(board.steps("c").empty());
  EXPECT_TRUE(log.contains("[sim] P/c finds its channel gone"));
  EXPECT_TRUE(testenv::waitFor([&] { return phones.active() == 0; }));
}

TEST_F(SimPhones, AGoneChannelStopsItsPhone) {
  // Hung up through the REST interface while ringing: the phone never answers. Once a second
  // phone that rings longer has answered, the first one's ring time has surely passed.
  phones.dial("a", "P/a", {K::answer, 100ms, {}}, 30s);
  ASSERT_TRUE(stepsBecome("a", {"ringing"}));
  phones.gone("a");
  phones.dial("marker", "P/m", {K::answer, 300ms, {}}, 30s);
  ASSERT_TRUE(stepsBecome("marker", {"ringing", "answered"}));
  EXPECT_EQ(board.steps("a"), std::vector<std::string>{"ringing"});

  // Gone on the PBX's side (the switchboard refuses): the phone stops at that step.
  phones.dial("b", "P/b", {K::answer, 20ms, 20ms}, 30s);
  ASSERT_TRUE(stepsBecome("b", {"ringing"}));
  board.drop("b");
  EXPECT_TRUE(testenv::waitFor([&] { return phones.active() == 0; }));
  EXPECT_EQ(board.steps("b"), std::vector<std::string>{"ringing"});
}

TEST_F(SimPhones, WithoutRingLimitItRingsUntilGoneAndAReusedIdGetsAFreshPhone) {
  phones.dial("x", "P/x", {K::noAnswer, 0ms, {}}, Millis(-1));
  ASSERT_TRUE(stepsBecome("x", {"ringing"}));
  EXPECT_EQ(phones.active(), 1u);
  phones.gone("x");
  EXPECT_EQ(phones.active(), 0u);

  phones.dial("y", "P/y", {K::answer, 200ms, {}}, 30s);
  ASSERT_TRUE(stepsBecome("y", {"ringing"}));
  phones.dial("y", "P/y", {K::busy, 0ms, {}}, 30s);
  ASSERT_TRUE(stepsBecome("y", {"ringing", "hungUp 17"}));
  phones.dial("marker", "P/m", {K::answer, 400ms, {}}, 30s);
  ASSERT_TRUE(stepsBecome("marker", {"ringing", "answered"}));
  EXPECT_EQ(board.steps("y"), (std::vector<std::string>{"ringing", "hungUp 17"}));
}

}  // namespace
