// A strict RFC 8259 reader: one value, blanks only around it, no extensions of the grammar. The
// cursor reads the grammar's pieces; the tree reader builds values from them. Containers are read
// with an explicit stack rather than recursion, so the depth limit and not the thread's stack
// bounds how deeply a document may nest.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_cursor.hpp"
#include "common/json_value.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace json {
namespace {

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

}  // namespace

bool Cursor::unexpected(std::string_view context) {
  if (p_ == end_) {
    err_ = "unexpected end of JSON input";
  } else {
    err_ = cat("invalid character ", quoteChar(static_cast<unsigned char>(*p_)), ' ', context);
  }
  return false;
}

bool Cursor::tooDeep() {
  err_ = "exceeded max depth";
  return false;
}

template <bool kStore>
bool Cursor::scanString(std::string& out) {
  ++p_;                  // the opening quote
  const char* run = p_;  // the first byte not yet copied to out
  for (;;) {
    // Plain ASCII and valid UTF-8 are copied in runs, not byte by byte.
    const char* q = p_;
    for (;;) {
      q = detail::skipPlain(q, end_);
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
      if (!readEscape<kStore>(out)) return false;
    } else {
      if constexpr (kStore) out.append(utf8::kReplacement);  // a byte that begins no valid UTF-8
      ++p_;
    }
    run = p_;
  }
}

template <bool kStore>
bool Cursor::readEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) return unexpected("");
  char c = *p_;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      c = '\b';
      break;
    case 'f':
      c = '\f';
      break;
    case 'n':
      c = '\n';
      break;
    case 'r':
      c = '\r';
      break;
    case 't':
      c = '\t';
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
      if constexpr (kStore) utf8::append(out, cp);
      return true;
    }
    default:
      return unexpected("in string escape code");
  }
  if constexpr (kStore) out.push_back(c);
  ++p_;
  return true;
}

bool Cursor::skipStringSlowly() {
  std::string none;  // never written to
  return scanString<false>(none);
}

bool Cursor::readNameSlowly(std::string_view& name, std::string& scratch) {
  if (p_ == end_ || *p_ != '"') return unexpected("looking for beginning of object key string");
  scratch.clear();
  if (!scanString<true>(scratch)) return false;
  name = scratch;
  return readColon();
}

bool Cursor::readNumber(std::string_view& text) {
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
  text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Cursor::readLiteral(std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    ++p_;
    if (p_ == end_ || *p_ != word[i])
      return unexpected(cat("in literal ", word, " (expecting '", word[i], "')"));
  }
  ++p_;
  return true;
}

bool Cursor::skipScalar() {
  switch (*p_) {
    case '"':
      return skipString();
    case 't':
      return readLiteral("true");
    case 'f':
      return readLiteral("false");
    case 'n':
      return readLiteral("null");
    default:
      if (std::string_view text; *p_ == '-' || isDigit(*p_)) return readNumber(text);
      return unexpected("looking for beginning of value");
  }
}

// Nothing of the value is built: its open containers are only told apart, a bit each (set for an
// object) in a stack that lives on the thread's stack, deep enough for the depth limit.
bool Cursor::skipOther(size_t depth) {
  uint64_t objects[(kMaxDepth + 63) / 64];
  size_t open = 0;
  for (;;) {
    // At the beginning of a value, blanks skipped.
    if (p_ == end_) return unexpected("");
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (depth + open >= kMaxDepth) return tooDeep();
      const bool isObject = c == '{';
      ++p_;
      skipBlanks();
      if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
        ++p_;
      } else {
        uint64_t& word = objects[open / 64];
        const uint64_t bit = uint64_t{1} << (open % 64);
        if (open % 64 == 0) word = 0;
        word = isObject ? word | bit : word & ~bit;
        ++open;
        if (isObject && !skipName()) return false;
        skipBlanks();
        continue;
      }
    } else if (!skipScalar()) {
      return false;
    }
    // A whole value is read: what follows it, closing every container that ends here.
    for (;;) {
      if (open == 0) return true;
      skipBlanks();
      const bool inObject = objects[(open - 1) / 64] >> ((open - 1) % 64) & 1;
      const char next = peek();
      if (next == ',') {
        ++p_;
        skipBlanks();
        if (inObject) {
          if (!skipName()) return false;
          skipBlanks();
        }
        break;
      }
      if (next == (inObject ? '}' : ']')) {
        ++p_;
        --open;
        continue;
      }
      return unexpected(inObject ? "after object key:value pair" : "after array element");
    }
  }
}

