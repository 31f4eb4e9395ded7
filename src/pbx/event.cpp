#include "pbx/event.hpp"

#include <charconv>

#include "common/json_value.hpp"
#include "common/text.hpp"

namespace {

// The members an event is read for; the rest of a message is checked and dropped unstored.
constexpr json::Wanted kChannelMembers[] = {{"id"}, {"name"}, {"state"}};
constexpr json::Wanted kBridgeMembers[] = {{"id"}};
constexpr json::Wanted kEventMembers[] = {{"type"},
                                          {"channel", kChannelMembers},
                                          {"cause"},
                                          {"exten"},
                                          {"result"},
                                          {"replace_channel", kChannelMembers},
                                          {"bridge", kBridgeMembers}};

// A cause written as a whole number in range; none for anything else.
std::optional<int> causeOf(const JSONValue* v) {
  const JSONValue::Number* n = v ? v->asNumber() : nullptr;
  if (!n) return std::nullopt;
  int cause = 0;
  const char* end = n->text.data() + n->text.size();
  auto [at, ec] = std::from_chars(n->text.data(), end, cause);
  if (ec != std::errc() || at != end || cause < 0 || cause > 32767) return std::nullopt;
  return cause;
}

}  // namespace

Result<ARIEvent> decodeEvent(std::string_view payload) {
  Result<JSONValue> doc = json::parse(payload, kEventMembers);
  if (!doc) return Result<ARIEvent>::fail(std::move(*doc.err));
  JSONValue& v = doc.value;
  if (!v.isNull() && !v.isObject())
    return Result<ARIEvent>::fail(
        cat("cannot decode a JSON ", json::kindOf(v), " as an event object"));
  ARIEvent ev;
  ev.type = v.takeStringMember("type");
  if (JSONValue* ch = v.findMember("channel")) {
    ev.channelID = ch->takeStringMember("id");
    ev.channelName = ch->takeStringMember("name");
    ev.channelState = ch->takeStringMember("state");
  }
  ev.cause = causeOf(v.find("cause"));
  if (JSONValue* replaced = v.findMember("replace_channel")) {
    ev.replaceChannelID = replaced->takeStringMember("id");
    ev.replaceChannelName = replaced->takeStringMember("name");
  }
  ev.exten = v.takeStringMember("exten");
  ev.result = v.takeStringMember("result");
  if (JSONValue* bridge = v.findMember("bridge")) ev.bridgeID = bridge->takeStringMember("id");
  return {std::move(ev), std::nullopt};
}
