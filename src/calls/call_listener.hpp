#pragma once
// Whoever wants to know what the records become: the status callbacks, the store on disk, tests.
#include <chrono>

#include "calls/call.hpp"

// One change of a record: a copy of the record after it.
struct CallChange {
  Call record;
  // The record is new or its status changed with this change.
  bool statusChanged = false;
  // When the change happened.
  std::chrono::system_clock::time_point at;
};

class CallListener {
 public:
  virtual ~CallListener() = default;
  // Called under the registry's lock, in the order in which the changes of one call happened.
  // Must only take the change in (queue it), quickly: no I/O, no log line, no call back into the
  // registry.
  virtual void callChanged(const CallChange& change) = 0;
  // The records that ended before cutoff left the registry after their retention; called under
  // the registry's lock, with the same rules.
  virtual void removedEndedBefore(std::chrono::system_clock::time_point /*cutoff*/) {}
};
