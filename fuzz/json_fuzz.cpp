// json::parse never crashes on any input; what it accepts is valid UTF-8 throughout, survives a
// round trip through the writer unchanged, and stays accepted with blanks around it. Keeping only
// some members accepts and refuses the same texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"
#include "support/json_dump.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  return utf8::sanitize(s) == s;
}

// Compact JSON of v; aborts on text that is not valid UTF-8.
void dump(std::string& out, const JSONValue& v) {
  testenv::dump(out, v, [](std::string_view s) { check(validUTF8(s)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<JSONValue> r = json::parse(text);
  // Keeping only some members changes what is kept, never what is accepted or the error.
  static constexpr json::Wanted kInner[] = {{"id"}};
  static constexpr json::Wanted kSome[] = {{"a"}, {"b", kInner}};
  Result<JSONValue> some = json::parse(text, kSome);
  check(static_cast<bool>(some) == static_cast<bool>(r));
  if (!r) check(*some.err == *r.err);
  if (!r) {
    check(!r.err->empty());
    return 0;
  }
  std::string once;
  dump(once, r.value);
  Result<JSONValue> again = json::parse(once);
  check(static_cast<bool>(again));
  std::string twice;
  dump(twice, again.value);
  check(once == twice);
  // Exactly one value: blanks may surround it, anything else after it is refused.
  check(static_cast<bool>(json::parse(" \t\r\n" + std::string(text) + "\n")));
  check(!json::parse(std::string(text) + "x"));
  return 0;
}
