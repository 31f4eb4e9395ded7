#include "calls/call_registry.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "common/metrics.hpp"

std::optional<Call> CallRegistry::GetCall(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Oldest first: the earlier creation time, then the smaller identifier.
bool older(const Call* a, const Call* b) {
  if (a->CreatedAt != b->CreatedAt) return a->CreatedAt < b->CreatedAt;
  return a->ID.view() < b->ID.view();
}

std::vector<Call> copies(const std::vector<const Call*>& records) {
  std::vector<Call> out;
  out.reserve(records.size());
  for (const Call* c : records) out.push_back(*c);
  return out;
}

}  // namespace

// Every record, oldest first, so that the list does not depend on the map's history: the same
// records give the same list, before a restart and after it. Called with the lock held.
std::vector<const Call*> CallRegistry::plainList() const {
  return std::vector<const Call*>(byCreation_.begin(), byCreation_.end());
}

void CallRegistry::addCreated(const Call& call) {
  if (byCreation_.empty() || older(byCreation_.back(), &call))
    byCreation_.push_back(&call);
  else
    byCreation_.insert(std::upper_bound(byCreation_.begin(), byCreation_.end(), &call, older),
                       &call);
}

void CallRegistry::removeCreated(const std::vector<const Call*>& gone) {
  if (gone.empty()) return;
  // Found while every entry still names a record, oldest first, each searched for from where
  // the one before it stood by steps that double (the retention takes records that mostly
  // stand together); then cleared, then the entries between the first and the last cleared
  // close up toward the nearer end of the deque, which is the front for old records.
  std::vector<const Call*> sorted(gone);
  if (!std::is_sorted(sorted.begin(), sorted.end(), older))
    std::sort(sorted.begin(), sorted.end(), older);
  std::vector<std::size_t> at;
  at.reserve(sorted.size());
  const auto end = byCreation_.end();
  auto from = byCreation_.begin();
  for (const Call* c : sorted) {
    auto lo = from, hi = from;
    for (std::ptrdiff_t step = 1; hi != end && older(*hi, c); step *= 2) {
      lo = hi + 1;
      hi = end - hi > step ? hi + step : end;
    }
    auto it = std::lower_bound(lo, hi, c, older);
    if (it == end || *it != c) continue;
    at.push_back(static_cast<std::size_t>(it - byCreation_.begin()));
    from = it + 1;
  }
  if (at.empty()) return;
  const std::size_t first = at.front(), last = at.back();
  for (std::size_t i : at) byCreation_[i] = nullptr;
  const auto b = byCreation_.begin();
  if (last + 1 < byCreation_.size() - first) {
    const auto kept = std::remove(std::make_reverse_iterator(b + static_cast<long>(last) + 1),
                                  std::make_reverse_iterator(b), nullptr);
    byCreation_.erase(b, kept.base());
  } else {
    byCreation_.erase(std::remove(b + static_cast<long>(first), byCreation_.end(), nullptr),
                      byCreation_.end());
  }
}

// The records that pass f, newest first; called with the lock held.
std::vector<const Call*> CallRegistry::filteredList(const CallFilter& f) const {
  // Newest first, ties by the smaller identifier: the creation order from its end, a run of
  // records created at the same time at once, each run read forwards.
  std::vector<const Call*> out;
  auto end = byCreation_.end();
  while (end != byCreation_.begin() && out.size() < f.limit) {
    const auto at = (*std::prev(end))->CreatedAt;
    if (at < f.since) break;
    auto begin = std::prev(end);
    while (begin != byCreation_.begin() && (*std::prev(begin))->CreatedAt == at) --begin;
    for (auto it = begin; it != end && out.size() < f.limit; ++it)
      if (!f.statuses || (f.statuses & (1u << static_cast<unsigned>((*it)->Status))))
        out.push_back(*it);
    end = begin;
  }
  return out;
}

std::vector<Call> CallRegistry::ListCalls() const {
  std::shared_lock lock(mu_);
  return copies(plainList());
}

std::vector<Call> CallRegistry::ListCalls(const CallFilter& f) const {
  std::shared_lock lock(mu_);
  return copies(filteredList(f));
}

