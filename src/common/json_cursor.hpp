#pragma once
// A reading position in JSON text and the strict grammar's pieces (RFC 8259, no extensions), for
// readers that decode a document as they go instead of building its value. json::parse is built
// on it, so every reader accepts and refuses the same text with the same errors.
//
// A piece that fails returns false and keeps the error: "unexpected end of JSON input" when the
// text ends early, otherwise "invalid character 'c' " and where it stands, or "exceeded max
// depth" when containers nest more than 10000 deep.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/error.hpp"

namespace json {

inline constexpr size_t kMaxDepth = 10000;

namespace detail {

// Bytes that a string can hold as they are: printable ASCII other than '"' and '\'.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Whether the eight bytes at p are all plain: none is '"', '\\', a control or non-ASCII. Each
// test is the classic "some byte is zero" check, exact about whether any byte matches.
inline bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto hasZero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t special = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                     hasZero(w ^ ('\\' * kOnes));
  return special == 0;
}

// The first byte from q on that a string cannot hold as it is ('"', '\\', a control or
// non-ASCII), or end.
inline const char* skipPlain(const char* q, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Compared as signed bytes, non-ASCII bytes are negative and so below the space too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(special)) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (end - q >= 8 && plainWord(q)) q += 8;
  while (q < end && kPlain[static_cast<unsigned char>(*q)]) ++q;
  return q;
}

}  // namespace detail

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  // The current byte; '\0' at the end, which neither begins nor separates anything.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void advance() { ++p_; }
  void skipBlanks() {
    // Blanks are rare in what machines write: one comparison tells most bytes apart from them.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  // Keeps the error at the current byte, with what was being read there; always false.
  bool unexpected(std::string_view context);
  bool tooDeep();
  // The kept error, moved out.
  std::string takeError() { return std::move(*err_); }

  // At a '"': the string, its escapes resolved, bytes outside valid UTF-8 and unpaired surrogate
  // escapes as U+FFFD, appended to out.
  bool readString(std::string& out) {
    // Most strings hold neither escape nor non-ASCII byte: they are taken as they stand.
    if (const char* q = detail::skipPlain(p_ + 1, end_); q < end_ && *q == '"') {
      out.append(p_ + 1, q);
      p_ = q + 1;
      return true;
    }
    return scanString<true>(out);
  }
  // At where a member begins: its name, the blanks after it and the ':'. name is the text where
  // it stands when that holds neither escape nor non-ASCII byte, else the decoded text in
  // scratch.
  bool readName(std::string_view& name, std::string& scratch) {
    if (p_ < end_ && *p_ == '"') {
      if (const char* q = detail::skipPlain(p_ + 1, end_); q < end_ && *q == '"') {
        name = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
        p_ = q + 1;
        return readColon();
      }
    }
    return readNameSlowly(name, scratch);
  }
  // After a member's name: the blanks and the ':'.
  bool readColon() {
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return unexpected("after object key");
    ++p_;
    return true;
  }
  // At a '-' or a digit: the number; text is its literal as written.
  bool readNumber(std::string_view& text);
  // At the first letter of word ("true", "false" or "null"): the rest of it.
  bool readLiteral(std::string_view word);
  // At the beginning of a value (blanks skipped): the value read whole and checked, nothing
  // kept; depth is how many containers are open around it.
  bool skipValue(size_t depth) {
    if (p_ < end_ && *p_ == '"') return skipString();
    return skipOther(depth);
  }

 private:
  bool skipString() {
    if (const char* q = detail::skipPlain(p_ + 1, end_); q < end_ && *q == '"') {
      p_ = q + 1;
      return true;
    }
    return skipStringSlowly();
  }
  // Reads a string, and without kStore only checks it (out is then not touched).
  template <bool kStore>
  bool scanString(std::string& out);
  template <bool kStore>
  bool readEscape(std::string& out);
  bool skipStringSlowly();
  bool readNameSlowly(std::string_view& name, std::string& scratch);
  // skipValue for a value that is not a string.
  bool skipOther(size_t depth);
  bool skipScalar();
  // A member's name and ':', only checked.
  bool skipName() {
    if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
    return skipString() && readColon();
  }

  const char* p_;
  const char* end_;
  Error err_;
};

}  // namespace json
