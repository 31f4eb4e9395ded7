#pragma once
// The records' JSON array of GET /calls, made a slice at a time from the registry itself while it
// is written: its length is known before the first byte goes out, and no copy of the records is
// held, only a pointer to each in the list's order.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "calls/call.hpp"

class CallList;

// The registry's lock, a shared mutex. Whoever takes it exclusively may change or remove records,
// so before that holder goes on, every list still being written makes the rest of its text from
// the records as they are then, which are still as they were when the list counted its length.
// Without lists being written that costs one atomic load.
class RegistryMutex {
 public:
  void lock() {
    mu_.lock();
    if (lists_->open.load(std::memory_order_relaxed) != 0) freezeLists();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    if (lists_->open.load(std::memory_order_relaxed) != 0) freezeLists();
    return true;
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  friend class CallList;
  void freezeLists();

  // The lists that still read records, shared with them: a list's answer may be dropped after
  // the registry (a connection ended by the stop).
  struct Lists {
    std::atomic<std::size_t> open{0};  // changed under mu, with the registry's lock held
    std::mutex mu;
    std::vector<CallList*> lists;
  };

  std::shared_mutex mu_;
  std::shared_ptr<Lists> lists_ = std::make_shared<Lists>();
};

// One answer of GET /calls: '[', the records' JSON forms separated by commas, ']' and a line
// feed, the bytes that the whole text made at once would have.
class CallList {
 public:
  // A list up to this long is made whole at once, as it is counted.
  static constexpr std::size_t kWhole = 256 * 1024;
  // The rest is made in slices of about this many bytes, each under one hold of the lock.
  static constexpr std::size_t kSlice = 64 * 1024;

  // Called with mu held shared (or exclusive), records in the list's order.
  CallList(RegistryMutex& mu, std::vector<const Call*> records);
  ~CallList();
  CallList(const CallList&) = delete;
  CallList& operator=(const CallList&) = delete;

  // The length of the whole text.
  std::size_t size() const { return size_; }
  // The next part of the text into out (which it replaces); false once all of it was given.
  // Takes mu shared.
  bool next(std::string& out);

 private:
  friend class RegistryMutex;
  // Appends records from next_ on until out holds at least limit bytes or none is left, and the
  // closing bytes after the last. Called with mu held.
  void fill(std::string& out, std::size_t limit);
  // Makes the rest of the text now; called with mu held exclusively and lists_->mu.
  void freeze();
  void unregister();

  RegistryMutex* mu_;
  std::shared_ptr<RegistryMutex::Lists> lists_;  // set while it may be registered
  std::vector<const Call*> records_;
  std::size_t next_ = 0;  // the first record not yet made
  std::size_t size_ = 0;
  std::string first_;  // the text made while counting, given first
  bool firstGiven_ = false;
  bool registered_ = false;  // in lists_; guarded by lists_->mu
  bool frozen_ = false;      // the rest is in rest_
  std::string rest_;
  bool done_ = false;
};
