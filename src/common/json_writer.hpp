#pragma once
// The JSON writer of the control API and of the PBX request bodies: compact output, and strings
// escaped byte for byte the same way everywhere (see appendString).
#include <string>
#include <string_view>

namespace json {

// Appends s as a JSON string: '"' and '\' escaped; \b \f \n \r \t; other controls as \u00xx;
// '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029 escaped; each byte outside valid UTF-8
// as \ufffd; everything else unchanged.
void appendString(std::string& out, std::string_view s);

// Whether appendString writes s as it stands between the quotes, with nothing escaped: s is
// printable ASCII without '"', '\', '<', '>' and '&'.
bool isPlain(std::string_view s);

// Appends "key": ready for a value; a leading comma when the object already has a member.
void appendKey(std::string& out, std::string_view key, bool first);

}  // namespace json
