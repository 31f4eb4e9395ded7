// A strict RFC 8259 reader: one value, blanks only around it, no extensions of the grammar.
// Containers are read with an explicit stack rather than recursion, so the depth limit and not
// the thread's stack bounds how deeply a document may nest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace json {
namespace {

constexpr size_t kMaxDepth = 10000;

// Bytes that a string can hold as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Whether the eight bytes at p are all plain: none is '"', '\\', a control or non-ASCII. Each
// test is the classic "some byte is zero" check, exact about whether any byte matches.
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t w;
  std::memcpy(&w, p, 8);
  auto hasZero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t special = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
                     hasZero(w ^ ('\\' * kOnes));
  return special == 0;
}

// The first byte from q on that a string cannot hold as it is ('"', '\\', a control or non-ASCII),
// or end.
const char* skipPlain(const char* q, const char* end) {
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

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The four hexadecimal digits at p as a number, or -1 when they are not all hexadecimal.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigitValue(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// c as it appears in an error text: quoted, with controls and non-ASCII bytes escaped.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
  }
  if (c >= 0x20 && c < 0x7F) return cat('\'', static_cast<char>(c), '\'');
  constexpr char kHex[] = "0123456789abcdef";
  return cat("'\\x", kHex[c >> 4], kHex[c & 0xF], '\'');
}

// What of a value is kept: all of it, only some members of an object (and no elements of an
// array), or nothing (the value is read and checked, then dropped).
struct Keep {
  bool any = true;
  bool selective = false;
  std::span<const Wanted> members{};
};

// An open array or object, always one that is kept: its elements or members so far are those of
// the scratch stacks from start on.
struct Frame {
  bool isObject;
  Keep keep;
  size_t start = 0;
  Keep member{};  // of an object: what is kept of the value of the member being read
};

// The open containers and their contents, innermost last: a container that closes moves its own
// range off the end into a vector of the exact size. Kept per thread, so their capacity serves
// the next document too (reading never suspends, so one thread reads one document at a time).
struct Scratch {
  std::vector<Frame> frames;
  JSONValue::Array elements;
  JSONValue::Object members;
  std::string dropped;   // the text of a string or number that is read but not kept
  std::string skipping;  // the open containers of a value that is not kept: '{' or '[' each

  void clear() {
    frames.clear();
    elements.clear();
    members.clear();
    dropped.clear();
    skipping.clear();
    // A rare huge document should not pin its memory for the life of the thread.
    constexpr size_t kKeep = 4096;
    if (frames.capacity() > kKeep) frames.shrink_to_fit();
    if (elements.capacity() > kKeep) elements.shrink_to_fit();
    if (members.capacity() > kKeep) members.shrink_to_fit();
    if (dropped.capacity() > kKeep) dropped.shrink_to_fit();
    if (skipping.capacity() > kKeep) skipping.shrink_to_fit();
  }
};

template <class Vec>
Vec takeFrom(Vec& stack, size_t start) {
  auto first = stack.begin() + static_cast<std::ptrdiff_t>(start);
  Vec out(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return out;
}

}  // namespace

namespace detail {

// Each value is built in place, in the slot where it ends up: the root, the last element of the
// innermost open array, or the value of the last member of the innermost open object.
class Reader {
 public:
  Reader(std::string_view text, Scratch& scratch, Keep root)
      : p_(text.data()), end_(text.data() + text.size()), s_(scratch), root_keep_(root) {}

  Result<JSONValue> read();

 private:
  JSONValue& slot() {
    if (s_.frames.empty()) return root_;
    return s_.frames.back().isObject ? s_.members.back().second : s_.elements.back();
  }
  // What is kept of the value about to be read.
  Keep keepHere() const {
    if (s_.frames.empty()) return root_keep_;
    const Frame& f = s_.frames.back();
    if (f.isObject) return f.member;
    // Only kept containers are open: a value that is not kept is skipped whole.
    return Keep{.any = !f.keep.selective};
  }
  // Records the error at the current byte ("unexpected end" when the input is used up).
  bool unexpected(std::string_view context) {
    if (p_ == end_) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = cat("invalid character ", quoteChar(static_cast<unsigned char>(*p_)), ' ', context);
    }
    return false;
  }
  Result<JSONValue> failed() { return Result<JSONValue>::fail(std::move(*err_)); }
  void skipBlanks() {
    while (p_ < end_ && isBlank(*p_)) ++p_;
  }
  bool readValue(bool& opened);
  bool skipValue();
  bool skipScalar();
  bool openContainer(Keep keep, bool& opened);
  bool readKey();
  // Reads "name": of a member that is not kept.
  bool skipKey();
  // Reads a string into out; without kStore only checks it (out may then get some of its text).
  template <bool kStore = true>
  bool readString(std::string& out);
  bool readEscape(std::string& out);
  bool readNumber(std::string& out);
  bool readLiteral(std::string_view word);

