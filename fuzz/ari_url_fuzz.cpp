// ariURL never crashes, and what it builds says what was given: the query holds only the
// characters of its encoding, its names stand in byte order, and decoded the way the PBX decodes
// a query it gives back exactly the parameters; the path decodes back to "/ari" and the path.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pbx/ari_url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      check(i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0);
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace

// Input: the path on the first line, then one parameter per line as name, tab, value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto eol = in.find('\n');
  std::string path(in.substr(0, eol));
  std::vector<std::pair<std::string, std::string>> params;
  std::map<std::string, std::string> want;
  for (in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1); !in.empty();) {
    eol = in.find('\n');
    std::string_view line = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
    auto tab = line.find('\t');
    std::string name(line.substr(0, tab));
    std::string value(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
    params.emplace_back(name, value);
    want[name] = value;
  }
  if (!path.starts_with('/')) path.insert(0, 1, '/');

  auto u = pbx::ariURL("http://127.0.0.1:8088", path, params);
  if (u.err) {
    check(!u.err->empty());
    return 0;
  }
  const bool plainPath = path.find_first_of("?#%") == std::string::npos;
  if (plainPath) check(decode(u.value.encoded_path(), false) == "/ari" + path);
  if (!plainPath) return 0;

  check(u.value.has_query() == !want.empty());
  std::string_view query = u.value.encoded_query();
  for (char c : query)
    check(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+%=&")
              .find(c) != std::string_view::npos);
  std::map<std::string, std::string> got;
  std::string previous;
  bool first = true;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    check(eq != std::string_view::npos);
    std::string name = decode(pair.substr(0, eq), true);
    check(first || previous < name);
    first = false;
    previous = name;
    got[name] = decode(pair.substr(eq + 1), true);
  }
  check(got == want);
  return 0;
}
