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
  fill(first_, kWhole);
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

void CallList::fill(std::string& out, std::size_t limit) {
  while (next_ < records_.size() && out.size() < limit) {
    if (next_ != 0) out.push_back(',');
    appendCallJSON(out, *records_[next_++]);
  }
  if (next_ == records_.size()) {
    out.append(kClose);
    done_ = true;
  }
}

void CallList::freeze() {
  if (done_) return;  // written whole, unregistering
  fill(rest_, SIZE_MAX);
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
    out.clear();
    out.reserve(kPartBytes);
    fill(out, kSlice);
    last = done_;  // read under the lock: a freeze writes it
  }
  lastGiven_ = last;
  if (last) unregister();
  return true;
}
