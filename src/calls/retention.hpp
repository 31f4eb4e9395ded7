#pragma once
// The retention sweep: records of calls that ended longer ago than the retention leave the
// registry, and through its listeners the store, once at start and every minute.
#include <boost/asio/awaitable.hpp>
#include <chrono>

class CallRegistry;

inline constexpr std::chrono::minutes kSweepInterval{1};

// Sweeps what ended before now - retention from the registry every kSweepInterval, for as long
// as the process runs.
boost::asio::awaitable<void> runRetention(CallRegistry& registry, std::chrono::minutes retention);

// Hands the heap's free memory back to the system after a sweep removed many records.
void giveBackMemory();
