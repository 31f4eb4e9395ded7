#pragma once
// Errors travel as values: an empty Error means success, otherwise it holds the error's text.
#include <optional>
#include <string>
#include <utility>

using Error = std::optional<std::string>;

// A value together with the error that may have stopped it from being made.
template <class T>
struct Result {
  T value{};
  Error err;

  static Result fail(std::string text) { return Result{T{}, std::move(text)}; }
  explicit operator bool() const { return !err; }
};
