#pragma once
// The texts of call records. A text never changes once stored: a StoredText is a single pointer
// to one block that holds a reference count, the length and the bytes, shared by every copy.
// Copying one adds a reference (one atomic add), and the last copy to go frees the block, so the
// texts of a record that was removed go back to the allocator. Writing a new value to a
// StoredText stores the new bytes in a block of their own and lets go of the old one, which
// copies taken earlier still hold.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

class StoredText {
 public:
  StoredText() = default;
  // Explicit: each one copies s into a block of its own, which no temporary should do unseen.
  explicit StoredText(std::string_view s) : p_(make(s)) {}
  StoredText(const StoredText& o) noexcept : p_(o.p_) { retain(); }
  StoredText(StoredText&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StoredText& operator=(const StoredText& o) noexcept {
    if (p_ != o.p_) {
      o.retain();
      release();
      p_ = o.p_;
    }
    return *this;
  }
  StoredText& operator=(StoredText&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~StoredText() { release(); }

  std::string_view view() const noexcept {
    if (!p_) return {};
    return {reinterpret_cast<const char*>(p_ + 1), p_->size};
  }
  // Whether the text is a JSON string's content as it stands (json::isPlain), known from when
  // it was stored, so that writing a record's JSON form need not look at its texts again.
  bool jsonPlain() const noexcept { return !p_ || p_->jsonPlain; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  bool empty() const noexcept { return p_ == nullptr; }
  // Asks the processor to bring the text's head and first bytes into its cache, ahead of a read.
  void prefetch() const noexcept {
    if (p_) __builtin_prefetch(p_);
  }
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
  // The bytes follow the block's head.
  struct Block {
    mutable std::atomic<std::uint32_t> refs;
    std::uint32_t size : 31;
    std::uint32_t jsonPlain : 1;
  };
  // A block holding s with one reference; the empty text is null.
  static Block* make(std::string_view s);
  void retain() const noexcept {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(p_);
    p_ = nullptr;
  }
  static void destroy(Block* b) noexcept;

  Block* p_ = nullptr;
};
