#include "common/json_writer.hpp"

#include <array>

#include "common/utf8.hpp"

namespace json {
namespace {

// Bytes that need a look: controls, '"', '\', '<', '>', '&', and every non-ASCII byte.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, start = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8::seqLen(s.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      bool lineSep =
          n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
      if (n != 0 && !lineSep) {
        i += n;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (n == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void appendKey(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  appendString(out, key);
  out.push_back(':');
}

}  // namespace json
