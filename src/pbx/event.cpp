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
  const JSONValue& v = doc.value;
  if (!v.isNull() && !v.isObject())
    return Result<ARIEvent>::fail(
        cat("cannot decode a JSON ", json::kindOf(v), " as an event object"));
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
