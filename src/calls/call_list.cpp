#include "calls/call_list.hpp"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view kClose = "]\n";

}  // namespace

void OpenLists::freezeAll() {
  std::lock_guard lock(state_->mu);
  for (CallList* list : state_->lists) {
    list->freeze();
    list->registered_ = false;
  }
  state_->lists.clear();
  state_->open.store(0, std::memory_order_relaxed);
}

CallList::CallList(std::shared_mutex& mu, OpenLists& open, std::vector<const Call*> records)
    : mu_(&mu), records_(std::move(records)) {
  // About what the records take, so that the text is seldom moved as it grows.
  first_.reserve(std::min(kPartBytes, records_.size() * 256 + 16));
  first_.push_back('[');
  fill(first_, first_.size(), kWhole);
  if (done_) {
    size_ = first_.size();
    return;
  }
  lists_ = open.state_;
  std::lock_guard lock(lists_->mu);
  lists_->lists.push_back(this);
  lists_->open.fetch_add(1, std::memory_order_relaxed);
  registered_ = true;
}

CallList::~CallList() {
  unregister();
}

void CallList::unregister() {
  if (!lists_) return;  // made whole: never registered
  std::lock_guard lock(lists_->mu);
  if (!registered_) return;
  std::erase(lists_->lists, this);
  lists_->open.fetch_sub(1, std::memory_order_relaxed);
  registered_ = false;
}

void CallList::fill(std::string& out, std::size_t from, std::size_t limit) {
  // How many records ahead the processor is asked for a record's memory, and for its texts
  // (which the record points to, so they are asked for once the record is near).
  constexpr std::size_t kRecordsAhead = 8, kTextsAhead = 4;
  const std::size_t n = records_.size();
  std::size_t used = from;
  while (next_ < n && used < limit) {
    if (next_ + kRecordsAhead < n) prefetchRecord(*records_[next_ + kRecordsAhead]);
    if (next_ + kTextsAhead < n) prefetchTexts(*records_[next_ + kTextsAhead]);
    const Call& c = *records_[next_];
    // Room for the comma and the record's longest form. The string grows into all of its memory
    // at once, so that it is cleared once rather than for each record, and not at all where it
    // already holds an earlier part's bytes.
    const std::size_t need = 1 + callJSONRoom(c);
    if (out.size() - used < need) out.resize(std::max(used + need, out.capacity()));
    char* p = out.data() + used;
    if (next_ != 0) *p++ = ',';
    used = static_cast<std::size_t>(putCallJSON(p, c) - out.data());
    ++next_;
  }
  out.resize(used);
  if (next_ == n) {
    out.append(kClose);
    done_ = true;
  }
}

void CallList::freeze() {
  if (done_) return;  // written whole, unregistering
  fill(rest_, 0, SIZE_MAX);
  frozen_ = true;
  records_ = {};
  next_ = 0;
}

bool CallList::next(std::string& out) {
  if (!firstGiven_) {
    firstGiven_ = true;
    // The caller's memory goes with this list; the first part's stays with the caller.
    out.swap(first_);
    lastGiven_ = size_.has_value();
    return true;
  }
  bool last;
  {
    std::shared_lock lock(*mu_);
    if (frozen_) {
      if (rest_.empty()) return false;
      out = std::move(rest_);
      rest_ = {};
      lastGiven_ = true;
      return true;
    }
    if (done_) return false;
    // What out holds is written over.
    out.reserve(kPartBytes);
    fill(out, 0, kSlice);
    last = done_;  // read under the lock: a freeze writes it
  }
  lastGiven_ = last;
  if (last) unregister();
  return true;
}
