#include "calls/deadline_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/spawn.hpp"

DeadlineTimer::DeadlineTimer(const boost::asio::any_io_executor& ex, Next next, Due due)
    : strand_(boost::asio::make_strand(ex)), next_(std::move(next)), due_(std::move(due)) {}

void DeadlineTimer::wakeBy(Clock::time_point at) {
  bool start = false, wake = false;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      start = running_ = true;
      armed_.reset();
    } else if (armed_ && at < *armed_) {
      // It rings later than this deadline: it is woken, and set again.
      wake = true;
      armed_.reset();
    }
  }
  // Outside the lock: the task may start on this thread at once.
  if (start) spawnDetached(strand_, run(), "[call] deadlines");
  if (wake)
    boost::asio::post(strand_, [this] {
      if (timer_) timer_->cancel();
    });
}

boost::asio::awaitable<void> DeadlineTimer::run() {
  boost::asio::steady_timer timer(strand_);
  timer_ = &timer;
  for (;;) {
    {
      // Looked up under the lock, so that a deadline kept meanwhile is either seen here or
      // finds the task still running, and wakes it.
      std::lock_guard lock(mu_);
      armed_ = next_();
      if (!armed_) {
        running_ = false;
        timer_ = nullptr;
        co_return;
      }
      timer.expires_at(*armed_);
    }
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    due_(Clock::now());
  }
}
