#pragma once
// A decoded JSON value written back as compact JSON: strings and keys through the writer's
// escaping, numbers as they were written. Shared by the reader's tests and its fuzz target.
#include <string>
#include <string_view>

#include "common/json_value.hpp"
#include "common/json_writer.hpp"

namespace testenv {

// onText, when given, sees every decoded string and member name before it is written.
template <class OnText = void (*)(std::string_view)>
void dump(
    std::string& out, const JSONValue& v, OnText onText = [](std::string_view) {}) {
  if (v.isNull()) {
    out += "null";
  } else if (const bool* b = v.asBool()) {
    out += *b ? "true" : "false";
  } else if (const JSONValue::Number* n = v.asNumber()) {
    out += n->text;
  } else if (const std::string* s = v.asString()) {
    onText(*s);
    json::appendString(out, *s);
  } else if (const JSONValue::Array* a = v.asArray()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      dump(out, (*a)[i], onText);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, m] : *v.asObject()) {
      onText(k);
      json::appendKey(out, k, first);
      first = false;
      dump(out, m, onText);
    }
    out += '}';
  }
}

}  // namespace testenv