namespace {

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
  std::string dropped;  // the decoded name of a member, when it cannot be read where it stands

  void clear() {
    frames.clear();
    elements.clear();
    members.clear();
    dropped.clear();
    // A rare huge document should not pin its memory for the life of the thread.
    constexpr size_t kKeep = 4096;
    if (frames.capacity() > kKeep) frames.shrink_to_fit();
    if (elements.capacity() > kKeep) elements.shrink_to_fit();
    if (members.capacity() > kKeep) members.shrink_to_fit();
    if (dropped.capacity() > kKeep) dropped.shrink_to_fit();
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
      : c_(text), s_(scratch), root_keep_(root) {}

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
  Result<JSONValue> failed() { return Result<JSONValue>::fail(c_.takeError()); }
  bool readValue(bool& opened);
  bool openContainer(Keep keep, bool& opened);
  bool readKey();

  Cursor c_;
  Scratch& s_;
  JSONValue root_;
  Keep root_keep_;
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
      c_.skipBlanks();
      if (s_.frames.empty()) {
        if (!c_.atEnd()) {
          c_.unexpected("after top-level value");
          return failed();
        }
        return {std::move(root_), std::nullopt};
      }
      const Frame& f = s_.frames.back();
      const char c = c_.peek();
      if (c == ',') {
        c_.advance();
        if (f.isObject) {
          c_.skipBlanks();
          if (!readKey()) return failed();
        }
        break;
      }
      if (c == (f.isObject ? '}' : ']')) {
        c_.advance();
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
      c_.unexpected(f.isObject ? "after object key:value pair" : "after array element");
      return failed();
    }
  }
}

// Reads a value into slot(); for a non-empty array or object, only opens it (opened) and reads up
// to where its first value begins.
bool Reader::readValue(bool& opened) {
  c_.skipBlanks();
  if (c_.atEnd()) return c_.unexpected("");
  const Keep keep = keepHere();
  if (!keep.any) return c_.skipValue(s_.frames.size());
  auto& v = slot().v_;
  switch (c_.peek()) {
    case '{':
    case '[':
      return openContainer(keep, opened);
    case '"':
      return c_.readString(v.emplace<std::string>());
    case 't':
      v.emplace<bool>(true);
      return c_.readLiteral("true");
    case 'f':
      v.emplace<bool>(false);
      return c_.readLiteral("false");
    case 'n':
      return c_.readLiteral("null");  // the slot holds null already
    default:
      if (std::string_view text; c_.peek() == '-' || isDigit(c_.peek())) {
        if (!c_.readNumber(text)) return false;
        v.emplace<JSONValue::Number>().text = text;
        return true;
      }
      return c_.unexpected("looking for beginning of value");
  }
}

// Reads the '{' or '[' of a value and what follows up to its first value: an empty container is
// read whole (and, when kept, put in the slot); any other is opened (opened).
bool Reader::openContainer(Keep keep, bool& opened) {
  if (s_.frames.size() >= kMaxDepth) return c_.tooDeep();
  const bool isObject = c_.peek() == '{';
  c_.advance();
  c_.skipBlanks();
  if (c_.peek() == (isObject ? '}' : ']')) {
    c_.advance();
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

// Reads "name": and, when the member is kept, appends it with a value still to come.
bool Reader::readKey() {
  Frame& f = s_.frames.back();
  if (!f.keep.selective) {
    if (c_.peek() != '"') return c_.unexpected("looking for beginning of object key string");
    f.member = Keep{};
    return c_.readString(s_.members.emplace_back().first) && c_.readColon();
  }
  std::string_view name;
  if (!c_.readName(name, s_.dropped)) return false;
  f.member = Keep{.any = false};
  for (const Wanted& w : f.keep.members) {
    if (w.name != name) continue;
    f.member = Keep{.any = true, .selective = !w.members.empty(), .members = w.members};
    s_.members.emplace_back(name, JSONValue());
    break;
  }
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
