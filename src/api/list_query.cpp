/*
 * Turns the raw query string of a call listing into a CallFilter, or into a JSON error text for
 * the first value that cannot be read. parseListQuery walks the decoded parameters in order and
 * hands each value it knows to statusBits, parseRFC3339 or std::from_chars. The time parser is
 * built on digits and literal, which eat matched characters from the front of one string_view, so
 * the order of those calls is the grammar. Nothing is kept between calls.
 */
#include "api/list_query.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <charconv>
#include <ctime>
#include <string>

namespace api {

namespace {

using Filter = std::optional<CallFilter>;
using R = Result<Filter>;

constexpr std::string_view kBadStatus =
    R"({"error":"status must be one or more of initiating, ringing, bridged, ended, failed, transferring, transferred, queued, separated by commas"})";
constexpr std::string_view kBadSince =
    R"({"error":"since must be an RFC 3339 date and time, such as 2026-01-31T09:30:00Z"})";
constexpr std::string_view kBadLimit = R"({"error":"limit must be an integer from 1 to 10000"})";
constexpr std::string_view kBadQuery = R"({"error":"the query is malformed"})";

// Reads exactly n digits.
bool digits(std::string_view& s, int n, int& v) {
  // s moves on only after all n characters have passed, but v may hold a partial number after a
  // failure.
  if (s.size() < static_cast<std::size_t>(n)) return false;
  v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// chars is a set, not a sequence: one character is taken if it is any of them, so "Tt" accepts
// either case.
bool literal(std::string_view& s, std::string_view chars) {
  if (s.empty() || chars.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

// Bit s stands for the CallStatus of value s: naming the statuses of values 1 and 3 gives 2 | 8 =
// 10. A repeated name sets the same bit again, and one unknown name refuses the whole list.
std::optional<unsigned> statusBits(std::string_view list) {
  unsigned bits = 0;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view one = list.substr(0, comma);
    bool known = false;
    for (unsigned s = 0; s < kCallStatusCount; ++s)
      if (statusText(static_cast<CallStatus>(s)) == one) {
        bits |= 1u << s;
        known = true;
      }
    if (!known) return std::nullopt;
    if (comma == std::string_view::npos) return bits;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  if (!digits(s, 4, year) || !literal(s, "-") || !digits(s, 2, mon) || !literal(s, "-") ||
      !digits(s, 2, day) || !literal(s, "Tt") || !digits(s, 2, hour) || !literal(s, ":") ||
      !digits(s, 2, min) || !literal(s, ":") || !digits(s, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month's range must be tested before kDays is indexed with it. Second 60 is let through for
  // leap seconds, and timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap) ||
      hour > 23 || min > 59 || sec > 60)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    int n = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Digits past the ninth are below a nanosecond.
      if (n < 9) nanos = nanos * 10 + (s.front() - '0');
      ++n;
      s.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" leaves nanos 5 and n 1, and eight rounds make it
    // 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (literal(s, "Zz")) {
  } else {
    if (s.empty()) return std::nullopt;
    // The sign is looked at before literal consumes it; a character that is neither sign counts as
    // plus here but is refused just below.
    const int sign = s.front() == '-' ? -1 : 1;
    int oh, om;
    if (!literal(s, "+-") || !digits(s, 2, oh) || !literal(s, ":") || !digits(s, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!s.empty()) return std::nullopt;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:30+01:00 becomes
  // 09:30 UTC. timegm ignores the process's time zone, which mktime would apply.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&t)) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

Result<std::optional<CallFilter>> parseListQuery(std::string_view query) {
  if (query.empty()) return R{};
  // Checked first because constructing params_view from a malformed string throws.
  if (!boost::urls::parse_query(query)) return R::fail(std::string(kBadQuery));
  // '+' stays a plus sign: it starts the offset of a time more often than it stands for a space.
  boost::urls::encoding_opts plain;
  plain.space_as_plus = false;
  const boost::urls::params_view params(query, plain);
  CallFilter f;
  bool any = false;
  for (const auto& p : params) {
    if (p.key == "status") {
      auto bits = p.has_value ? statusBits(p.value) : std::nullopt;
      if (!bits) return R::fail(std::string(kBadStatus));
      f.statuses = *bits;
    } else if (p.key == "since") {
      auto t = p.has_value ? parseRFC3339(p.value) : std::nullopt;
      if (!t) return R::fail(std::string(kBadSince));
      f.since = *t;
    } else if (p.key == "limit") {
      std::size_t n = 0;
      const std::string& v = p.value;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Requiring end to reach the end of the value refuses "10x"; an empty, negative or
      // overflowing number already sets ec.
      if (!p.has_value || ec != std::errc() || end != v.data() + v.size() || n < 1 ||
          n > kMaxListLimit)
        return R::fail(std::string(kBadLimit));
      // When a parameter is repeated the last value wins, though a bad earlier one has already
      // failed the query.
      f.limit = n;
    } else {
      continue;
    }
    any = true;
  }
  if (!any) return R{};
  return R{f, std::nullopt};
}

}  // namespace api
