#include "common/json_writer.hpp"

#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// How many bytes of s come before the first that needs a look (see kSpecial).
size_t plainPrefix(std::string_view s) {
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time: a byte below 0x20 or from 0x80 on is below 0x20 as a signed byte.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), less = _mm_set1_epi8('<'),
                greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i marked = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)),
                     _mm_cmpeq_epi8(v, amp)));
    if (const int mask = _mm_movemask_epi8(marked)) return i + __builtin_ctz(mask);
  }
#endif
  while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

bool isPlain(std::string_view s) {
  return plainPrefix(s) == s.size();
}

void appendString(std::string& out, std::string_view s) {
  // Most strings (identifiers, names) need no escape at all: copied between quotes at once.
  size_t i = plainPrefix(s), start = 0;
  if (i == s.size()) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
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
