#pragma once
// Base64 (RFC 4648, the standard alphabet with padding) through OpenSSL.
#include <optional>
#include <string>
#include <string_view>

std::string base64Encode(std::string_view bytes);

// The bytes of text, or none when text is not canonical padded base64 (a length that is not a
// multiple of four, a character outside the alphabet, padding anywhere but at the end).
std::optional<std::string> base64Decode(std::string_view text);