  const char* p_;
  const char* end_;
  Scratch& s_;
  JSONValue root_;
  Keep root_keep_;
  Error err_;
};

Result<JSONValue> Reader::read() {
  for (;;) {
    if (!s_.frames.empty() && !s_.frames.back().isObject && keepHere().any)
      s_.elements.emplace_back();
    bool opened = false;
    if (!readValue(opened)) return failed();
    if (opened) continue;
    // A whole value is in place: read what follows it, closing every container that ends here.
    for (;;) {
      skipBlanks();
      if (s_.frames.empty()) {
        if (p_ != end_) {
          unexpected("after top-level value");
          return failed();
        }
        return {std::move(root_), std::nullopt};
      }
      const Frame& f = s_.frames.back();
      char c = p_ < end_ ? *p_ : '\0';  // '\0' is never a separator, so the end fails below
      if (c == ',') {
        ++p_;
        if (f.isObject) {
          skipBlanks();
          if (!readKey()) return failed();
        }
        break;
      }
      if (c == (f.isObject ? '}' : ']')) {
        ++p_;
        // The container's own slot lies in its parent, so the frame goes first.
        if (f.isObject) {
          JSONValue::Object object = takeFrom(s_.members, f.start);
          s_.frames.pop_back();
          slot().v_ = std::move(object);
        } else {
          JSONValue::Array array = takeFrom(s_.elements, f.start);
          s_.frames.pop_back();
          slot().v_ = std::move(array);
        }
        continue;
      }
      unexpected(f.isObject ? "after object key:value pair" : "after array element");
      return failed();
    }
  }
}

// Reads a value into slot(); for a non-empty array or object, only opens it (opened) and reads up
// to where its first value begins.
bool Reader::readValue(bool& opened) {
  skipBlanks();
  if (p_ == end_) return unexpected("");
  const Keep keep = keepHere();
  if (!keep.any) return skipValue();
  auto& v = slot().v_;
  switch (*p_) {
    case '{':
    case '[':
      return openContainer(keep, opened);
    case '"':
      return readString(v.emplace<std::string>());
    case 't':
      v.emplace<bool>(true);
      return readLiteral("true");
    case 'f':
      v.emplace<bool>(false);
      return readLiteral("false");
    case 'n':
      return readLiteral("null");  // the slot holds null already
    default:
      if (*p_ == '-' || isDigit(*p_)) return readNumber(v.emplace<JSONValue::Number>().text);
      return unexpected("looking for beginning of value");
  }
}

// Reads the '{' or '[' of a value and what follows up to its first value: an empty container is
// read whole (and, when kept, put in the slot); any other is opened (opened).
bool Reader::openContainer(Keep keep, bool& opened) {
  if (s_.frames.size() >= kMaxDepth) {
    err_ = "exceeded max depth";
    return false;
  }
  const bool isObject = *p_ == '{';
  ++p_;
  skipBlanks();
  if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
    ++p_;
    if (isObject) {
      slot().v_.emplace<JSONValue::Object>();
    } else {
      slot().v_.emplace<JSONValue::Array>();
    }
    return true;
  }
  const size_t start = isObject ? s_.members.size() : s_.elements.size();
  s_.frames.push_back(Frame{isObject, keep, start, Keep{.any = false}});
  opened = true;
  return !isObject || readKey();
}

// The same as readValue for a value that is not kept: read whole and checked, with the same
// errors, but nothing is built. Its containers are tracked on a stack of bytes rather than
// frames, which is most of what reading an event costs.
bool Reader::skipValue() {
  std::string& open = s_.skipping;
  open.clear();
  for (;;) {
    // At the beginning of a value, blanks skipped.
    if (p_ == end_) return unexpected("");
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (s_.frames.size() + open.size() >= kMaxDepth) {
        err_ = "exceeded max depth";
        return false;
      }
      const bool isObject = c == '{';
      ++p_;
      skipBlanks();
      if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
        ++p_;
      } else {
        open.push_back(c);
        if (isObject && !skipKey()) return false;
        skipBlanks();
        continue;
      }
    } else if (!skipScalar()) {
      return false;
    }
    // A whole value is read: what follows it, closing every container that ends here.
    for (;;) {
      if (open.empty()) return true;
      skipBlanks();
      const bool inObject = open.back() == '{';
      const char next = p_ < end_ ? *p_ : '\0';
      if (next == ',') {
        ++p_;
        skipBlanks();
        if (inObject) {
          if (!skipKey()) return false;
          skipBlanks();
        }
        break;
      }
      if (next == (inObject ? '}' : ']')) {
        ++p_;
        open.pop_back();
        continue;
      }
      return unexpected(inObject ? "after object key:value pair" : "after array element");
    }
  }
}

