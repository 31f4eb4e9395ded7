#include "api/call_request.hpp"

#include "common/json_value.hpp"

namespace {

enum class Field { None, Extension, Agent, AutoAnswer };

// Whether name equals upper, an upper-case ASCII field name, under simple case folding: ASCII
// letters match either case, and the only non-ASCII letters whose folding class holds an ASCII
// letter are U+017F LATIN SMALL LETTER LONG S (with 's') and U+212A KELVIN SIGN (with 'k').
bool foldEquals(std::string_view name, std::string_view upper) {
  size_t i = 0;
  for (char want : upper) {
    if (i == name.size()) return false;
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == want) {
      ++i;
    } else if (want == 'S' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'K' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

Field fieldOf(std::string_view name) {
  if (foldEquals(name, "EXTENSION")) return Field::Extension;
  if (foldEquals(name, "AGENT")) return Field::Agent;
  if (foldEquals(name, "AUTO_ANSWER")) return Field::AutoAnswer;
  return Field::None;
}

}  // namespace

std::optional<CallRequest> decodeCallRequest(std::string_view body) {
  Result<JSONValue> doc = json::parse(body);
  if (!doc) return std::nullopt;
  CallRequest req;
  if (doc.value.isNull()) return req;
  const JSONValue::Object* members = doc.value.asObject();
  if (!members) return std::nullopt;
  // Members apply in document order, so the last of several naming one field wins; a wrong type
  // anywhere fails the whole body, even when a later member would have set the field.
  for (const auto& [name, value] : *members) {
    Field f = fieldOf(name);
    if (f == Field::None || value.isNull()) continue;
    if (f == Field::AutoAnswer) {
      const bool* b = value.asBool();
      if (!b) return std::nullopt;
      req.AutoAnswer = *b;
    } else {
      const std::string* s = value.asString();
      if (!s) return std::nullopt;
      (f == Field::Extension ? req.Extension : req.Agent) = *s;
    }
  }
  return req;
}
