#pragma once
// Starts a coroutine that nobody waits for. A stray exception ends that task, not the process,
// and is logged with what names the task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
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

// A new strand on ex: over the io_context's own executor where ex holds one, since a strand over
// the type-erased executor does not fit in the room a type-erased executor keeps in place and
// each of its copies would allocate; over ex itself otherwise.
inline boost::asio::any_io_executor newStrand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

// Whether ex is a strand over an io_context's own executor, as newStrand makes.
inline bool onStrand(const boost::asio::any_io_executor& ex) {
  return ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}
