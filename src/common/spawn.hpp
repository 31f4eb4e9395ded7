#pragma once
// Starts a coroutine that nobody waits for. A stray exception ends that task, not the process,
// and is logged with what names the task.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "common/log.hpp"

// The line for an exception that ended a task: "<what>: stopped by an exception: <text>".
inline void logStrayException(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  std::string text = "unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  logLine(std::string(what) + ": stopped by an exception: " + text);
}

template <class Executor>
void spawnDetached(const Executor& ex, boost::asio::awaitable<void> task,
                   std::string what = "task") {
  boost::asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    logStrayException(what, e);
  });
}
