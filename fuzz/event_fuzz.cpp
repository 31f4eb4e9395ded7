// decodeEvent never crashes; it gives for every input what decoding the parsed document gives
// (the same members, or the same error); it accepts exactly the objects and null, and a "type"
// member added at the end of an object replaces the type and nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "common/utf8.hpp"
#include "pbx/event.hpp"
#include "support/event_reference.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  return utf8::sanitize(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  Result<ARIEvent> ev = decodeEvent(payload);
  check(testenv::describeEvent(ev) ==
        testenv::describeEvent(testenv::referenceDecodeEvent(payload)));
  Result<JSONValue> doc = json::parse(payload);
  check(static_cast<bool>(ev) == (doc && (doc.value.isNull() || doc.value.isObject())));
  if (!ev) {
    check(ev.err && !ev.err->empty());
    return 0;
  }
  const ARIEvent& e = ev.value;
  check(validUTF8(e.type) && validUTF8(e.channelID) && validUTF8(e.channelName) &&
        validUTF8(e.channelState));
  // Channel texts come only from an object member "channel".
  const JSONValue* ch = doc.value.find("channel");
  if (!ch || !ch->isObject())
    check(e.channelID.empty() && e.channelName.empty() && e.channelState.empty());

  if (!doc.value.isObject()) return 0;
  size_t last = payload.find_last_not_of(" \t\r\n");
  std::string extended(payload.substr(0, last));
  if (!doc.value.asObject()->empty()) extended += ',';
  extended += R"("type":"StasisEnd"})";
  Result<ARIEvent> more = decodeEvent(extended);
  check(static_cast<bool>(more));
  check(more.value.type == "StasisEnd" && more.value.channelID == e.channelID &&
        more.value.channelName == e.channelName && more.value.channelState == e.channelState);
  return 0;
}
