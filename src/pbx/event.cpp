#include "pbx/event.hpp"

#include "common/json_value.hpp"
#include "common/text.hpp"

namespace {

// The members an event is read for; the rest of a message is checked and dropped unstored.
constexpr json::Wanted kChannelMembers[] = {{"id"}, {"name"}, {"state"}};
constexpr json::Wanted kEventMembers[] = {{"type"}, {"channel", kChannelMembers}};

}  // namespace

Result<AriEvent> decodeEvent(std::string_view payload) {
  Result<JsonValue> doc = json::parse(payload, kEventMembers);
  if (!doc) return Result<AriEvent>::fail(std::move(*doc.err));
  const JsonValue& v = doc.value;
  if (!v.isNull() && !v.isObject())
    return Result<AriEvent>::fail(
        cat("cannot decode a JSON ", json::kindOf(v), " as an event object"));
  AriEvent ev;
  ev.type = v.stringMember("type");
  if (const JsonValue* ch = v.find("channel")) {
    ev.channelID = ch->stringMember("id");
    ev.channelName = ch->stringMember("name");
    ev.channelState = ch->stringMember("state");
  }
  return {std::move(ev), std::nullopt};
}
