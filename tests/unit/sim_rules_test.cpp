// The simulator's phone rules and command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/options.hpp"
#include "sim/rules.hpp"

namespace {

using namespace std::chrono_literals;
using sim::Millis;
using K = sim::PhoneBehaviour::Kind;

// A bare number counts as seconds, so "3" gives 3000 ms. The ceiling is one day, inclusive: 1440m
// is 86400000 ms and passes, 1441m is refused. Hours, signs, fractions and inner spaces are
// refused, while zero is a valid duration here.
TEST(SimDuration, ParsesUnitsAndRefusesTheRest) {
  struct Case {
    const char* text;
    long long ms;  // -1: refused
  } cases[] = {{"2s", 2000},  {"250ms", 250}, {"1m", 60000},      {"3", 3000}, {"0", 0},
               {"", -1},      {"s", -1},      {"2h", -1},         {"-1s", -1}, {"1.5s", -1},
               {"1441m", -1}, {"2 s", -1},    {"1440m", 86400000}};
  for (const auto& c : cases) {
    auto d = sim::parseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_TRUE(d.err) << c.text;
    } else {
      // The streamed *d.err is evaluated only when the assertion fails, so the empty optional is
      // not dereferenced on success.
      ASSERT_FALSE(d.err) << c.text << ": " << *d.err;
      EXPECT_EQ(d.value.count(), c.ms) << c.text;
      // The round trip compares durations, not texts, because one duration has several spellings:
      // "3" and "3s" both mean 3000 ms.
      EXPECT_EQ(sim::parseDuration(sim::formatDuration(d.value)).value, d.value) << c.text;
    }
  }
}

TEST(SimRule, ParsesEachActionAndNamesWhatIsWrong) {
  struct Case {
    const char* text;
    K kind;
    long long delay, hangup;  // hangup -1: none
  } good[] = {
      {"1001=answer", K::answer, 0, -1},
      {" 1* = answer:2s , hangup:30s ", K::answer, 2000, 30000},
      {"486=busy", K::busy, 0, -1},
      {"5?=busy:1s", K::busy, 1000, -1},
      {"408=noanswer", K::noAnswer, 0, -1},
      {"404=unknown", K::unknown, 0, -1},
  };
  for (const auto& c : good) {
    auto r = sim::parseRule(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << *r.err;
    EXPECT_EQ(r.value.behaviour.kind, c.kind) << c.text;
    // A rule without a delay reads as 0, so leaving it out and giving none are the same.
    EXPECT_EQ(r.value.behaviour.delay.count(), c.delay) << c.text;
    // A missing hang-up is folded into -1, which no parsed duration can equal because negative
    // ones are refused.
    EXPECT_EQ(r.value.behaviour.hangupAfter.value_or(Millis(-1)).count(), c.hangup) << c.text;
  }
  // The table above leaves the pattern unchecked; this covers the trimming of blanks on both sides
  // of it.
  EXPECT_EQ(sim::parseRule(" 1* = answer:2s , hangup:30s ").value.pattern, "1*");

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"1001", "rule \"1001\" is not PATTERN=ACTION"},
      {"=busy", "rule \"=busy\" has no pattern"},
      {"1=ring", "rule \"1=ring\": unknown action \"ring\" (answer, busy, noanswer or unknown)"},
      {"1=noanswer:3s", "rule \"1=noanswer:3s\": \"noanswer\" takes nothing more"},
      {"1=busy,hangup:2s",
       "rule \"1=busy,hangup:2s\": after \"busy\" only \"hangup:DURATION\" may follow"},
      {"1=answer,hangup",
       "rule \"1=answer,hangup\": after \"answer\" only \"hangup:DURATION\" may follow"},
      {"1=answer:xs",
       "rule \"1=answer:xs\": bad duration \"xs\" (a whole number with ms, s or m, at most a day)"},
  };
  // An accepted rule turns into "", which matches none of the expected errors, so wrongly
  // accepting one fails too.
  for (const auto& c : bad) EXPECT_EQ(sim::parseRule(c.text).err.value_or(""), c.error);
}

TEST(SimRule, FileSkipsCommentsAndNamesTheFaultyLine) {
  // The input mixes a blank line, a CRLF ending and an indented comment. The rule's text must come
  // out without the carriage return.
  auto rules = sim::parseRules("# phones\n\n1001=answer:1s\r\n  # busy one\n486=busy\n");
  ASSERT_FALSE(rules.err);
  ASSERT_EQ(rules.value.size(), 2u);
  EXPECT_EQ(rules.value[0].text, "1001=answer:1s");
  EXPECT_EQ(rules.value[1].text, "486=busy");
  EXPECT_EQ(
      sim::parseRules("1=busy\n\n2=bogus\n").err.value_or(""),
      "line 3: rule \"2=bogus\": unknown action \"bogus\" (answer, busy, noanswer or unknown)");
}

