/*
 * Packs the colon-joined credentials three bytes at a time into 24 bits, written as four 6-bit
 * characters, with a short last group padded by '='.
 */
#pragma once
// The value of an Authorization or Proxy-Authorization header for HTTP basic authentication.
#include <cstdint>
#include <string>
#include <string_view>

namespace pbx {

// "Basic " followed by the base64 form of "user:password".
inline std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);
  std::string out = "Basic ";
  // Rounds up to whole groups: 10 bytes give 12 / 3 * 4 = 16 characters.
  out.reserve(out.size() + (plain.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= plain.size(); i += 3) {
    // Without the unsigned casts a byte from 0x80 up could turn negative, and v >> 18 would index
    // past the alphabet.
    std::uint32_t v = static_cast<unsigned char>(plain[i]) << 16 |
                      static_cast<unsigned char>(plain[i + 1]) << 8 |
                      static_cast<unsigned char>(plain[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left gives two characters and "==", two give three and "="; the missing low bits stay
  // zero.
  if (std::size_t rest = plain.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(plain[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(plain[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace pbx
