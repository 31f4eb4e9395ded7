#pragma once
// The records of every call, their channel index and their counts by status, with the one lock
// that guards them and the listeners that hear of every change.
//
// Writing: every change of a record goes through update(), which takes the lock, lets the
// change write the record, keeps the channel index and the counts with it, tells the listeners
// and makes the lists still being written finish their text first. The maps are private, and
// the flow holds records as const references: nothing else writes a record.
//
// Locking: the lock is held only while maps are looked up or changed and fields are read or
// written: never across a co_await, a PBX request or a log line. A change runs under it, so it
// must not call back into the registry.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "calls/call.hpp"
#include "calls/call_list.hpp"
#include "calls/call_listener.hpp"
#include "calls/stored_text.hpp"

class CallRegistry {
 public:
  // How many statuses there are, for the counts.
  static constexpr std::size_t kStatuses = kCallStatusCount;
  using Counts = std::array<std::uint64_t, kStatuses>;

  CallRegistry() = default;
  CallRegistry(const CallRegistry&) = delete;
  CallRegistry& operator=(const CallRegistry&) = delete;

  // Adds a listener to the changes of records; before the service starts. It must outlive the
  // registry's work.
  void addListener(CallListener* listener) { listeners_.push_back(listener); }

  // Reads for the control API: copies taken under the lock.
  std::optional<Call> GetCall(std::string_view id) const;
  // Every record, oldest first: by creation time, then by identifier.
  std::vector<Call> ListCalls() const;
  // The records that pass filter, newest first: by creation time, then by identifier.
  std::vector<Call> ListCalls(const CallFilter& filter) const;
  // The same two lists as the answer of GET /calls, made as it is written (see CallList).
  std::unique_ptr<CallList> ListCallsJSON() const;
  std::unique_ptr<CallList> ListCallsJSON(const CallFilter& filter) const;
  // How many records have each status, indexed by CallStatus: kept with every change, so this
  // costs the same however many records there are.
  Counts CountByStatus() const;

  // Adds a new record, which replaces one with the same identifier, and tells the listeners.
  // The reference stays valid until the retention removes the record, long after it is over.
  const Call& create(Call fresh);
  // The record with this identifier, or none; or the record that channel is a leg of.
  const Call* find(std::string_view id) const;
  const Call* findByChannel(std::string_view channel) const;

  // Reads call under the lock: read(const Call&) returns what the record tells.
  template <class Read>
  auto read(const Call& call, Read read) const {
    std::shared_lock lock(mu_);
    return read(call);
  }

  // The one write path. change(Call&) writes the record under the lock and returns nothing, or
  // a bool (false: it wrote nothing, and nobody is told) or any other value, which update
  // returns. Afterwards the counts follow the status, the channel index holds the record's legs,
  // a record that became over is counted as ended and kept for the retention, and the listeners
  // are told.
  template <class Change>
  auto update(const Call& call, Change change) {
    Call& c = const_cast<Call&>(call);
    Writing w(*this, c);
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, Call&>>) {
      change(c);
      w.done(true);
    } else if constexpr (std::is_same_v<std::invoke_result_t<Change&, Call&>, bool>) {
      const bool wrote = change(c);
      w.done(wrote);
      return wrote;
    } else {
      auto out = change(c);
      w.done(true);
      return out;
    }
  }

  // Keeps the record from the retention while the flow handles its events; as many releases as
  // holds.
  void hold(const Call& call);
  void release(const Call& call);

  // Takes up the records read back at start, before the flow starts. Each record that was not
  // over is indexed by its legs again; one that had no leg yet cannot be found again and ends
  // as lost, and the listeners are told. Returns the records that are not over.
  std::vector<const Call*> restore(std::vector<Call> records);

  // Removes at most `most` records that are over and ended before cutoff, oldest end first,
  // with their index entries; returns how many it removed. A held record stays for a later
  // sweep.
  std::size_t removeEndedBefore(std::chrono::system_clock::time_point cutoff, std::size_t most);
  // Removes every record that is over and ended before cutoff, a slice at a time, letting
  // others take the lock between slices, then tells the listeners; returns how many it removed.
  static constexpr std::size_t kSweepSlice = 2'000;
  boost::asio::awaitable<std::size_t> sweepEndedBefore(
      std::chrono::system_clock::time_point cutoff);

  // The records that are not over, in no order.
  std::vector<const Call*> live() const;
  std::size_t size() const;
  std::size_t indexed() const;
  // Gives back the maps' buckets, after many records left.
  void shrink();

 private:
  // One write under the lock: what the record was before it, to keep the rest with it.
  class Writing {
   public:
    Writing(CallRegistry& r, Call& c);
    void done(bool wrote);

   private:
    CallRegistry& r_;
    Call& c_;
    std::unique_lock<std::shared_mutex> lock_;
    CallStatus status_;
    // The legs' channels before the change, by LegRole.
    std::array<StoredText, std::size(kLegRoles)> legs_;
  };

  // Takes the lock exclusively, after the open lists have made the rest of their text.
  std::unique_lock<std::shared_mutex> lockForWriting();
  void index(const StoredText& channel, Call& call);
  void unindex(const StoredText& channel, const Call& call);
  // Every leg of call in the channel index.
  void indexLegs(Call& call);
  // Drops what refers to call besides the map of records, before it is removed or replaced.
  void forget(Call& call);
  void tell(const Call& call, bool statusChanged);
  // Keep byCreation_ with the records: a new one enters in its place, and those that go leave it
  // together (found before any of them leaves).
  void addCreated(const Call& call);
  void removeCreated(const std::vector<const Call*>& gone);
  std::vector<const Call*> plainList() const;
  std::vector<const Call*> filteredList(const CallFilter& filter) const;

  mutable std::shared_mutex mu_;
  // Both maps are keyed by the stored text of the record's own field and searched with any
  // string.
  std::unordered_map<StoredText, Call, StoredText::Hash, StoredText::Equal> calls_;
  std::unordered_map<StoredText, Call*, StoredText::Hash, StoredText::Equal> chanDB_;
  // Every record oldest first, by creation time and then identifier, so that the list of all
  // records is neither a walk of the map nor a sort: records mostly come in that order, each at
  // the end, and mostly leave from near the front. A deque, which grows without moving.
  std::deque<const Call*> byCreation_;
  Counts byStatus_{};
  std::unordered_map<const Call*, unsigned> held_;
  std::vector<CallListener*> listeners_;
  // The records that are over by their end time, in the order they became over, for the
  // retention; an entry whose record changed or went since is skipped.
  std::deque<std::pair<std::chrono::system_clock::time_point, StoredText>> ended_;
  // The lists of GET /calls still being written.
  mutable OpenLists lists_;
};
