// Records read back at start, and records that leave after their retention.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "calls/call_manager.hpp"

void CallManager::restore(std::vector<Call> records) {
  std::unique_lock lock(mu);
  calls.reserve(calls.size() + records.size());
  std::vector<std::pair<std::chrono::system_clock::time_point, StoredText>> ended;
  const auto now = std::chrono::system_clock::now();
  const auto steadyNow = std::chrono::steady_clock::now();
  for (Call& r : records) {
    const StoredText key = r.ID;
    auto [at, added] = calls.try_emplace(key, r);
    if (!added) continue;
    Call& call = at->second;
    ++byStatus_[static_cast<std::size_t>(call.Status)];
    // Its phone leg's originate was in progress: whatever the PBX made of it, no reply names it
    // to this process.
    if (!over(call.Status) && call.PhoneChannelID.empty())
      finish(call, CallStatus::Ended, EndReason::Lost);
    if (over(call.Status)) {
      ended.emplace_back(call.EndedAt, call.ID);
      continue;
    }
    chanDB[call.PhoneChannelID] = &call;
    if (!call.AIChannelID.empty()) chanDB[call.AIChannelID] = &call;
    // An answered call's limit runs on from its answer; the limits' task starts at the first
    // connect.
    if (call.MaxDuration != 0 && call.AnsweredAt.time_since_epoch().count() != 0) {
      const auto left = call.AnsweredAt + std::chrono::seconds(call.MaxDuration) - now;
      limits_.arm(
          {steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
           call.ID, call.AnsweredAt});
    }
  }
  std::sort(ended.begin(), ended.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ended_.insert(ended_.begin(), ended.begin(), ended.end());
}

void CallManager::forget(Call& call) {
  for (const StoredText& leg : {call.PhoneChannelID, call.AIChannelID}) {
    if (leg.empty()) continue;
    if (auto c = chanDB.find(leg.view()); c != chanDB.end() && c->second == &call) chanDB.erase(c);
  }
  --byStatus_[static_cast<std::size_t>(call.Status)];
}

std::size_t CallManager::removeEndedBefore(std::chrono::system_clock::time_point cutoff,
                                           std::size_t most) {
  std::unique_lock lock(mu);
  std::size_t removed = 0;
  std::vector<std::pair<std::chrono::system_clock::time_point, StoredText>> busy;
  while (removed < most && !ended_.empty() && ended_.front().first < cutoff) {
    auto [endedAt, id] = ended_.front();
    ended_.pop_front();
    auto it = calls.find(id.view());
    // Replaced by a record with the same identifier, or removed already.
    if (it == calls.end() || !over(it->second.Status) || it->second.EndedAt != endedAt) continue;
    Call& call = it->second;
    if (queued_.contains(&call)) {
      busy.emplace_back(endedAt, id);
      continue;
    }
    forget(call);
    calls.erase(it);
    ++removed;
  }
  ended_.insert(ended_.end(), busy.begin(), busy.end());
  return removed;
}

CallManager::awaitable<std::size_t> CallManager::sweepEndedBefore(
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
    std::unique_lock lock(mu);
    if (total && calls.size() < calls.bucket_count() / 4) {
      calls.rehash(0);
      chanDB.rehash(0);
    }
    ended_.shrink_to_fit();
  }
  co_return total;
}