// A star takes any run of characters, the empty one included, and a question mark takes exactly
// one, so "?00?" fits 1001 but not the five characters of 10011. Text left over after the last
// literal is a mismatch: "a*c" fails on "abcd" because of the trailing d.
TEST(SimRule, GlobMatchesWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "1001", true},
      {"1*", "1001", true},
      {"1*", "2001", false},
      {"?00?", "1001", true},
      {"?00?", "10011", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*c", "abcd", false},
      {"1001", "1001", true},
      {"1001", "100", false},
      {"**1", "x1", true},
      {"*1*1", "1x1y", false},
      {"elab-endpoint/*", "elab-endpoint/sip:vassist@voice-agent.local;transport=tcp", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::globMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(SimRule, FirstRuleMatchingTheResourceWins) {
  // 1001 fits both of the first two patterns, so their order decides; 1101 fails "10*" at its
  // second character and falls through to "1*". The third rule would catch PJSIP/2001 if the
  // prefix were matched too.
  sim::RuleSet set({sim::parseRule("10*=busy").value, sim::parseRule("1*=answer").value,
                    sim::parseRule("PJSIP*=unknown").value});
  // Stops here on null, since the next line dereferences the result.
  ASSERT_NE(set.match("PJSIP/1001"), nullptr);
  EXPECT_EQ(set.match("PJSIP/1001")->text, "10*=busy");
  EXPECT_EQ(set.match("PJSIP/1101")->text, "1*=answer");
  // The technology is not part of what the pattern sees.
  EXPECT_EQ(set.match("PJSIP/2001"), nullptr);
}

// Address, port, user and password all differ from the simulator's defaults, so a test can tell
// which source supplied a value.
Config serviceConfig() {
  Config c;
  c.ARIHost = "http://127.0.0.2:8089";
  c.ARIUser = "svc";
  c.ARIPass = "pw";
  c.AIEndpointTpl = "PJSIP/agents/sip:{agent}@ai.example;transport=tcp";
  return c;
}

// Takes only command lines expected to be accepted. ASSERT macros need a function returning void,
// so a refusal is recorded as a failure and the caller still gets whatever options came back.
sim::Options parse(std::vector<std::string> args, std::optional<std::string> password = {}) {
  auto cmd = sim::parseCommandLine(args, serviceConfig, std::move(password));
  EXPECT_FALSE(cmd.err) << *cmd.err;
  return cmd.value.options;
}

TEST(SimCommandLine, DefaultsAndFlags) {
  const sim::Options d = parse({});
  EXPECT_EQ(d.pbx.host, "127.0.0.1");
  EXPECT_EQ(d.pbx.port, 8088);
  EXPECT_EQ(d.pbx.user, "asterisk");
  EXPECT_EQ(d.pbx.password, "secret");
  EXPECT_EQ(d.ringTimeout, 30s);
  EXPECT_EQ(d.pbx.idleTimeout, 15s);
  EXPECT_FALSE(d.atOnce || d.pbx.eventsFirst || d.ifFree || d.quiet);

  const sim::Options o =
      parse({"--listen", "[::1]:0", "--user=bob", "--rule", "1=busy", "--rule=2=noanswer",
             "--agent-hangup", "5s", "--ring-timeout=300ms", "--idle-timeout", "1s", "--at-once",
             "--events-first", "--if-free", "--quiet", "--threads", "4"},
            "pw");
  EXPECT_EQ(o.pbx.host, "::1");
  EXPECT_EQ(o.pbx.port, 0);
  EXPECT_EQ(o.pbx.user, "bob");
  EXPECT_EQ(o.pbx.password, "pw");
  ASSERT_EQ(o.rules.size(), 2u);
  EXPECT_EQ(o.rules[1].text, "2=noanswer");
  EXPECT_EQ(o.agentHangup, 5s);
  EXPECT_EQ(o.ringTimeout, 300ms);
  EXPECT_EQ(o.pbx.idleTimeout, 1s);
  EXPECT_TRUE(o.atOnce && o.pbx.eventsFirst && o.ifFree && o.quiet);
  EXPECT_EQ(o.pbx.threads, 4);
  EXPECT_TRUE(sim::parseCommandLine({"-h"}, serviceConfig, {}).value.help);
}

TEST(SimCommandLine, ServiceConfigGivesAddressCredentialsAndAgentButFlagsWin) {
  const sim::Options o = parse({"--service-env"}, "ignored");
  EXPECT_EQ(o.pbx.host, "127.0.0.2");
  EXPECT_EQ(o.pbx.port, 8089);
  EXPECT_EQ(o.pbx.user, "svc");
  EXPECT_EQ(o.pbx.password, "pw");
  EXPECT_EQ(o.agentPattern, "agents/sip:*@ai.example;transport=tcp");
  EXPECT_FALSE(o.unservable);

  const sim::Options flagsFirst =
      parse({"--user", "eve", "--service-env", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(flagsFirst.pbx.user, "eve");
  EXPECT_EQ(flagsFirst.pbx.port, 0);
  EXPECT_EQ(flagsFirst.pbx.password, "pw");

  struct Case {
    const char* host;
    const char* unservable;  // "": servable
    const char* listen;
  } cases[] = {
      {"http://localhost", "", "localhost:80"},
      {"http://[::1]:9000/", "", "::1:9000"},
      {"https://127.0.0.1:8089", "ARI_HOST is https, the simulator serves plain http", ""},
      {"http://127.0.0.1:8088/asterisk",
       "ARI_HOST has a path, the simulator serves /ari at the root", ""},
      {"127.0.0.1:8088 x", "ARI_HOST is no URL", ""},
  };
  for (const auto& c : cases) {
    auto cfg = [&] {
      Config s = serviceConfig();
      s.ARIHost = c.host;
      return s;
    };
    auto cmd = sim::parseCommandLine({"--service-env"}, cfg, {});
    ASSERT_FALSE(cmd.err) << c.host;
    const auto& opt = cmd.value.options;
    EXPECT_EQ(opt.unservable.value_or(""), c.unservable) << c.host;
    if (!*c.unservable) {
      EXPECT_EQ(opt.pbx.host + ":" + std::to_string(opt.pbx.port), c.listen) << c.host;
    }
  }
}

TEST(SimCommandLine, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown argument \"--bogus\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "8088"}, "bad listen address \"8088\" (HOST:PORT)"},
      {{"--listen", "host:65536"}, "bad port \"65536\""},
      {{"--rule", "1001"}, "rule \"1001\" is not PATTERN=ACTION"},
      {{"--ring-timeout", "2h"},
       "--ring-timeout: bad duration \"2h\" (a whole number with ms, s or m, at most a day)"},
      {{"--ring-timeout", "0"}, "--ring-timeout must not be 0"},
      {{"--at-once=yes"}, "--at-once takes no value"},
      {{"--threads", "0"}, "bad thread count \"0\" (1 to 64)"},
      {{"--user="}, "--user needs a name"},
      {{"--rules", "/nonexistent/rules"}, "cannot read the rule file /nonexistent/rules"},
      {{"--agent-transfer", "2s"}, "--agent-transfer: AFTER=EXTEN, e.g. 2s=2001"},
      {{"--agent-transfer", "2x=2001"},
       "--agent-transfer: bad duration \"2x\" (a whole number with ms, s or m, at most a day)"},
      {{"--agent-transfer", "2s="}, "--agent-transfer: bad extension \"\""},
      {{"--agent-transfer", "2s=20/01"}, "--agent-transfer: bad extension \"20/01\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::parseCommandLine(c.args, serviceConfig, {}).err.value_or(""), c.error)
        << c.args[0];
}

TEST(SimCommandLine, RuleFileAndPhoneRulesInOrder) {
  const std::string path = ::testing::TempDir() + "/sim_rules.txt";
  std::ofstream(path) << "# test phones\n7*=busy:1s\n";
  const sim::Options o = parse({"--rule", "1=unknown", "--rules", path, "--agent-hangup", "3s",
                                "--agent-transfer", "2s=2001"});
  std::remove(path.c_str());
  std::vector<std::string> texts;
  for (const auto& r : sim::phoneRules(o)) texts.push_back(r.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "1=unknown", "7*=busy:1s", "elab-endpoint/*=answer,hangup:3s,transfer:2s=2001",
                "486=busy:500ms", "408=noanswer", "404=unknown", "*=answer:2s"}));

  // At once (also with the events first): no phone rings or waits first, and the agent's
  // hang-up stays.
  for (const char* flag : {"--at-once", "--events-first"}) {
    texts.clear();
    for (const auto& r : sim::phoneRules(
             parse({"--rules", "/dev/null", "--rule", "7*=busy:1s", "--agent-hangup", "3s", flag})))
      texts.push_back(r.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"7*=busy", "elab-endpoint/*=answer,hangup:3s", "486=busy",
                                        "408=noanswer", "404=unknown", "*=answer"}))
        << flag;
  }
}

}  // namespace
