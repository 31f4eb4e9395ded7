// When posted calls may start: the pace, the limits of calls at once (in all and per agent), the
// queue's order, its time-out and its bound, as scripts of posts, endings and clock readings.
#include "calls/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace admission_tests {

using namespace std::chrono;
using Clock = Admission::Clock;

const Clock::time_point kT0 = Clock::time_point(hours(1));

// One step of a script at ms after the start: what is done, and what it gives, as text.
//   "post ID AGENT"  -> "start", "start +ID,ID" (others that go too), "queued", "refused N"
//   "take"           -> the ids that start, comma-separated, each with ":waited-ms"
//   "expire"         -> the ids that ran out, the same way
//   "end ID"         -> "true" when the call had started and is now counted no more
//   "cancel ID"      -> "true" or "false"
//   "wake"           -> ms after the start of the next look, or "none"
//   "restore ID AGENT QUEUED-MS", "started ID AGENT" -> ""
struct Step {
  long ms;
  std::string op;
  std::string want;
};

std::string starts(const std::vector<Admission::Start>& s) {
  std::string out;
  for (const auto& x : s) {
    if (!out.empty()) out += ',';
    out += std::string(x.id.view()) + ':' +
           std::to_string(duration_cast<milliseconds>(x.waited).count());
  }
  return out;
}

std::string run(Admission& a, const Step& step) {
  std::istringstream in(step.op);
  std::string verb, id, agent;
  in >> verb;
  const Clock::time_point now = kT0 + milliseconds(step.ms);
  if (verb == "post") {
    in >> id >> agent;
    auto o = a.offer(StoredText(id), agent, now);
    std::string out = o.verdict == Admission::Verdict::Start ? "start"
                      : o.verdict == Admission::Verdict::Queued
                          ? "queued"
                          : "refused " + std::to_string(o.retryAfter);
    if (!o.others.empty()) out += " +" + starts(o.others);
    return out;
  }
  if (verb == "take") return starts(a.take(now));
  if (verb == "expire") return starts(a.expire(now));
  if (verb == "end") {
    in >> id;
    return a.ended(id) ? "true" : "false";
  }
  if (verb == "cancel") {
    in >> id;
    return a.cancel(id, now) ? "true" : "false";
  }
  if (verb == "wake") {
    auto w = a.nextWake(now);
    return w ? std::to_string(duration_cast<milliseconds>(*w - kT0).count()) : "none";
  }
  if (verb == "restore") {
    long queuedMs = 0;
    in >> id >> agent >> queuedMs;
    a.restoreQueued(StoredText(id), agent, kT0 + milliseconds(queuedMs));
    return "";
  }
  if (verb == "started") {
    in >> id >> agent;
    a.restoreStarted(StoredText(id), agent);
    return "";
  }
  return "bad step";
}

struct Script {
  const char* name;
  Admission::Limits limits;
  std::vector<Step> steps;
};

Admission::Limits limits(std::uint32_t perSecond, std::uint64_t maxActive, AgentLimits agents = {},
                         std::size_t queueMax = 10'000, milliseconds timeout = minutes(10)) {
  return {perSecond, maxActive, std::move(agents), queueMax, timeout};
}

