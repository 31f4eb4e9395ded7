// decodeCallRequest never crashes; it accepts exactly the bodies that a plain model of the rules
// accepts (for member names in ASCII), and a last "EXTENSION" member always decides the field.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/call_request.hpp"
#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const std::optional<CallRequest>& a, const std::optional<CallRequest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a ||
         (a->Extension == b->Extension && a->Agent == b->Agent && a->AutoAnswer == b->AutoAnswer);
}

// The rules applied the simple way; nullopt in want when a name has a non-ASCII byte (then the
// model does not say).
bool model(std::string_view body, std::optional<CallRequest>& want) {
  want.reset();
  Result<JSONValue> doc = json::parse(body);
  if (!doc) return true;
  if (doc.value.isNull()) {
    want = CallRequest{};
    return true;
  }
  const JSONValue::Object* members = doc.value.asObject();
  if (!members) return true;
  CallRequest req;
  for (const auto& [name, value] : *members) {
    std::string lower;
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower != "extension" && lower != "agent" && lower != "auto_answer") continue;
    if (value.isNull()) continue;
    if (lower == "auto_answer") {
      if (!value.asBool()) return true;
      req.AutoAnswer = *value.asBool();
    } else {
      if (!value.asString()) return true;
      (lower == "extension" ? req.Extension : req.Agent) = *value.asString();
    }
  }
  want = req;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<CallRequest> got = decodeCallRequest(body);
  if (got)
    check(utf8::sanitize(got->Extension) == got->Extension &&
          utf8::sanitize(got->Agent) == got->Agent);
  std::optional<CallRequest> want;
  if (model(body, want)) check(same(got, want));

  // A member "EXTENSION" added at the end of an object wins over every earlier extension member
  // and leaves the rest as it was.
  size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos || body[last] != '}') return 0;
  Result<JSONValue> doc = json::parse(body);
  if (!doc || !doc.value.isObject()) return 0;
  std::string extended(body.substr(0, last));
  if (!doc.value.asObject()->empty()) extended += ',';
  extended += R"("EXTENSION":"x\u00e9"})";
  std::optional<CallRequest> more = decodeCallRequest(extended);
  check(more.has_value() == got.has_value());
  if (got) {
    got->Extension = "x\xC3\xA9";
    check(same(more, got));
  }
  return 0;
}
