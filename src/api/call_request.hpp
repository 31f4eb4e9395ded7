#pragma once
// The body of POST /call.
#include <optional>
#include <string>
#include <string_view>

struct CallRequest {
  std::string Extension;
  std::string Agent;
  bool AutoAnswer = false;
};

// Decodes the body: exactly one JSON value, an object or null (null gives an empty request).
// Member names "extension", "agent" and "auto_answer" match without regard to case (Unicode
// simple case folding); other members are ignored; null leaves a field as it is; the last of
// several members naming one field wins. nullopt when the text is not one JSON value, when the
// value is of another kind, or when a member naming a field has a value of the wrong type.
std::optional<CallRequest> decodeCallRequest(std::string_view body);
