#include "pbx/event.hpp"

#include <charconv>
#include <initializer_list>

#include "common/json_cursor.hpp"
#include "common/text.hpp"

namespace {

// A text member of an object that the event is read for, and where its text goes.
struct TextField {
  std::string_view name;
  std::string ARIEvent::*to;
};

constexpr TextField kChannelFields[] = {{"id", &ARIEvent::channelID},
                                        {"name", &ARIEvent::channelName},
                                        {"state", &ARIEvent::channelState}};
constexpr TextField kReplacedFields[] = {{"id", &ARIEvent::replaceChannelID},
                                         {"name", &ARIEvent::replaceChannelName}};
constexpr TextField kBridgeFields[] = {{"id", &ARIEvent::bridgeID}};

// The JSON kind of the value that begins with c, for errors.
std::string_view kindAt(char c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Reads the event in one pass over the text, taking the members it uses as it meets them; the
// rest is checked and dropped without being built. A member met again replaces what the earlier
// one gave, so the last of a name wins.
class EventReader {
 public:
  explicit EventReader(std::string_view payload) : c_(payload) {}

  Error read(ARIEvent& ev);

 private:
  // At a '{': the object, each member handed to member (at the beginning of its value, blanks
  // skipped) with its name. Such objects lie at the top two levels only, far from the depth
  // limit.
  template <class Member>
  bool readMembers(Member&& member);
  bool readEvent(ARIEvent& ev);
  // A member's value at depth: its text when it is a string, else empty.
  bool readText(std::string& out, size_t depth);
  // A member's value at depth: the texts of fields when it is an object, each empty when absent.
  template <size_t N>
  bool readFields(ARIEvent& ev, const TextField (&fields)[N], size_t depth);
  // "cause": a whole number from 0 to 32767 written without fraction or exponent, or none.
  bool readCause(std::optional<int>& cause, size_t depth);

  json::Cursor c_;
  std::string name_;  // a member's name that holds escapes, decoded
};

Error EventReader::read(ARIEvent& ev) {
  // Cleared rather than replaced: the strings keep their room for the next event.
  for (std::string* s :
       {&ev.type, &ev.channelID, &ev.channelName, &ev.channelState, &ev.replaceChannelID,
        &ev.replaceChannelName, &ev.exten, &ev.result, &ev.bridgeID})
    s->clear();
  ev.cause.reset();
  c_.skipBlanks();
  const std::string_view kind = kindAt(c_.peek());
  bool ok = c_.atEnd() ? c_.unexpected("") : kind == "object" ? readEvent(ev) : c_.skipValue(0);
  if (ok) {
    c_.skipBlanks();
    if (!c_.atEnd()) ok = c_.unexpected("after top-level value");
  }
  if (!ok) return c_.takeError();
  // Null counts as an object without members.
  if (kind != "object" && kind != "null")
    return cat("cannot decode a JSON ", kind, " as an event object");
  return std::nullopt;
}

template <class Member>
bool EventReader::readMembers(Member&& member) {
  c_.advance();
  c_.skipBlanks();
  if (c_.peek() == '}') {
    c_.advance();
    return true;
  }
  for (;;) {
    std::string_view name;
    if (!c_.readName(name, name_)) return false;
    c_.skipBlanks();
    if (c_.atEnd()) return c_.unexpected("");
    if (!member(name)) return false;
    c_.skipBlanks();
    const char next = c_.peek();
    if (next == ',') {
      c_.advance();
      c_.skipBlanks();
    } else if (next == '}') {
      c_.advance();
      return true;
    } else {
      return c_.unexpected("after object key:value pair");
    }
  }
}

bool EventReader::readEvent(ARIEvent& ev) {
  return readMembers([&](std::string_view name) {
    if (name == "type") return readText(ev.type, 1);
    if (name == "channel") return readFields(ev, kChannelFields, 1);
    if (name == "cause") return readCause(ev.cause, 1);
    if (name == "replace_channel") return readFields(ev, kReplacedFields, 1);
    if (name == "exten") return readText(ev.exten, 1);
    if (name == "result") return readText(ev.result, 1);
    if (name == "bridge") return readFields(ev, kBridgeFields, 1);
    return c_.skipValue(1);
  });
}

bool EventReader::readText(std::string& out, size_t depth) {
  out.clear();
  if (c_.peek() == '"') return c_.readString(out);
  return c_.skipValue(depth);
}

template <size_t N>
bool EventReader::readFields(ARIEvent& ev, const TextField (&fields)[N], size_t depth) {
  for (const TextField& f : fields) (ev.*f.to).clear();
  if (c_.peek() != '{') return c_.skipValue(depth);
  return readMembers([&](std::string_view name) {
    for (const TextField& f : fields)
      if (f.name == name) return readText(ev.*f.to, depth + 1);
    return c_.skipValue(depth + 1);
  });
}

bool EventReader::readCause(std::optional<int>& cause, size_t depth) {
  cause.reset();
  const char c = c_.peek();
  if (c != '-' && (c < '0' || c > '9')) return c_.skipValue(depth);
  std::string_view text;
  if (!c_.readNumber(text)) return false;
  int n = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc() && at == end && n >= 0 && n <= 32767) cause = n;
  return true;
}

}  // namespace

Error decodeEvent(std::string_view payload, ARIEvent& ev) {
  return EventReader(payload).read(ev);
}

Result<ARIEvent> decodeEvent(std::string_view payload) {
  ARIEvent ev;
  if (Error err = decodeEvent(payload, ev)) return Result<ARIEvent>::fail(std::move(*err));
  return {std::move(ev), std::nullopt};
}
