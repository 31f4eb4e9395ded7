#pragma once
// The texts of call records. Records are never removed, so their texts are kept for the life of
// the process in one append-only store: a StoredText is a single pointer to its bytes, copying
// one copies the pointer, and a text costs its length plus four bytes, with no allocation of its
// own. Writing a new value to a StoredText stores the new bytes and leaves the old ones in place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

class StoredText {
 public:
  StoredText() = default;
  // Explicit: each one copies s into the store for good, which no temporary should do unseen.
  explicit StoredText(std::string_view s) : p_(store(s)) {}

  std::string_view view() const noexcept {
    if (!p_) return {};
    std::uint32_t n;
    std::memcpy(&n, p_, sizeof n);
    return {p_ + sizeof n, n};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  bool empty() const noexcept { return p_ == nullptr; }
  std::size_t size() const { return view().size(); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }

  friend bool operator==(const StoredText& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(std::string a, const StoredText& b) { return a.append(b.view()); }
  friend std::string operator+(const char* a, const StoredText& b) {
    return std::string(a).append(b.view());
  }
  friend std::ostream& operator<<(std::ostream& os, const StoredText& t) { return os << t.view(); }

  // Hashes stored texts and plain strings alike, so maps keyed by StoredText are searched with
  // a string_view.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Compares stored texts and plain strings alike, for the same maps.
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

 private:
  // Copies s into the store: its length as four bytes, then its bytes. The empty text is null.
  static const char* store(std::string_view s);

  const char* p_ = nullptr;
};