TEST(Admission, ScriptsOfPostsEndingsAndTime) {
  const Script scripts[] = {
      {"without limits every call starts and nothing waits",
       limits(0, 0),
       {{0, "post a x", "start"}, {0, "post b x", "start"}, {0, "wake", "none"}}},
      {"the pace lets a second's worth go at once, then one as each start ages a second",
       limits(3, 0),
       {{0, "post a x", "start"},
        {200, "post b x", "start"},
        {400, "post c x", "start"},
        {500, "post d x", "queued"},
        {500, "post e x", "queued"},
        {500, "wake", "1000"},
        {999, "take", ""},
        {1000, "take", "d:500"},
        {1000, "wake", "1200"},
        {1200, "take", "e:700"},
        {1200, "wake", "none"},
        // A new call does not pass one that waits: the waiting one goes first.
        {1300, "post f x", "queued"},
        {1400, "post g x", "queued +f:100"},
        {1400, "wake", "2000"}}},
      {"the limit of calls at once: an ending lets the first waiting call go",
       limits(0, 2),
       {{0, "post a x", "start"},
        {0, "post b y", "start"},
        {10, "post c x", "queued"},
        {20, "post d y", "queued"},
        // Only the queue's time-out wakes it: an ending does, not the clock.
        {20, "wake", "600010"},
        {30, "end b", "true"},
        // Told twice, or of a call that never started: nothing more is free.
        {30, "end b", "false"},
        {30, "end d", "false"},
        {30, "take", "c:20"},
        {40, "end a", "true"},
        {40, "take", "d:20"}}},
      {"a call held by its own agent's limit does not hold back other agents' calls",
       limits(0, 0, {{"sales", 1}}),
       {{0, "post a sales", "start"},
        {0, "post b sales", "queued"},
        {0, "post c vassist", "start"},
        {0, "post d sales", "queued"},
        {5, "end c", "true"},
        {5, "take", ""},
        {10, "end a", "true"},
        {10, "take", "b:10"},
        {20, "end b", "true"},
        {20, "take", "d:20"}}},
      {"the pace holds every agent: the first waiting call with room goes first",
       limits(1, 0, {{"sales", 1}}),
       {{0, "post a sales", "start"},
        {0, "post b sales", "queued"},
        {0, "post c vassist", "queued"},
        {0, "post d vassist", "queued"},
        // b may not go (its agent is full): c, behind it, takes the pace's next start.
        {1000, "take", "c:1000"},
        {1500, "end a", "true"},
        {1500, "wake", "2000"},
        {2000, "take", "b:2000"},
        {3000, "take", "d:3000"}}},
      {"the limit of calls at once holds every agent, and the per-agent limit counts besides",
       limits(0, 2, {{"sales", 1}}),
       {{0, "post a sales", "start"},
        {0, "post b sales", "queued"},
        {0, "post c vassist", "start"},
        {0, "post d vassist", "queued"},
        {1, "end c", "true"},
        {1, "take", "d:1"},
        {2, "end a", "true"},
        {2, "take", "b:2"}}},
      {"a waiting call runs out after the queue's time-out, oldest first",
       limits(0, 1, {}, 10'000, seconds(10)),
       {{0, "post a x", "start"},
        {0, "post b x", "queued"},
        {5000, "post c x", "queued"},
        {5000, "wake", "10000"},
        {9999, "expire", ""},
        {10000, "expire", "b:10000"},
        {10000, "wake", "15000"},
        {16000, "expire", "c:11000"},
        {16000, "end a", "true"},
        {16000, "take", ""},
        {16000, "wake", "none"}}},
      {"a cancelled call waits no more and frees its place in the queue",
       limits(0, 1, {}, 2),
       {{0, "post a x", "start"},
        {0, "post b x", "queued"},
        {0, "post c x", "queued"},
        {0, "post d x", "refused 600"},
        {1, "cancel b", "true"},
        {1, "cancel b", "false"},
        {1, "cancel a", "false"},
        {2, "post d x", "queued"},
        {3, "end a", "true"},
        {3, "take", "c:3"}}},
      {"a call that nothing holds starts even with no room to wait",
       limits(0, 1, {}, 0),
       {{0, "post a x", "start"},
        {0, "post b x", "refused 1"},
        {1, "end a", "true"},
        {1, "post c x", "start"}}},
      {"a full queue refuses, with the time until the pace makes room",
       limits(2, 0, {}, 2),
       {{0, "post a x", "start"},
        {0, "post b x", "start"},
        {100, "post c x", "queued"},
        {100, "post d x", "queued"},
        {100, "post e x", "refused 1"},
        {1000, "take", "c:900,d:900"},
        {1000, "post e x", "queued"}}},
      {"calls waiting at a stop wait again in their order; started ones count",
       limits(0, 2, {{"sales", 1}}, 1, seconds(60)),
       {{0, "started s0 sales", ""},
        {0, "restore q1 sales -30000", ""},
        {0, "restore q2 vassist -20000", ""},
        {0, "restore q3 vassist -10000", ""},
        // Restored beyond the queue's bound; the bound still refuses new calls.
        // q2 may go, and goes first; n then finds no room.
        {0, "post n vassist", "refused 30 +q2:20000"},
        {0, "take", ""},
        {0, "wake", "30000"},
        {30000, "expire", "q1:60000"},
        {31000, "end s0", "true"},
        {31000, "take", "q3:41000"}}},
  };
  for (const Script& s : scripts) {
    Admission a(s.limits);
    for (const Step& step : s.steps)
      EXPECT_EQ(run(a, step), step.want) << s.name << ": at " << step.ms << " ms, " << step.op;
  }
}

// Many calls posted at once leave at the pace: never more than perSecond in any second, and the
// last one as soon as the pace allows.
TEST(Admission, PaceHoldsInEverySecondOverALongRun) {
  Admission a(limits(50, 0, {}, 100'000, hours(1)));
  std::vector<Clock::time_point> startedAt;
  for (int i = 0; i < 1'000; ++i)
    if (a.offer(StoredText("c" + std::to_string(i)), "x", kT0).verdict == Admission::Verdict::Start)
      startedAt.push_back(kT0);
  Clock::time_point now = kT0;
  while (auto wake = a.nextWake(now)) {
    ASSERT_GT(*wake, now);
    now = *wake;
    for (const auto& s : a.take(now)) {
      (void)s;
      startedAt.push_back(now);
    }
  }
  ASSERT_EQ(startedAt.size(), 1'000u);
  for (std::size_t i = 50; i < startedAt.size(); ++i)
    ASSERT_GE(startedAt[i] - startedAt[i - 50], seconds(1)) << "start " << i;
  EXPECT_EQ(startedAt.back() - kT0, seconds(19));
}

}  // namespace admission_tests
