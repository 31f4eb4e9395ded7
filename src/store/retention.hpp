#pragma once
// The retention sweep: records of calls that ended longer ago than the retention leave memory
// and the store, once at start and every minute.
#include <boost/asio/awaitable.hpp>
#include <chrono>

class CallManager;

namespace store {

class CallStore;

inline constexpr std::chrono::minutes kSweepInterval{1};

// Sweeps what ended before now - retention from cm and, when given, from st, every
// kSweepInterval, for as long as the process runs.
boost::asio::awaitable<void> runRetention(CallManager& cm, CallStore* st,
                                          std::chrono::minutes retention);

// Hands the heap's free memory back to the system after a sweep removed many records.
void giveBackMemory();

}  // namespace store
