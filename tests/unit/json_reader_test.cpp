#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "common/json_value.hpp"
#include "support/json_dump.hpp"

namespace {

// The decoded value in compact JSON, or "error: " and the reader's error.
std::string parsed(std::string_view text) {
  Result<JSONValue> r = json::parse(text);
  if (!r) return "error: " + *r.err;
  std::string out;
  testenv::dump(out, r.value);
  return out;
}

struct JSONCase {
  std::string in, want;
};

TEST(JsonReader, ReadsValidDocuments) {
  const JSONCase cases[] = {
      {R"( {"a" : [1, -0.5e+10, true, false, null, "x"], "b":{}} )",
       R"({"a":[1,-0.5e+10,true,false,null,"x"],"b":{}})"},
      {"\t\r\n[ [ ] , { } ]\n", "[[],{}]"},
      {"0", "0"},
      {"-0", "-0"},
      {"0.0e0", "0.0e0"},
      {"1E-5", "1E-5"},
      {"-12.34E+056", "-12.34E+056"},
      // Numbers are kept as written, whatever their size.
      {"1e400", "1e400"},
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456789"},
      {R"(["",""])", R"(["",""])"},
      // Duplicates stay, in document order.
      {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.want) << c.in;
}

TEST(JsonReader, RefusesWhatTheGrammarDoesNotAllow) {
  const JSONCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      // Exactly one value: nothing but blanks may follow it.
      {R"({"a":1}x)", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {std::string("1\0", 2), "invalid character '\\x00' after top-level value"},
      // Only space, tab, CR and LF are blanks; a byte order mark is not.
      {"\f1", "invalid character '\\f' looking for beginning of value"},
      {"\v1", "invalid character '\\x0b' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      // Raw controls inside strings, and bad escapes.
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {R"("\ud800\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), "error: " + c.want) << c.in;
}

TEST(JsonReader, ResolvesEscapesAndReplacesBadText) {
  const JSONCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {R"("\u0041\u00e9\u20AC")", "\"Aé€\""},
      {R"("\u0000")", "\"\\u0000\""},
      {R"("\ud83d\ude00")", "\"😀\""},
      {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
      // Unpaired surrogate escapes become U+FFFD; what follows is read on its own.
      {R"("\ud800")", "\"\uFFFD\""},
      {R"("\udc00")", "\"\uFFFD\""},
      {R"("\ud800x")", "\"\uFFFDx\""},
      {R"("\ud800\n")", "\"\uFFFD\\n\""},
      {R"("\ud800\u0041")", "\"\uFFFDA\""},
      {R"("\ud800\ud800\udc00")", "\"\uFFFD𐀀\""},
      {R"("\udc00\ud800")", "\"\uFFFD\uFFFD\""},
      // Raw UTF-8 passes; each byte outside a valid sequence becomes U+FFFD.
      {"\"é€😀\"", "\"é€😀\""},
      {"\"a\xFF"
       "b\"",
       "\"a\uFFFDb\""},
      {"\"\xED\xA0\x80\"", "\"\uFFFD\uFFFD\uFFFD\""},            // an encoded surrogate
      {"\"\xC0\xAF\"", "\"\uFFFD\uFFFD\""},                      // an overlong form
      {"\"\xE2\x82\"", "\"\uFFFD\uFFFD\""},                      // a sequence cut by the quote
      {"\"\xF4\x90\x80\x80\"", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // above U+10FFFF
      {"\"x\xC3\"", "\"x\uFFFD\""},
      // Keys are strings like any other.
      {"{\"\\u006b\xFF\":1}", "{\"k\uFFFD\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.want) << c.in;
}

TEST(JsonReader, FindTakesTheLastMemberOfAName) {
  Result<JSONValue> r = json::parse(R"({"a":"1","b":true,"a":"2"})");
  ASSERT_TRUE(r) << *r.err;
  EXPECT_EQ(r.value.stringMember("a"), "2");
  EXPECT_EQ(r.value.stringMember("b"), "");  // not a string
  EXPECT_EQ(r.value.find("c"), nullptr);
}

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

size_t depthOf(const JSONValue& root) {
  size_t depth = 0;
  for (const JSONValue* v = &root;;) {
    if (const JSONValue::Array* a = v->asArray()) {
      ++depth;
      if (a->empty()) return depth;
      v = &a->front();
    } else if (const JSONValue::Object* o = v->asObject()) {
      ++depth;
      if (o->empty()) return depth;
      v = &o->front().second;
    } else {
      return depth;
    }
  }
}

TEST(JsonReader, NestingOf10000LevelsIsTheLimit) {
  struct DepthCase {
    std::string text;
    size_t depth;  // 0: refused
  } cases[] = {
      {nested(10000, "[", "", "]"), 10000},
      {nested(10001, "[", "", "]"), 0},
      {nested(10000, R"({"a":)", "1", "}"), 10000},
      {nested(10001, R"({"a":)", "1", "}"), 0},
      {nested(5000, R"([{"a":)", "1", "}]"), 10000},
      {nested(4999, R"([{"a":)", "[{}]", "}]"), 10000},
      {nested(5000, R"([{"a":)", "{}", "}]"), 0},  // an empty container counts as a level
      // The limit is checked before the rest is read.
      {nested(10001, "[", "", ""), 0},
  };
  for (const auto& c : cases) {
    Result<JSONValue> r = json::parse(c.text);
    if (c.depth == 0) {
      EXPECT_EQ(r.err, "exceeded max depth") << c.text.substr(0, 12);
    } else {
      ASSERT_TRUE(r) << *r.err;
      EXPECT_EQ(depthOf(r.value), c.depth) << c.text.substr(0, 12);
    }
  }
}

// Reading and dropping the deepest documents needs little stack: a thread with 256 KiB does it
// (this crashes if reading or destroying recurses once per level).
// The document as parse() keeps it with the event-like selection below, in compact JSON.
std::string parsedKeeping(std::string_view text) {
  static constexpr json::Wanted kChannel[] = {{"id"}, {"name"}};
  static constexpr json::Wanted kWanted[] = {{"type"}, {"channel", kChannel}};
  Result<JSONValue> r = json::parse(text, kWanted);
  if (!r) return "error: " + *r.err;
  std::string out;
  testenv::dump(out, r.value);
  return out;
}

TEST(JsonReader, KeepsOnlyWantedMembersButReadsEverythingAsStrictly) {
  const JSONCase kept[] = {
      {R"({"x":{"type":"B","y":[1,{"z":"\u00e9"}]},"type":"A","channel":{"id":"c","name":"n",)"
       R"("state":"Up","caller":{"id":"q"}},"n":-1.5e3,"t":true,"f":false,"z":null})",
       R"({"type":"A","channel":{"id":"c","name":"n"}})"},
      // Duplicates stay in document order, so the last still wins.
      {R"({"type":"A","channel":{"id":"1"},"type":"B","channel":{"name":"2"}})",
       R"({"type":"A","channel":{"id":"1"},"type":"B","channel":{"name":"2"}})"},
      // A member without a selection of its own is kept whole, whatever it holds.
      {R"({"type":{"a":[1,{"b":"c"}]}})", R"({"type":{"a":[1,{"b":"c"}]}})"},
      // Where members are selected, an array keeps no element.
      {R"({"channel":[{"id":"c"}],"other":[[[]]]})", R"({"channel":[]})"},
      {R"([{"type":"A"}])", "[]"},
      {R"("s")", R"("s")"},
      {"null", "null"},
      {"{}", "{}"},
      {R"({"channel":"x","channel":null})", R"({"channel":"x","channel":null})"},
      {R"({"id":"top","channel":{"channel":{"id":"deep"}}})", R"({"channel":{}})"},
      // A name is compared as it reads, escapes decoded.
      {R"({"typ\u0065":"A","ch\u0061nnel":{"i\u0064":"c","nam\u00e9":"n"}})",
       R"({"type":"A","channel":{"id":"c"}})"},
  };
  for (const auto& c : kept) EXPECT_EQ(parsedKeeping(c.in), c.want) << c.in;

  // Dropped values are read as strictly as kept ones, with the same errors.
  const std::string refused[] = {
      R"({"x":[1,2,]})",
      R"({"x":"\q"})",
      R"({"x":01})",
      R"({"x":{"a" 1}})",
      R"({"x":[tru]})",
      R"({"x":"a)",
      "{\"x\":\"\x01\"}",
      R"({"x":{}} x)",
      R"({"x":{"a":1,}})",
      R"({"x":-})",
      R"({"channel":{"q":[}})",
      nested(10001, "[", "", "]"),
      R"({"x":)" + nested(10000, "[", "", "]") + "}",
  };
  for (const auto& text : refused) {
    const std::string want = parsed(text);
    ASSERT_TRUE(want.starts_with("error: ")) << text.substr(0, 20);
    EXPECT_EQ(parsedKeeping(text), want) << text.substr(0, 20);
  }
}

TEST(JsonReader, DeepDocumentsNeedLittleStack) {
  struct Job {
    std::string arrays = nested(10000, "[", "1", "]");
    std::string mixed = nested(5000, R"({"k":[0,)", "1", "]}");  // siblings at every level
    size_t arraysDepth = 0;
    bool mixedRead = false;
  } job;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    Result<JSONValue> arrays = json::parse(j->arrays);
    Result<JSONValue> mixed = json::parse(j->mixed);
    if (arrays) j->arraysDepth = depthOf(arrays.value);
    j->mixedRead = static_cast<bool>(mixed);
    return nullptr;  // both values are destroyed on this thread
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.arraysDepth, 10000u);
  EXPECT_TRUE(job.mixedRead);
}

}  // namespace
