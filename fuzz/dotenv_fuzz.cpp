// Feeds arbitrary bytes to the .env parser. Beyond not crashing, checks that a failed parse
// assigns nothing, that every name is made only of allowed bytes and has no trailing blank, that
// no name appears twice, and that a text without carriage returns parses the same with every
// line feed written as carriage return and line feed.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/dotenv.hpp"

namespace {

bool isNameBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}

// ASCII letters and digits, '_', '.', blanks, and the Latin-1 letters and numbers.
bool isNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '.' || isNameBlank(c)) return true;
  static const std::string_view latin1 =
      "\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBD\xBE";  // ª ² ³ µ ¹ º ¼ ½ ¾
  if (latin1.find(static_cast<char>(c)) != std::string_view::npos) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = dotenv::parse(text);
  if (!r) {
    check(r.value.empty());
    return 0;
  }
  std::set<std::string> seen;
  for (const auto& [name, value] : r.value) {
    check(seen.insert(name).second);
    for (unsigned char c : name) check(isNameByte(c));
    check(name.empty() || !isNameBlank(static_cast<unsigned char>(name.back())));
  }

  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf.push_back('\r');
      crlf.push_back(c);
    }
    auto r2 = dotenv::parse(crlf);
    check(!r2.err && r2.value == r.value);
  }
  return 0;
}
