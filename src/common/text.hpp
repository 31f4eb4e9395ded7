#pragma once
// Small string helpers shared by the subsystems.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace detail {
inline void catOne(std::string& out, std::string_view s) {
  out.append(s);
}
inline void catOne(std::string& out, char c) {
  out.push_back(c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void catOne(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

// Concatenates texts, characters and integers into one string.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (detail::catOne(out, parts), ...);
  return out;
}
