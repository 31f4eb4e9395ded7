/*
 * Turns rule text into Rule values and picks the rule for a dialled endpoint. parseRules cuts a
 * file into lines for parseRule, which splits at '=' and leaves the right side to parseAction and
 * parseDuration. An error returns along the same path and gains context on the way, so the caller
 * sees the line, the rule and the reason. RuleSet::match then tries the stored patterns in order
 * with globMatch.
 */
#include "sim/rules.hpp"

#include <charconv>
#include <cstdint>

#include "common/text.hpp"

namespace sim {
namespace {

// A line of a rules file without its blanks, a CR of a CRLF ending included.
std::string_view trimLine(std::string_view s) {
  return trim(s, " \t\r");
}

// "name" or "name:argument".
struct Step {
  std::string_view name, arg;
  // Tells "busy:" from "busy": the first has an empty argument, which parseDuration refuses.
  bool hasArg = false;
};

Step splitStep(std::string_view s) {
  s = trimLine(s);
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return {s, {}, false};
  return {trimLine(s.substr(0, colon)), trimLine(s.substr(colon + 1)), true};
}

// Splits at the first comma only: "answer:2s,hangup:5s" gives a delay of 2000 ms and a hangupAfter
// of 5000 ms, while a further ",x" stays in the second argument and fails as a duration.
Result<PhoneBehaviour> parseAction(std::string_view text) {
  using K = PhoneBehaviour::Kind;
  PhoneBehaviour b;
  auto comma = text.find(',');
  Step first = splitStep(text.substr(0, comma));
  std::optional<Step> second;
  if (comma != std::string_view::npos) second = splitStep(text.substr(comma + 1));

  if (first.name == "answer") {
    b.kind = K::answer;
  } else if (first.name == "busy") {
    b.kind = K::busy;
  } else if (first.name == "noanswer" || first.name == "unknown") {
    b.kind = first.name == "noanswer" ? K::noAnswer : K::unknown;
    // noanswer takes its ring time from the originate and unknown never rings, so neither has a
    // use for a duration.
    if (first.hasArg || second)
      return Result<PhoneBehaviour>::fail(cat("\"", first.name, "\" takes nothing more"));
    return {b, {}};
  } else {
    return Result<PhoneBehaviour>::fail(
        cat("unknown action \"", first.name, "\" (answer, busy, noanswer or unknown)"));
  }
  if (first.hasArg) {
    auto delay = parseDuration(first.arg);
    if (!delay) return Result<PhoneBehaviour>::fail(*delay.err);
    b.delay = delay.value;
  }
  if (second) {
    if (b.kind != K::answer || second->name != "hangup" || !second->hasArg)
      return Result<PhoneBehaviour>::fail(
          cat("after \"", first.name, "\" only \"hangup:DURATION\" may follow"));
    auto after = parseDuration(second->arg);
    if (!after) return Result<PhoneBehaviour>::fail(*after.err);
    b.hangupAfter = after.value;
  }
  return {b, {}};
}

}  // namespace

Result<Millis> parseDuration(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  std::string_view unit(end, text.data() + text.size() - end);
  // Up to a day: enough for any call, and far from overflowing when scaled.
  constexpr std::uint64_t kMaxMs = 24ULL * 3600 * 1000;
  std::uint64_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit == "s" || unit.empty()) scale = 1000;
  if (unit == "m") scale = 60'000;
  // scale must be tested before it divides. Dividing the limit, not multiplying n, avoids
  // overflow: for m it is 86400000 / 60000 = 1440, so "1440m" passes and "1441m" fails. "1.5s"
  // fails because its unit reads ".5s".
  if (ec != std::errc() || end == text.data() || scale == 0 || n > kMaxMs / scale)
    return Result<Millis>::fail(
        cat("bad duration \"", text, "\" (a whole number with ms, s or m, at most a day)"));
  return {Millis(n * scale), {}};
}

std::string formatDuration(Millis d) {
  auto ms = d.count();
  // Zero goes first: it divides by every unit and would print as "0m". Otherwise the largest unit
  // that divides evenly wins: 120000 gives "2m", 90000 "90s".
  if (ms == 0) return "0";
  if (ms % 60'000 == 0) return cat(ms / 60'000, "m");
  if (ms % 1000 == 0) return cat(ms / 1000, "s");
  return cat(ms, "ms");
}

Result<Rule> parseRule(std::string_view text) {
  text = trimLine(text);
  auto eq = text.find('=');
  if (eq == std::string_view::npos)
    return Result<Rule>::fail(cat("rule \"", text, "\" is not PATTERN=ACTION"));
  Rule r;
  r.pattern = std::string(trimLine(text.substr(0, eq)));
  if (r.pattern.empty()) return Result<Rule>::fail(cat("rule \"", text, "\" has no pattern"));
  auto action = parseAction(text.substr(eq + 1));
  if (!action) return Result<Rule>::fail(cat("rule \"", text, "\": ", *action.err));
  r.behaviour = action.value;
  r.text = std::string(text);
  return {std::move(r), {}};
}

Result<std::vector<Rule>> parseRules(std::string_view text) {
  std::vector<Rule> out;
  int lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimLine(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Skipped lines count too, so an error gives the line's place in the file.
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto r = parseRule(line);
    if (!r) return Result<std::vector<Rule>>::fail(cat("line ", lineNo, ": ", *r.err));
    out.push_back(std::move(r.value));
  }
  return {std::move(out), {}};
}

bool globMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point: the last '*' seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // '*' is tested first, or a '*' in the text would match it as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. For
      // "1*1" on "1011" it tries "", then "0", then "01", which fits to the end.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view endpointResource(std::string_view endpoint) {
  auto slash = endpoint.find('/');
  return slash == std::string_view::npos ? endpoint : endpoint.substr(slash + 1);
}

// The pointer leads into rules_, so it is valid only while the set lives.
const Rule* RuleSet::match(std::string_view endpoint) const {
  const std::string_view resource = endpointResource(endpoint);
  for (const Rule& r : rules_)
    if (globMatch(r.pattern, resource)) return &r;
  return nullptr;
}

}  // namespace sim