std::unique_ptr<CallList> CallRegistry::ListCallsJSON() const {
  std::shared_lock lock(mu_);
  return std::make_unique<CallList>(mu_, lists_, plainList());
}

std::unique_ptr<CallList> CallRegistry::ListCallsJSON(const CallFilter& f) const {
  std::shared_lock lock(mu_);
  return std::make_unique<CallList>(mu_, lists_, filteredList(f));
}

CallRegistry::Counts CallRegistry::CountByStatus() const {
  std::shared_lock lock(mu_);
  return byStatus_;
}

// Writing.

std::unique_lock<std::shared_mutex> CallRegistry::lockForWriting() {
  std::unique_lock lock(mu_);
  lists_.freeze();
  return lock;
}

CallRegistry::Writing::Writing(CallRegistry& r, Call& c)
    : r_(r), c_(c), lock_(r.lockForWriting()), status_(c.Status) {
  for (LegRole role : kLegRoles) legs_[static_cast<std::size_t>(role)] = legOf(c, role);
}

void CallRegistry::Writing::done(bool wrote) {
  if (!wrote) return;
  if (c_.Status != status_) {
    --r_.byStatus_[static_cast<std::size_t>(status_)];
    ++r_.byStatus_[static_cast<std::size_t>(c_.Status)];
    // Counted once, by what first made it over.
    if (!over(status_) && over(c_.Status)) {
      metrics::callEnded(c_.Reason);
      r_.ended_.emplace_back(c_.EndedAt, c_.ID);
    }
  }
  // A leg's channel that changed (the PBX named another than the one recorded before its
  // originate, the originate failed, a second transfer) leaves the index.
  for (LegRole role : kLegRoles) {
    const StoredText& before = legs_[static_cast<std::size_t>(role)];
    const StoredText& now = legOf(c_, role);
    if (now.view() == before.view()) continue;
    r_.unindex(before, c_);
    r_.index(now, c_);
  }
  r_.tell(c_, c_.Status != status_);
}

void CallRegistry::index(const StoredText& channel, Call& call) {
  if (!channel.empty()) chanDB_[channel] = &call;
}

void CallRegistry::unindex(const StoredText& channel, const Call& call) {
  if (channel.empty()) return;
  if (auto c = chanDB_.find(channel.view()); c != chanDB_.end() && c->second == &call)
    chanDB_.erase(c);
}

void CallRegistry::indexLegs(Call& call) {
  for (LegRole role : kLegRoles) index(legOf(call, role), call);
}

void CallRegistry::forget(Call& call) {
  for (LegRole role : kLegRoles) unindex(legOf(call, role), call);
  --byStatus_[static_cast<std::size_t>(call.Status)];
}

void CallRegistry::tell(const Call& call, bool statusChanged) {
  if (listeners_.empty()) return;
  const CallChange change{call, statusChanged, std::chrono::system_clock::now()};
  for (CallListener* l : listeners_) l->callChanged(change);
}

const Call& CallRegistry::create(Call fresh) {
  auto lock = lockForWriting();
  const StoredText key = fresh.ID;
  auto [at, added] = calls_.try_emplace(key, std::move(fresh));
  Call& call = at->second;
  // A record with the same identifier is replaced.
  if (!added) {
    forget(call);
    removeCreated({&call});
    call = std::move(fresh);
  }
  ++byStatus_[static_cast<std::size_t>(call.Status)];
  addCreated(call);
  indexLegs(call);
  tell(call, true);
  return call;
}

const Call* CallRegistry::find(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : &it->second;
}

const Call* CallRegistry::findByChannel(std::string_view channel) const {
  std::shared_lock lock(mu_);
  auto it = chanDB_.find(channel);
  return it == chanDB_.end() ? nullptr : it->second;
}

void CallRegistry::hold(const Call& call) {
  std::unique_lock lock(mu_);
  ++held_[&call];
}

void CallRegistry::release(const Call& call) {
  std::unique_lock lock(mu_);
  if (auto it = held_.find(&call); it != held_.end() && --it->second == 0) held_.erase(it);
}

// Records read back at start, and records that leave after their retention.

