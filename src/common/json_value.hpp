#pragma once
// A decoded JSON value. Objects keep their members in document order, duplicates included;
// lookups take the last member of a name, as JSON decoders commonly do.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

class JsonValue {
 public:
  struct Null {};
  struct Number {
    std::string text;  // the literal as written; numbers are never used, only skipped
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  template <class T>
  JsonValue(T v) : v_(std::move(v)) {}

  bool isNull() const { return std::holds_alternative<Null>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }

  // The last member named key of an object; nullptr when absent or when this is no object.
  const JsonValue* find(std::string_view key) const {
    const Object* o = asObject();
    if (!o) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }

  // The text of member key when it is a string; the empty text otherwise.
  std::string_view stringMember(std::string_view key) const {
    const JsonValue* m = find(key);
    const std::string* s = m ? m->asString() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
  }

 private:
  std::variant<Null, bool, Number, std::string, Array, Object> v_;
};

namespace json {

// Decodes text that holds exactly one JSON value, with blanks (space, tab, CR, LF) around it.
// Strings: escapes resolved; bytes outside valid UTF-8 and unpaired surrogate escapes become
// U+FFFD. Nesting deeper than 10000 levels is an error.
Result<JsonValue> parse(std::string_view text);

}  // namespace json
