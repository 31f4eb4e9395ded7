#pragma once
// Events decoded the slow, plain way: the whole document parsed into a value (keeping the members
// an event is read for), then the members looked up in it. The service decodes in one pass
// without building a value; its tests and fuzz target hold its results to these, input by input.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "common/text.hpp"
#include "pbx/event.hpp"

namespace testenv {

inline Result<ARIEvent> referenceDecodeEvent(std::string_view payload) {
  static constexpr json::Wanted kChannelMembers[] = {{"id"}, {"name"}, {"state"}};
  static constexpr json::Wanted kBridgeMembers[] = {{"id"}};
  static constexpr json::Wanted kEventMembers[] = {{"type"},
                                                   {"channel", kChannelMembers},
                                                   {"cause"},
                                                   {"exten"},
                                                   {"result"},
                                                   {"replace_channel", kChannelMembers},
                                                   {"bridge", kBridgeMembers}};
  Result<JSONValue> doc = json::parse(payload, kEventMembers);
  if (!doc) return Result<ARIEvent>::fail(std::move(*doc.err));
  const JSONValue& v = doc.value;
  if (!v.isNull() && !v.isObject())
    return Result<ARIEvent>::fail(
        cat("cannot decode a JSON ", json::kindOf(v), " as an event object"));
  // A cause written as a whole number in range; none for anything else.
  auto causeOf = [](const JSONValue* c) -> std::optional<int> {
    const JSONValue::Number* n = c ? c->asNumber() : nullptr;
    if (!n) return std::nullopt;
    int cause = 0;
    const char* end = n->text.data() + n->text.size();
    auto [at, ec] = std::from_chars(n->text.data(), end, cause);
    if (ec != std::errc() || at != end || cause < 0 || cause > 32767) return std::nullopt;
    return cause;
  };
  ARIEvent ev;
  ev.type = v.stringMember("type");
  if (const JSONValue* ch = v.find("channel")) {
    ev.channelID = ch->stringMember("id");
    ev.channelName = ch->stringMember("name");
    ev.channelState = ch->stringMember("state");
  }
  ev.cause = causeOf(v.find("cause"));
  if (const JSONValue* replaced = v.find("replace_channel")) {
    ev.replaceChannelID = replaced->stringMember("id");
    ev.replaceChannelName = replaced->stringMember("name");
  }
  ev.exten = v.stringMember("exten");
  ev.result = v.stringMember("result");
  if (const JSONValue* bridge = v.find("bridge")) ev.bridgeID = bridge->stringMember("id");
  return {std::move(ev), std::nullopt};
}

// Every member of an event and the error, as one text, for comparing two decodings.
inline std::string describeEvent(const Result<ARIEvent>& r) {
  if (!r) return "error: " + *r.err;
  const ARIEvent& e = r.value;
  return cat("type=", e.type, " channel=", e.channelID, "|", e.channelName, "|", e.channelState,
             " cause=", e.cause ? std::to_string(*e.cause) : "none",
             " replace=", e.replaceChannelID, "|", e.replaceChannelName, " exten=", e.exten,
             " result=", e.result, " bridge=", e.bridgeID);
}

}  // namespace testenv
