#pragma once
// The records' JSON array of GET /calls, made a slice at a time from the registry itself while it
// is written, each record once: no copy of the records is held, only a pointer to each in the
// list's order. A short list is made whole at once, so its length is known before it is sent; a
// long one is sent in parts whose lengths are known as each is made.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "calls/call.hpp"

class CallList;

// The lists of GET /calls still being written, shared with them: a list's answer may be
// dropped after the registry (a connection ended by the stop). Before a record changes or goes,
// with the registry's lock held exclusively, every open list makes the rest of its text from the
// records as they are then, which are still as they were when the list was taken.
// Without open lists that costs one atomic load.
class OpenLists {
 public:
  void freeze() {
    if (state_->open.load(std::memory_order_relaxed) != 0) freezeAll();
  }

 private:
  friend class CallList;
  void freezeAll();

  struct State {
    std::atomic<std::size_t> open{0};  // changed with the registry's lock held
    std::mutex mu;
    std::vector<CallList*> lists;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One answer of GET /calls: '[', the records' JSON forms separated by commas, ']' and a line
// feed, the bytes that the whole text made at once would have.
class CallList {
 public:
  // A list up to this long is made whole at once; a longer one's first part is about this long.
  static constexpr std::size_t kWhole = 64 * 1024;
  // The rest is made in slices of about this many bytes, each under one hold of the lock. Parts
  // this small stay below the allocator's threshold for mapping pages of their own, so their
  // memory is reused from one part and one list to the next rather than faulted in each time.
  static constexpr std::size_t kSlice = 64 * 1024;
  // What a part's text reserves: a slice and the record that ends it.
  static constexpr std::size_t kPartBytes = kSlice + kSlice / 16;

  // Called with the registry's lock mu held shared (or exclusive), records in the list's order.
  CallList(std::shared_mutex& mu, OpenLists& open, std::vector<const Call*> records);
  ~CallList();
  CallList(const CallList&) = delete;
  CallList& operator=(const CallList&) = delete;

  // The length of the whole text when the list was made whole at once; nothing for a longer one.
  std::optional<std::size_t> size() const { return size_; }
  // The next part of the text into out (which it replaces, keeping its memory where it can);
  // false once all of it was given. Takes mu shared.
  bool next(std::string& out);
  // Whether the part last given was the last.
  bool done() const { return lastGiven_; }

 private:
  friend class OpenLists;
  // Writes records from next_ on into out from its byte from on (what out holds there is
  // written over) until at least limit bytes are made or none is left, and the closing bytes
  // after the last; out then ends where the text does. Called with mu held.
  void fill(std::string& out, std::size_t from, std::size_t limit);
  // Makes the rest of the text now; called with mu held exclusively and lists_->mu.
  void freeze();
  void unregister();

  std::shared_mutex* mu_;
  std::shared_ptr<OpenLists::State> lists_;  // set while it may be registered
  std::vector<const Call*> records_;
  std::size_t next_ = 0;  // the first record not yet made
  std::optional<std::size_t> size_;
  std::string first_;  // the text made when the list was taken, given first
  bool firstGiven_ = false;
  bool registered_ = false;  // in lists_; guarded by lists_->mu
  bool frozen_ = false;      // the rest is in rest_
  std::string rest_;
  bool done_ = false;       // the closing bytes are made; written under mu
  bool lastGiven_ = false;  // read and written by the list's reader only
};
