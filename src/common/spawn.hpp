#pragma once
// Starts a coroutine that nobody waits for. A stray exception ends that task, not the process.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

template <class Executor>
void spawnDetached(const Executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}
