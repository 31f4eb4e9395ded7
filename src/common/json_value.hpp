#pragma once
// A decoded JSON value. Objects keep their members in document order, duplicates included;
// lookups take the last member of a name, as JSON decoders commonly do.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace json::detail {
class Reader;
}

class JSONValue {
 public:
  struct Null {};
  struct Number {
    std::string text;  // the literal as written; numbers are never used, only skipped
  };
  using Array = std::vector<JSONValue>;
  using Object = std::vector<std::pair<std::string, JSONValue>>;

  JSONValue() = default;
  template <class T>
  JSONValue(T v) : v_(std::move(v)) {}
  JSONValue(const JSONValue&) = default;
  JSONValue(JSONValue&&) noexcept = default;
  JSONValue& operator=(const JSONValue&) = default;
  JSONValue& operator=(JSONValue&&) noexcept = default;
  // Values may nest 10000 deep and the implicit destructor recurses once per level: the first
  // levels are destroyed that way, deeper ones are taken apart with a list of their own.
  ~JSONValue() {
    if (!asArray() && !asObject()) return;
    if (destroyDepth_ >= kRecursiveLevels) {
      if (hasNonEmptyContainerChild()) releaseNested();
      return;
    }
    ++destroyDepth_;
    v_.emplace<Null>();
    --destroyDepth_;
  }

  bool isNull() const { return std::holds_alternative<Null>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Number* asNumber() const { return std::get_if<Number>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }

  // The last member named key of an object; nullptr when absent or when this is no object.
  const JSONValue* find(std::string_view key) const {
    const Object* o = asObject();
    if (!o) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }

  // The text of member key when it is a string; the empty text otherwise.
  std::string_view stringMember(std::string_view key) const {
    const JSONValue* m = find(key);
    const std::string* s = m ? m->asString() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
  }

 private:
  friend class json::detail::Reader;  // builds values in place

  static constexpr unsigned kRecursiveLevels = 64;
  static inline thread_local unsigned destroyDepth_ = 0;

  bool isNonEmptyContainer() const {
    if (const Array* a = asArray()) return !a->empty();
    if (const Object* o = asObject()) return !o->empty();
    return false;
  }
  bool hasNonEmptyContainerChild() const {
    if (const Array* a = asArray()) {
      for (const JSONValue& c : *a)
        if (c.isNonEmptyContainer()) return true;
    } else if (const Object* o = asObject()) {
      for (const auto& m : *o)
        if (m.second.isNonEmptyContainer()) return true;
    }
    return false;
  }
  // Moves v's non-empty container children to out; what stays in v needs no deep recursion.
  static void takeNested(JSONValue& v, std::vector<JSONValue>& out) {
    if (Array* a = std::get_if<Array>(&v.v_)) {
      for (JSONValue& c : *a)
        if (c.isNonEmptyContainer()) out.push_back(std::move(c));
    } else if (Object* o = std::get_if<Object>(&v.v_)) {
      for (auto& m : *o)
        if (m.second.isNonEmptyContainer()) out.push_back(std::move(m.second));
    }
  }
  void releaseNested() noexcept {
    std::vector<JSONValue> pending;
    takeNested(*this, pending);
    while (!pending.empty()) {
      JSONValue v = std::move(pending.back());
      pending.pop_back();
      takeNested(v, pending);
    }
  }

  std::variant<Null, bool, Number, std::string, Array, Object> v_;
};

namespace json {

// Decodes text that holds exactly one JSON value, with blanks (space, tab, CR, LF) around it.
// Strings: escapes resolved; bytes outside valid UTF-8 and unpaired surrogate escapes become
// U+FFFD. Nesting deeper than 10000 levels is an error.
Result<JSONValue> parse(std::string_view text);

// A member that a reader keeps, and of an object value only the members given (all of the value
// when none are given).
struct Wanted {
  std::string_view name;
  std::span<const Wanted> members{};
};

// parse() that keeps of an object document only the members wanted, of any array in what it keeps
// selectively no element, and drops the rest as soon as it is read. The same text is accepted and
// refused, with the same errors; what is kept is what parse() would give.
Result<JSONValue> parse(std::string_view text, std::span<const Wanted> members);

// The JSON name of v's kind, for errors: "null", "boolean", "number", "string", "array" or
// "object".
inline std::string_view kindOf(const JSONValue& v) {
  if (v.isNull()) return "null";
  if (v.isObject()) return "object";
  if (v.asArray()) return "array";
  if (v.asString()) return "string";
  if (v.asBool()) return "boolean";
  return "number";
}

}  // namespace json
