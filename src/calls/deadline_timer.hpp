#pragma once
// One timer for the flow's timed rules: a task that runs while any deadline is kept, sleeps
// until the nearest and then lets the flow handle what is due. The rules themselves take the
// time as a parameter; this only decides when to look. The task runs on a strand of its own, so
// that a nearer deadline can wake it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // The nearest deadline kept, or none; and what to do at a time when something may be due.
  // Neither is called with the timer's lock held by a caller of wakeBy.
  using Next = std::function<std::optional<Clock::time_point>()>;
  using Due = std::function<void(Clock::time_point now)>;

  DeadlineTimer(const boost::asio::any_io_executor& ex, Next next, Due due);

  // A deadline at `at` was kept: starts the task when none runs, or wakes it when it sleeps past
  // `at`. Call it after keeping the deadline, without holding a lock that next or due take.
  void wakeBy(Clock::time_point at);

 private:
  boost::asio::awaitable<void> run();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Next next_;
  Due due_;
  std::mutex mu_;
  bool running_ = false;                        // guarded by mu_
  std::optional<Clock::time_point> armed_;      // when the timer rings; guarded by mu_
  boost::asio::steady_timer* timer_ = nullptr;  // the task's timer while it runs; on strand_ only
};
