#include "common/json_writer.hpp"

#include <gtest/gtest.h>

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

TEST(JsonWriter, EscapesExactlyTheFixedSet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // nor is an overlong form
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a truncated sequence at the end
      {"'/", R"("'/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

// Long strings are scanned in blocks: a byte that needs a look is found wherever it stands, the
// first and last byte of a block included, and a byte from 0x7f up to 0x80 is told apart.
TEST(JsonWriter, FindsWhatNeedsEscapingAnywhereInALongString) {
  const std::string kinds[] = {"\"", "\\",   "\n",     std::string(1, '\0'), "\x1f", "<", ">",
                               "&",  "\xff", "\u2028", "\xc3\xa9",           "\x7f", " "};
  for (const std::string& kind : kinds)
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string want = escaped(kind);
      EXPECT_EQ(escaped(before + kind + after),
                "\"" + before + want.substr(1, want.size() - 2) + after + "\"")
          << "at " << at;
    }
}

}  // namespace