// A string, number or literal that is not kept.
bool Reader::skipScalar() {
  switch (*p_) {
    case '"':
      return readString<false>(s_.dropped);
    case 't':
      return readLiteral("true");
    case 'f':
      return readLiteral("false");
    case 'n':
      return readLiteral("null");
    default:
      s_.dropped.clear();
      if (*p_ == '-' || isDigit(*p_)) return readNumber(s_.dropped);
      return unexpected("looking for beginning of value");
  }
}

bool Reader::skipKey() {
  if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
  if (!readString<false>(s_.dropped)) return false;
  skipBlanks();
  if (p_ == end_ || *p_ != ':') return unexpected("after object key");
  ++p_;
  return true;
}

// Reads "name": and, when the member is kept, appends it with a value still to come.
bool Reader::readKey() {
  if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
  Frame& f = s_.frames.back();
  if (!f.keep.selective) {
    if (!readString(s_.members.emplace_back().first)) return false;
    f.member = Keep{};
  } else {
    // A name without escapes or non-ASCII bytes is compared where it stands.
    std::string_view name;
    if (const char* q = skipPlain(p_ + 1, end_); q < end_ && *q == '"') {
      name = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
      p_ = q + 1;
    } else {
      s_.dropped.clear();
      if (!readString(s_.dropped)) return false;
      name = s_.dropped;
    }
    f.member = Keep{.any = false};
    for (const Wanted& w : f.keep.members) {
      if (w.name != name) continue;
      f.member = Keep{.any = true, .selective = !w.members.empty(), .members = w.members};
      s_.members.emplace_back(name, JSONValue());
      break;
    }
  }
  skipBlanks();
  if (p_ == end_ || *p_ != ':') return unexpected("after object key");
  ++p_;
  return true;
}

template <bool kStore>
bool Reader::readString(std::string& out) {
  ++p_;                  // the opening quote
  const char* run = p_;  // the first byte not yet copied to out
  for (;;) {
    // Plain ASCII and valid UTF-8 are copied in runs, not byte by byte.
    const char* q = p_;
    for (;;) {
      q = skipPlain(q, end_);
      if (q == end_ || static_cast<unsigned char>(*q) < 0x80) break;
      size_t n = utf8::seqLen(std::string_view(q, static_cast<size_t>(end_ - q)));
      if (n == 0) break;
      q += n;
    }
    p_ = q;
    if (q == end_) return unexpected("");
    auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      if constexpr (kStore) out.append(run, static_cast<size_t>(q - run));
      ++p_;
      return true;
    }
    if (c < 0x20) return unexpected("in string literal");
    if constexpr (kStore) {
      if (out.empty()) out.reserve(static_cast<size_t>(q - run) + 16);
      out.append(run, q);
    }
    if (c == '\\') {
      if (!readEscape(out)) return false;
    } else {
      out.append(utf8::kReplacement);  // a byte that begins no valid UTF-8 sequence
      ++p_;
    }
    run = p_;
  }
}

bool Reader::readEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) return unexpected("");
  char c = *p_;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      ++p_;
      for (int i = 0; i < 4; ++i, ++p_)
        if (p_ == end_ || hexDigitValue(*p_) < 0)
          return unexpected("in \\u hexadecimal character escape");
      auto cp = static_cast<char32_t>(hex4(p_ - 4));
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate counts only together with a low-surrogate escape right after it; a
        // following escape that is anything else is read on its own.
        long low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          p_ += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;  // a low surrogate without a high one before it
      }
      utf8::append(out, cp);
      return true;
    }
    default:
      return unexpected("in string escape code");
  }
  ++p_;
  return true;
}

bool Reader::readNumber(std::string& out) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return unexpected("in numeric literal");
  }
  // No leading zeros: a 0 ends the integer part.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return unexpected("after decimal point in numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return unexpected("in exponent of numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  out.append(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Reader::readLiteral(std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    ++p_;
    if (p_ == end_ || *p_ != word[i])
      return unexpected(cat("in literal ", word, " (expecting '", word[i], "')"));
  }
  ++p_;
  return true;
}

}  // namespace detail

namespace {

Result<JSONValue> parseKeeping(std::string_view text, Keep keep) {
  thread_local Scratch scratch;
  struct Cleared {  // also when an allocation throws
    Scratch& s;
    ~Cleared() { s.clear(); }
  } cleared{scratch};
  return detail::Reader(text, scratch, keep).read();
}

}  // namespace

Result<JSONValue> parse(std::string_view text) {
  return parseKeeping(text, Keep{});
}

Result<JSONValue> parse(std::string_view text, std::span<const Wanted> members) {
  return parseKeeping(text, Keep{.any = true, .selective = true, .members = members});
}

}  // namespace json
