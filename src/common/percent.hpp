#pragma once
// Hexadecimal digits and percent-decoding, shared by the URL, request and JSON readers.
#include <string>
#include <string_view>

// The value of a hexadecimal digit (either case), or -1.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with each %XX decoded (a '%' without two hexadecimal digits stays as it is), and '+' as a
// space when plusIsSpace (query names and values).
inline std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigitValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i] == '+' && plusIsSpace ? ' ' : s[i]);
    }
  }
  return out;
}

// Calls visit(name, value) for each "name=value" pair of a form-encoded query, in order, both
// percent-decoded with '+' as a space; a pair without '=' has the empty value, empty pairs are
// skipped.
template <class Visit>
void forEachQueryPair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    visit(percentDecode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
  }
}
