#pragma once
// Small string helpers shared by the subsystems.
#include <charconv>
#include <chrono>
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

// A duration as the log and errors show it: "3s" in whole seconds, "250ms" otherwise.
inline std::string durationText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return cat(ms / 1000, 's');
  return cat(ms, "ms");
}

// s without the blanks (any of chars) around it.
inline std::string_view trim(std::string_view s, std::string_view chars = " \t") {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}
