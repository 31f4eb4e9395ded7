#pragma once
// How the simulated phones behave, chosen by the dialled endpoint. A rule is "PATTERN=ACTION":
// PATTERN is a glob ('*' any run of characters, '?' one character) over the endpoint's resource,
// the part after the technology ("1001" of "PJSIP/1001"); the first rule that matches decides.
//
// ACTION is one of
//   answer[:RING][,hangup:AFTER]  ring RING (default 0: answer at once), answer, and when AFTER
//                                 is given hang up that long after answering
//   busy[:AFTER]                  refuse AFTER later (default 0), without ringing: cause 17
//                                 "User busy"
//   noanswer                      ring until the originate's time-out, then give up: cause 19
//   unknown                       no such endpoint: the originate fails with 500
// Durations are a whole number with the unit ms, s or m ("250ms", "2s", "1m"); a bare number
// counts as seconds.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sim {

using Millis = std::chrono::milliseconds;

struct PhoneBehaviour {
  enum class Kind { answer, busy, noAnswer, unknown };
  Kind kind = Kind::answer;
  Millis delay{0};  // answer: how long the phone rings first; busy: how long until it refuses
  std::optional<Millis> hangupAfter;  // answer: the phone hangs up this long after answering
  // answer: the phone (the agent) transfers itself this long after answering, blind, to the
  // extension transferTo, and hangs up a moment later; not given in rules, only by the agent's
  // --agent-transfer.
  std::optional<Millis> transferAfter{};
  std::string transferTo{};
};

struct Rule {
  std::string pattern;
  PhoneBehaviour behaviour;
  std::string text;  // the rule as written, for the log
};

Result<Millis> parseDuration(std::string_view text);
// The form written in rules: "2s", "250ms", "0".
std::string formatDuration(Millis d);

// One rule, "PATTERN=ACTION".
Result<Rule> parseRule(std::string_view text);
// A rule file: one rule per line; blank lines and lines starting with '#' are skipped. An error
// names its line.
Result<std::vector<Rule>> parseRules(std::string_view text);

bool globMatch(std::string_view pattern, std::string_view text);

// The resource part of an endpoint ("1001" of "PJSIP/1001"); the whole text when it has no '/'.
std::string_view endpointResource(std::string_view endpoint);

class RuleSet {
 public:
  explicit RuleSet(std::vector<Rule> rules) : rules_(std::move(rules)) {}

  // The first rule whose pattern matches the endpoint's resource, or none.
  const Rule* match(std::string_view endpoint) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace sim