std::vector<const Call*> CallRegistry::restore(std::vector<Call> records) {
  auto lock = lockForWriting();
  calls_.reserve(calls_.size() + records.size());
  std::vector<std::pair<std::chrono::system_clock::time_point, StoredText>> ended;
  std::vector<const Call*> live;
  for (Call& r : records) {
    const StoredText key = r.ID;
    auto [at, added] = calls_.try_emplace(key, std::move(r));
    if (!added) continue;
    Call& call = at->second;
    byCreation_.push_back(&call);
    // Its phone leg's originate was in progress and the channel not recorded before it (as an
    // earlier build did): whatever the PBX made of it, nothing names it to this process. A call
    // that waits in the queue has no leg yet, and waits on.
    if (!over(call.Status) && call.Status != CallStatus::Queued && call.PhoneChannelID.empty()) {
      finish(call, CallStatus::Ended, EndReason::Lost, Call::kNoCause,
             std::chrono::system_clock::now());
      metrics::callEnded(call.Reason);
      tell(call, true);
    }
    ++byStatus_[static_cast<std::size_t>(call.Status)];
    if (over(call.Status)) {
      ended.emplace_back(call.EndedAt, call.ID);
      continue;
    }
    indexLegs(call);
    live.push_back(&call);
  }
  std::sort(ended.begin(), ended.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ended_.insert(ended_.begin(), ended.begin(), ended.end());
  // Records read back oldest first are in order already.
  if (!std::is_sorted(byCreation_.begin(), byCreation_.end(), older))
    std::sort(byCreation_.begin(), byCreation_.end(), older);
  return live;
}

std::size_t CallRegistry::removeEndedBefore(std::chrono::system_clock::time_point cutoff,
                                            std::size_t most) {
  auto lock = lockForWriting();
  std::size_t removed = 0;
  std::vector<std::pair<std::chrono::system_clock::time_point, StoredText>> busy;
  // The records that go leave the map once the creation order has let go of them all.
  std::vector<const Call*> gone;
  std::unordered_set<const Call*> going;
  while (removed < most && !ended_.empty() && ended_.front().first < cutoff) {
    auto [endedAt, id] = ended_.front();
    ended_.pop_front();
    auto it = calls_.find(id.view());
    // Replaced by a record with the same identifier, or removed already.
    if (it == calls_.end() || !over(it->second.Status) || it->second.EndedAt != endedAt) continue;
    Call& call = it->second;
    if (going.contains(&call)) continue;
    if (held_.contains(&call)) {
      busy.emplace_back(endedAt, id);
      continue;
    }
    forget(call);
    gone.push_back(&call);
    going.insert(&call);
    ++removed;
  }
  ended_.insert(ended_.end(), busy.begin(), busy.end());
  removeCreated(gone);
  for (const Call* call : gone) {
    const StoredText id = call->ID;
    calls_.erase(id);
  }
  return removed;
}

boost::asio::awaitable<std::size_t> CallRegistry::sweepEndedBefore(
    std::chrono::system_clock::time_point cutoff) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = removeEndedBefore(cutoff, kSweepSlice);
    total += n;
    if (n < kSweepSlice) break;
    // Lets the flow and the API take the lock between slices.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  {
    // A map that shrank a lot gives its buckets back.
    auto lock = lockForWriting();
    if (total && calls_.size() < calls_.bucket_count() / 4) {
      calls_.rehash(0);
      chanDB_.rehash(0);
      byCreation_.shrink_to_fit();
    }
    ended_.shrink_to_fit();
    for (CallListener* l : listeners_) l->removedEndedBefore(cutoff);
  }
  co_return total;
}

std::vector<const Call*> CallRegistry::live() const {
  std::shared_lock lock(mu_);
  std::vector<const Call*> out;
  for (const auto& [id, call] : calls_)
    if (!over(call.Status)) out.push_back(&call);
  return out;
}

std::size_t CallRegistry::size() const {
  std::shared_lock lock(mu_);
  return calls_.size();
}

std::size_t CallRegistry::indexed() const {
  std::shared_lock lock(mu_);
  return chanDB_.size();
}

void CallRegistry::shrink() {
  auto lock = lockForWriting();
  calls_.rehash(0);
  chanDB_.rehash(0);
  byCreation_.shrink_to_fit();
}
