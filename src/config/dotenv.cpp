#include "config/dotenv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace dotenv {
namespace {

// Length of the Unicode white-space character (White_Space property) in UTF-8 at the start of s,
// or 0. Used only where statements begin; a lone byte that is not UTF-8 is no white space here.
size_t whiteSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the blank at the start of s, or 0. Blanks are space, tab, vertical tab, form feed,
// carriage return and the characters U+0085 and U+00A0 in UTF-8; a line feed is none.
size_t blankLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;
  }
  return 0;
}

// Length of the blank that ends s, or 0.
size_t trailingBlankLen(std::string_view s) {
  if (s.empty()) return 0;
  if (blankLen(s.substr(s.size() - 1)) == 1) return 1;
  if (s.size() >= 2 && blankLen(s.substr(s.size() - 2)) == 2) return 2;
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (size_t n = blankLen(s)) s.remove_prefix(n);
  while (size_t n = trailingBlankLen(s)) s.remove_suffix(n);
  return s;
}

// Names are judged byte by byte, a byte of 0x80 and above as the Latin-1 character of that value.
enum class NameByte { Char, Blank, Bad };

NameByte judgeNameByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
      c == '.') {
    return NameByte::Char;
  }
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0) {
    return NameByte::Blank;
  }
  // Latin-1 letters (ª µ º, À..Ö, Ø..ö, ø..ÿ) and numbers (² ³ ¹ ¼ ½ ¾).
  if (c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7)) {
    return NameByte::Char;
  }
  if (c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE)) return NameByte::Char;
  return NameByte::Bad;
}

bool isRefNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

using Known = std::unordered_map<std::string, std::string>;

// Replaces each reference ($NAME, ${NAME}, either brace alone) with the value that an earlier
// statement of the file gave NAME, or the empty text. A backslash before a dollar sign is dropped
// and the dollar sign stays literal; a dollar sign without a name stays as it is. The text put in
// for a reference is not scanned again.
//
// "$(" followed by a name is a reference like "${": the parenthesis is taken as an opener, so
// $(NAME) gives NAME's value followed by ")". Nothing is ever run as a command.
std::string expand(std::string_view s, const Known& known) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '(') ++j;
    if (j < s.size() && s[j] == '{') ++j;
    size_t nameStart = j;
    while (j < s.size() && isRefNameChar(s[j])) ++j;
    if (j == nameStart) {  // no name: the dollar sign (and any opener) stays as text
      out.push_back('$');
      ++i;
      continue;
    }
    auto it = known.find(std::string(s.substr(nameStart, j - nameStart)));
    if (it != known.end()) out.append(it->second);
    if (j < s.size() && s[j] == '}') ++j;
    i = j;
  }
  return out;
}

// The two escape steps of a double-quoted value. Each step takes a backslash and the character
// behind it as one pair, left to right. First: \n and \r become line feed and carriage return,
// other pairs stay. Second: the backslash of each pair is dropped unless a dollar sign follows
// (that one is left for the reference step).
std::string unescapeDoubleQuoted(std::string_view s) {
  std::string first;
  first.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == 'n') {
        first.push_back('\n');
      } else if (n == 'r') {
        first.push_back('\r');
      } else {
        first.push_back('\\');
        first.push_back(n);
      }
    } else {
      first.push_back(s[i]);
    }
  }
  std::string second;
  second.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size()) {
      char n = first[++i];
      if (n == '$') second.push_back('\\');
      second.push_back(n);
    } else {
      second.push_back(first[i]);
    }
  }
  return second;
}

// The unquoted value text up to its line end, before references are expanded.
std::string unquotedText(std::string_view raw) {
  std::string v = utf8::sanitize(raw);
  // The last number sign that directly follows a blank starts a comment.
  for (size_t k = v.size(); k-- > 1;) {
    if (v[k] == '#' && trailingBlankLen(std::string_view(v).substr(0, k)) > 0) {
      v.resize(k);
      break;
    }
  }
  return std::string(trimBlanks(v));
}

std::string syntaxError(std::string_view text, size_t pos, std::string_view what) {
  // Only the position is reported: the file may hold secrets.
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return cat(".env line ", line, ": ", what);
}

}  // namespace

Result<Assignments> parse(std::string_view input) {
  // Both line-end conventions: drop every carriage return that a line feed directly follows.
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  const std::string_view src = text;
  const size_t n = src.size();

  Assignments out;
  Known known;  // latest value of each name, for references and to merge repeated names
  std::unordered_map<std::string, size_t> index;

  size_t p = 0;
  for (;;) {
    while (size_t w = whiteSpaceLen(src.substr(p))) p += w;
    if (p == n) break;

    if (src[p] == '#') {
      p = src.find('\n', p);
      if (p == std::string_view::npos) break;
      continue;
    }

    if (src.substr(p).starts_with("export") && blankLen(src.substr(p + 6)) > 0) {
      p += 6;
      while (size_t b = blankLen(src.substr(p))) p += b;
    }

    // The name runs to the separator; trailing blanks are not part of it.
    const size_t nameStart = p;
    size_t nameEnd = p;
    while (p < n && src[p] != '=' && src[p] != ':') {
      switch (judgeNameByte(static_cast<unsigned char>(src[p]))) {
        case NameByte::Char:
          nameEnd = p + 1;
          break;
        case NameByte::Blank:
          break;
        case NameByte::Bad:
          return Result<Assignments>::fail(syntaxError(src, p, "unexpected character in name"));
      }
      ++p;
    }
    if (p == n) break;  // a name without separator at the end of the file assigns nothing
    std::string name(src.substr(nameStart, nameEnd - nameStart));
    ++p;
    while (size_t b = blankLen(src.substr(p))) p += b;

    std::string value;
    if (p < n && (src[p] == '"' || src[p] == '\'')) {
      const char quote = src[p];
      size_t close = p + 1;
      while (close < n && !(src[close] == quote && src[close - 1] != '\\')) ++close;
      if (close == n) return Result<Assignments>::fail(syntaxError(src, p, "unterminated quote"));
      std::string_view inner = src.substr(p + 1, close - p - 1);
      while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
      value = quote == '\'' ? std::string(inner) : expand(unescapeDoubleQuoted(inner), known);
      p = close + 1;
    } else {
      size_t end = src.find_first_of("\n\r", p);
      if (end == std::string_view::npos) end = n;
      value = expand(unquotedText(src.substr(p, end - p)), known);
      p = end;
    }

    known[name] = value;
    if (auto [it, added] = index.try_emplace(name, out.size()); added) {
      out.emplace_back(std::move(name), std::move(value));
    } else {
      out[it->second].second = std::move(value);
    }
  }
  return Result<Assignments>{std::move(out), std::nullopt};
}

namespace {

// The whole file, or nothing when it cannot be opened or read to its end.
std::optional<std::string> readFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return data;
}

}  // namespace

void apply() {
  auto text = readFile(".env");
  if (!text) return;
  auto parsed = parse(*text);
  if (!parsed) return;
  for (const auto& [name, value] : parsed.value) {
    // The environment cannot hold the empty name nor a value with a NUL byte: such an
    // assignment is skipped. overwrite=0 keeps every variable the environment already holds,
    // the empty ones included.
    if (name.empty() || value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

}  // namespace dotenv
